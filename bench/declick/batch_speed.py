#!/usr/bin/python3
"""sonarel-batch --declick against cp on one 256 MiB recording (recorded
music, warm cache, the median of interleaved rounds), and the command's peak
memory on that source and on a 2 GiB one.

  bench/declick/batch_speed.py [--build build] [--cache DIR] [--rounds 5] [--jobs N]
"""
import argparse
import os
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from speed import ROOT, make_source, timed  # noqa: E402

LONG = 2 << 30


def repeat_source(src, path, size):
    """The samples of src again and again, to about size bytes, as one WAV file."""
    data = src.read_bytes()[44:]
    count = max(1, (size - 44) // len(data))
    with open(path, "wb") as out:
        body = len(data) * count
        out.write(b"RIFF" + struct.pack("<I", 36 + body) + b"WAVE")
        out.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16))
        out.write(b"data" + struct.pack("<I", body))
        for _ in range(count):
            out.write(data)


def peak_mib(argv):
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], check=True, capture_output=True, text=True)
    return int(r.stderr.strip().splitlines()[-1]) / 1024


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--cache", type=Path, default=Path(os.environ.get("SONAREL_MUSIC", ROOT / "build" / "music")))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--jobs", type=int, default=0, help="threads for sonarel-batch (default: its own, every processor)")
    args = p.parse_args()
    batch = str(args.build / "bin" / "sonarel-batch")
    jobs = ["--jobs", str(args.jobs)] if args.jobs else []
    with tempfile.TemporaryDirectory(prefix="declick-batch-") as tmp:
        tmp = Path(tmp)
        src = tmp / "music.wav"
        make_source(args.cache, src)
        (tmp / "out").mkdir()
        target = tmp / "out" / "musicI.wav"
        cp = ["cp", str(src), str(target)]
        runs = {
            "--declick": [batch, "-q", "--declick", *jobs, "-o", str(tmp / "out"), str(src)],
            "--declick --level=15000 --smart=10000":
                [batch, "-q", "--declick", "--level=15000", "--smart=10000", *jobs, "-o", str(tmp / "out"), str(src)],
        }

        def fresh(argv):
            # Every run writes a new file, as a first run does.
            target.unlink(missing_ok=True)
            return timed(argv)

        fresh(cp)
        for argv in runs.values():
            fresh(argv)
        times = {"cp": []} | {name: [] for name in runs}
        cpu = {name: 0.0 for name in runs}
        for _ in range(args.rounds):
            times["cp"].append(fresh(cp))
            for name, argv in runs.items():
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                times[name].append(fresh(argv))
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu[name] += after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
        c = statistics.median(times["cp"])
        print(f"source: {src.stat().st_size / 2**20:.0f} MiB of recorded music; "
              f"sonarel-batch threads: {args.jobs or os.cpu_count()}")
        print(f"cp: {c:.3f} s")
        for name in runs:
            t = statistics.median(times[name])
            print(f"sonarel-batch {name}: {t:.3f} s, {t / c:.2f} times cp "
                  f"(processor time {cpu[name] / args.rounds:.2f} s a run)")
        print(f"load average now {os.getloadavg()[0]:.1f} (other work on the machine slows every figure)")
        target.unlink(missing_ok=True)
        print(f"peak memory, {src.stat().st_size / 2**20:.0f} MiB source: {peak_mib(runs['--declick']):.1f} MiB")
        sys.stdout.flush()

        long = tmp / "long.wav"
        repeat_source(src, long, LONG)
        argv = [batch, "-q", "--declick", *jobs, "-o", str(tmp / "out"), str(long)]
        print(f"peak memory, {long.stat().st_size / 2**30:.2f} GiB source: {peak_mib(argv):.1f} MiB")


if __name__ == "__main__":
    main()
