#!/usr/bin/env python3
"""Times sonarel-batch against cp on one generated file (warm cache, the
median of interleaved rounds), against FFmpeg's adeclick where FFmpeg is
installed, and measures the command's peak memory on a 2 GiB source.

usage: batch_vs_cp.py BIN_DIR [--mib N] [--rounds N] [--dir DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(args, **kw):
    """Runs a command; returns its wall time in seconds."""
    start = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, **kw)
    _, status, _ = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("failed (%d): %s" % (proc.returncode, " ".join(args)))
    return seconds


def peak_kib(args):
    """Peak resident memory of a command, in KiB. GNU time forks from a small
    process, so the figure is the command's own, not this interpreter's."""
    with tempfile.NamedTemporaryFile("r") as f:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", f.name] + args, check=True,
                       stdout=subprocess.DEVNULL)
        return int(f.read().split()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--mib", type=int, default=256, help="size of the generated file")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", default=None, help="where to put the files (default: a temp dir)")
    opt = ap.parse_args()
    batch = os.path.join(opt.bin, "sonarel-batch")
    gen = os.path.join(opt.bin, "sonarel-gen")

    work = tempfile.mkdtemp(prefix="sonarel-bench-", dir=opt.dir)
    try:
        src = os.path.join(work, "music.wav")
        out = os.path.join(work, "out")
        os.mkdir(out)
        subprocess.run([gen, "--bytes", str(opt.mib << 20), "--clicks", "8", src], check=True)
        size = os.path.getsize(src)
        target = os.path.join(out, "musicI.wav")
        commands = {
            "cp": ["cp", src, target],
            "both filters": [batch, "-q", "--level=15000", "--smart=10000", "-o", out, src],
            "filters off": [batch, "-q", "-o", out, src],
        }
        times = {name: [] for name in commands}
        for name, args in commands.items():  # warm the cache and the binaries
            run(args)
        for _ in range(opt.rounds):
            for name, args in commands.items():
                os.remove(target)
                times[name].append(run(args))
        med = {name: statistics.median(t) for name, t in times.items()}

        print("file: %d bytes (%.1f MiB), %d interleaved rounds, median, warm cache"
              % (size, size / 2**20, opt.rounds))
        print("  %-28s %7.3f s" % ("cp", med["cp"]))
        for name, limit in (("both filters", 1.5), ("filters off", 1.1)):
            ratio = med[name] / med["cp"]
            print("  %-28s %7.3f s  %5.2f x cp  (target at most %.1f)%s"
                  % ("sonarel-batch " + name, med[name], ratio, limit,
                     "" if ratio <= limit else "  OVER"))

        if shutil.which("ffmpeg"):
            cut = os.path.join(work, "cut.wav")
            cut_seconds = 10
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", src, "-t", str(cut_seconds),
                            "-c:a", "pcm_s16le", cut], check=True)
            t = run(["ffmpeg", "-v", "error", "-y", "-i", cut, "-af", "adeclick",
                        "-c:a", "pcm_s16le", os.path.join(out, "declicked.wav")])
            scaled = t * size / os.path.getsize(cut)
            print("  %-28s %7.1f s  (%d s cut: %.2f s, scaled to the file)"
                  % ("ffmpeg adeclick", scaled, cut_seconds, t))
            print("  sonarel-batch with both filters is %.0f times faster than adeclick"
                  % (scaled / med["both filters"]))
        else:
            print("  ffmpeg is not installed: adeclick not timed")

        # Peak memory: a sparse source of more than 2 GiB, the target on /dev/null.
        os.remove(target)
        if not os.path.exists("/usr/bin/time"):
            print("  GNU time is not installed: peak memory not measured")
            return
        for name, data_bytes in (("%d MiB" % opt.mib, None), ("2.1 GiB", (2 << 30) + (100 << 20))):
            probe = src
            if data_bytes:
                probe = os.path.join(work, "sparse.wav")
                with open(src, "rb") as f, open(probe, "wb") as g:
                    g.write(f.read(44))
                os.truncate(probe, 44 + data_bytes)
            link = os.path.join(out, os.path.basename(probe)[:-4] + "I.wav")
            os.symlink("/dev/null", link)
            kib = peak_kib([batch, "-q", "--level=15000", "--smart=10000", "-o", out, probe])
            os.remove(link)
            print("  peak memory, %-15s %6.1f MiB  (target under 16)" % (name + " source:", kib / 1024))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
