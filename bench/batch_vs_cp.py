#!/usr/bin/env python3
"""Times sonarel-batch against cp on five kinds of 256 MiB file in one run
(warm cache, the median of interleaved rounds), FFmpeg's adeclick where
FFmpeg is installed, and the command's peak memory on a 256 MiB and a 2 GiB
source.

The materials: quiet tones with a few clicks, recorded music (orchestral and
electronic, decoded by bench/music.sh into a cache directory), two loud
unrelated tones with clicks, full-scale white noise, and the recorded music
again with both filters off.

usage: batch_vs_cp.py BIN_DIR [--mib N] [--rounds N] [--dir DIR] [--music DIR] [--jobs N]
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# The recordings the table reports on. The filters were tuned on others
# (orch-battle, elec-hw-castle), so the figures are not fitted to these.
ORCHESTRAL = ["orch-knalgan", "orch-northerners", "orch-king-is-dead", "orch-heroes-rite",
              "orch-deep-path", "orch-journeys-end", "orch-nunc-dimittis"]
ELECTRONIC = ["elec-wz-track4", "elec-wz-track10", "elec-wz-track21", "elec-wz-track26",
              "elec-hw-city", "elec-hw-rock", "elec-hw-olympics"]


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


def wav_header(data_bytes):
    return (b"RIFF" + struct.pack("<I", min(0xFFFFFFFF, 36 + data_bytes)) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16)
            + b"data" + struct.pack("<I", min(0xFFFFFFFF, data_bytes)))


def data_of(path):
    """(offset, length) of a WAV file's data chunk."""
    with open(path, "rb") as f:
        f.seek(12)
        while True:
            head = f.read(8)
            if len(head) < 8:
                sys.exit("no data chunk in " + path)
            size = struct.unpack("<I", head[4:])[0]
            if head[:4] == b"data":
                return f.tell(), min(size, os.path.getsize(path) - f.tell())
            f.seek(size + (size & 1), 1)


def make_music(cache, out, data_bytes):
    """Orchestral and electronic tracks, alternating, repeated until the file
    holds data_bytes of samples (half of each kind where the cache has it)."""
    subprocess.run(["bash", os.path.join(HERE, "music.sh"), cache] + ORCHESTRAL + ELECTRONIC,
                   check=True)
    tracks = [t for pair in zip(ORCHESTRAL, ELECTRONIC) for t in pair]
    left = data_bytes
    with open(out, "wb") as g:
        g.write(wav_header(data_bytes))
        while left > 0:
            for name in tracks:
                offset, length = data_of(os.path.join(cache, name + ".wav"))
                # Whole frames; an eighth of the file from any one track at most.
                take = min(left, length, data_bytes // 8) // 4 * 4
                with open(os.path.join(cache, name + ".wav"), "rb") as f:
                    f.seek(offset)
                    g.write(f.read(take))
                left -= take
                if left <= 0:
                    break


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--mib", type=int, default=256, help="size of each file")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", default=None, help="where to put the files (default: a temp dir)")
    ap.add_argument("--music", default=os.environ.get("SONAREL_MUSIC", "build/music"),
                    help="the decoded music cache (default $SONAREL_MUSIC or build/music)")
    ap.add_argument("--jobs", type=int, default=None, help="pass --jobs N to sonarel-batch")
    opt = ap.parse_args()
    batch = os.path.join(opt.bin, "sonarel-batch")
    gen = os.path.join(opt.bin, "sonarel-gen")
    data_bytes = opt.mib << 20
    jobs = ["--jobs", str(opt.jobs)] if opt.jobs is not None else []
    both = ["--level=15000", "--smart=10000"]

    work = tempfile.mkdtemp(prefix="sonarel-bench-", dir=opt.dir)
    try:
        out = os.path.join(work, "out")
        os.mkdir(out)
        files = {}
        for name, kind, clicks in (("tones", "tones", 8), ("loud", "loud", 8), ("noise", "noise", 0)):
            files[name] = os.path.join(work, name + ".wav")
            subprocess.run([gen, "--kind", kind, "--bytes", str(data_bytes), "--clicks",
                            str(clicks), files[name]], check=True)
        files["music"] = os.path.join(work, "music.wav")
        make_music(opt.music, files["music"], data_bytes)
        # The new files on disk first, so that their write-back does not run
        # during the timed rounds.
        os.sync()

        # label, source, filter options, goal (times cp)
        rows = [
            ("tones with a few clicks", "tones", both, 1.5),
            ("recorded music", "music", both, 1.5),
            ("two loud unrelated tones", "loud", both, 1.5),
            ("full-scale white noise", "noise", both, 3.0),
            ("both filters off, music", "music", [], 1.1),
        ]
        # Every command writes a target named like its source's in out/,
        # which is removed (untimed) before each run, as for a fresh target.
        commands = {}
        for name, src in files.items():
            commands["cp " + name] = (["cp", src, os.path.join(out, name + "I.wav")], name)
        for label, src, filters, _ in rows:
            commands[label] = ([batch, "-q"] + jobs + filters + ["-o", out, files[src]], src)

        def timed(args, src):
            target = os.path.join(out, src + "I.wav")
            if os.path.exists(target):
                os.remove(target)
            return run(args)

        times = {name: [] for name in commands}
        for args, src in commands.values():  # warm the cache and the binaries
            timed(args, src)
        for _ in range(opt.rounds):
            for name, (args, src) in commands.items():
                times[name].append(timed(args, src))
        med = {name: statistics.median(t) for name, t in times.items()}

        print("each file: %d MiB of samples; %d interleaved rounds, median, warm cache%s"
              % (opt.mib, opt.rounds, "; --jobs %d" % opt.jobs if jobs else ""))
        print("  %-28s %8s %8s %8s %6s" % ("material", "cp", "batch", "x cp", "goal"))
        for label, src, _, goal in rows:
            ratio = med[label] / med["cp " + src]
            print("  %-28s %7.3fs %7.3fs %7.2fx %5.1fx%s"
                  % (label, med["cp " + src], med[label], ratio, goal,
                     "" if ratio <= goal else "  OVER"))

        if shutil.which("ffmpeg"):
            cut = os.path.join(work, "cut.wav")
            cut_seconds = 10
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", files["tones"], "-t",
                            str(cut_seconds), "-c:a", "pcm_s16le", cut], check=True)
            t = run(["ffmpeg", "-v", "error", "-y", "-i", cut, "-af", "adeclick",
                     "-c:a", "pcm_s16le", os.path.join(out, "declicked.wav")])
            scaled = t * os.path.getsize(files["tones"]) / os.path.getsize(cut)
            print("  %-28s %7.1fs  (%d s cut of the tones: %.2f s, scaled to the file)"
                  % ("ffmpeg adeclick", scaled, cut_seconds, t))
            print("  sonarel-batch with both filters is %.0f times faster than adeclick"
                  % (scaled / med[rows[0][0]]))
        else:
            print("  ffmpeg is not installed: adeclick not timed")

        # Peak memory, both filters on: the loud tones, and a sparse source of
        # more than 2 GiB; the target on /dev/null.
        for f in os.listdir(out):
            os.remove(os.path.join(out, f))
        if not os.path.exists("/usr/bin/time"):
            print("  GNU time is not installed: peak memory not measured")
            return
        for name, size in (("%d MiB" % opt.mib, None), ("2.1 GiB", (2 << 30) + (100 << 20))):
            probe = files["loud"]
            if size:
                probe = os.path.join(work, "sparse.wav")
                with open(probe, "wb") as g:
                    g.write(wav_header(size))
                os.truncate(probe, 44 + size)
            link = os.path.join(out, os.path.basename(probe)[:-4] + "I.wav")
            os.symlink("/dev/null", link)
            kib = peak_kib([batch, "-q"] + jobs + both + ["-o", out, probe])
            os.remove(link)
            print("  peak memory, %-15s %6.1f MiB  (goal at most 16)" % (name + " source:", kib / 1024))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
