#!/usr/bin/python3
"""Declick's speed against cp on one 256 MiB recording (recorded music,
warm cache, the median of interleaved rounds), and its peak memory.

  bench/declick/speed.py [--build build] [--cache DIR] [--rounds 5] [--threads N]
"""
import argparse
import resource
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TRACKS = ["elec-wz-track26", "elec-wz-track10", "orch-knalgan"]
SIZE = 256 << 20


def make_source(cache, path):
    """256 MiB of music: tracks one after another, as one WAV file."""
    subprocess.run(["bash", str(ROOT / "bench" / "music.sh"), str(cache), *TRACKS], check=True)
    need = SIZE - 44
    with wave.open(str(path), "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(44100)
        while need > 0:
            for name in TRACKS:
                with wave.open(str(cache / f"{name}.wav"), "rb") as w:
                    data = w.readframes(min(w.getnframes(), need // 4))
                out.writeframes(data)
                need -= len(data)
                if need <= 0:
                    break


def timed(argv):
    t = time.perf_counter()
    subprocess.run(argv, check=True, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--cache", type=Path, default=Path(os.environ.get("SONAREL_MUSIC", ROOT / "build" / "music")))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--threads", type=int, default=0)
    args = p.parse_args()
    harness = str(args.build / "bin" / "sonarel-declick-wav")
    with tempfile.TemporaryDirectory(prefix="declick-speed-") as tmp:
        src = Path(tmp) / "music.wav"
        target = Path(tmp) / "target.wav"
        make_source(args.cache, src)
        cp = ["cp", str(src), str(target)]
        dc = [harness, "--threads", str(args.threads), str(src), str(target)]

        def fresh(argv):
            # Both write a new file, as sonarel-batch does.
            target.unlink(missing_ok=True)
            return timed(argv)

        fresh(cp)
        fresh(dc)
        cps, dcs, cpu = [], [], 0.0
        for _ in range(args.rounds):
            cps.append(fresh(cp))
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            dcs.append(fresh(dc))
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu += (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        target.unlink(missing_ok=True)
        mem = subprocess.run(["/usr/bin/time", "-f", "%M", *dc], check=True, capture_output=True, text=True)
        peak = int(mem.stderr.strip().splitlines()[-1]) / 1024
        c, d = statistics.median(cps), statistics.median(dcs)
        print(f"source: {src.stat().st_size / 2**20:.0f} MiB of recorded music")
        print(f"cp:      {c:.3f} s")
        print(f"Declick: {d:.3f} s, {d / c:.2f} times cp (threads: {args.threads or os.cpu_count()})")
        print(f"Declick processor time: {cpu / args.rounds:.2f} s a run (the wall time is that over the cores;"
              f" load average now {os.getloadavg()[0]:.1f})")
        print(f"Declick peak memory: {peak:.1f} MiB")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
