#!/usr/bin/python3
"""What a repaired event costs: sonarel-batch with Declick (and Decrackle)
on 25 minutes of recorded music, clean, with two clicks a second, and with
crackle at 400 impulses a second, against cp of the same file.

The source is speed.py's 256 MiB file. Each case is timed at --jobs 1 and
--jobs 4, interleaved with cp, the median of the rounds; the processor time
(user + system) less the clean file's, over the events repaired, is the
work per event.

  bench/declick/cost.py [--build build] [--cache DIR] [--rounds 3] [--jobs 1 4] [--work DIR]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import clicks as ck  # noqa: E402
import speed  # noqa: E402
import wear  # noqa: E402


def crackle(clean, seed, per_second=400):
    rng = np.random.default_rng(seed)
    wr = wear._Writer(clean)
    wear._crackle(rng, wr, len(clean), lambda r: per_second, (100, 3000))
    return wr.result()


def timed(argv):
    """Wall and processor seconds of one run, and its standard output."""
    before = os.times()
    t = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    wall = time.perf_counter() - t
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return wall, cpu, proc.stdout


def repaired(report, what):
    m = re.search(rf"(\d+) {what}", report)
    return int(m.group(1)) if m else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", type=Path, default=speed.ROOT / "build")
    p.add_argument("--cache", type=Path, default=Path(os.environ.get("SONAREL_MUSIC", speed.ROOT / "build" / "music")))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--jobs", type=int, nargs="+", default=[1, 4])
    p.add_argument("--work", type=Path, help="keep the sources here between runs")
    args = p.parse_args()
    batch = str(args.build / "bin" / "sonarel-batch")
    with tempfile.TemporaryDirectory(prefix="declick-cost-") as tmp:
        work = args.work or Path(tmp)
        work.mkdir(parents=True, exist_ok=True)
        src = {"clean": work / "clean.wav", "clicks": work / "clicks.wav", "crackle": work / "crackle.wav"}
        if not src["clean"].exists():
            speed.make_source(args.cache, src["clean"])
        if not src["clicks"].exists() or not src["crackle"].exists():
            clean = ck.read_wav(src["clean"])
            ck.write_wav(src["clicks"], ck.inject(clean, 1)[0])
            ck.write_wav(src["crackle"], crackle(clean, 1)[0])
        out = Path(tmp) / "out"
        out.mkdir()
        cases = [("clean", "--declick", "clean"), ("clicks", "--declick", "clicks"),
                 ("crackle", "--declick --decrackle", "crackle"), ("clean", "--declick --decrackle", "clean+")]
        rows = {}
        for jobs in args.jobs:
            for name, options, label in cases:
                argv = [batch, *options.split(), f"--jobs={jobs}", "-o", str(out), str(src[name])]
                target = out / (src[name].stem + "I.wav")
                walls, cpus, cps = [], [], []
                report = ""
                for _ in range(args.rounds):
                    target.unlink(missing_ok=True)
                    cps.append(timed(["cp", str(src[name]), str(target)])[0])
                    target.unlink(missing_ok=True)
                    w, c, report = timed(argv)
                    walls.append(w)
                    cpus.append(c)
                rows[(label, jobs)] = (statistics.median(walls), statistics.median(cpus), statistics.median(cps),
                                       repaired(report, "clicks"), repaired(report, "events"))
        print(f"source: {src['clean'].stat().st_size / 2**20:.0f} MiB, {os.cpu_count()} processors,"
              f" load average {os.getloadavg()[0]:.1f}")
        print("| file | options | --jobs | wall | times cp | processor | clicks | crackle events |")
        print("| --- | --- | --- | --- | --- | --- | --- | --- |")
        for (label, jobs), (w, c, cp, k, e) in rows.items():
            options = "--declick --decrackle" if label in ("crackle", "clean+") else "--declick"
            print(f"| {label.rstrip('+')} | `{options}` | {jobs} | {w:.2f} s | {w / cp:.1f} | {c:.2f} s | {k} | {e} |")
        for jobs in args.jobs:
            if ("clicks", jobs) in rows:
                w, c, _, k, _ = rows[("clicks", jobs)]
                base = rows[("clean", jobs)][1]
                if k:
                    print(f"--jobs {jobs}: {1e3 * (c - base) / k:.3f} ms of processor time per repaired click")
            if ("crackle", jobs) in rows:
                w, c, _, k, e = rows[("crackle", jobs)]
                base = rows[("clean+", jobs)][1]
                if e:
                    print(f"--jobs {jobs}: {1e6 * (c - base) / e:.1f} us of processor time per crackle event"
                          f" (Declick's own clicks included)")


if __name__ == "__main__":
    main()
