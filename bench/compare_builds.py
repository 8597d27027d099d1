#!/usr/bin/env python3
"""Processor time of sonarel-batch from two builds on the same files, for a
few filter settings, run interleaved so that the load of the machine falls
on both alike; and whether both builds write the same bytes.

  bench/compare_builds.py BEFORE_BIN AFTER_BIN FILE... [--rounds N]
"""
import argparse
import filecmp
import os
import resource
import statistics
import subprocess
import tempfile

CASES = [("declick", ["--declick", "--jobs=1"]),
         ("level+smart", ["--level=15000", "--smart=10000"]),
         ("dense", ["--level=100", "--smart=50"])]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("files", nargs="+")
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    times = {}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(a.rounds):
            for name, args in CASES:
                for tag, bin_dir in (("before", a.before), ("after", a.after)):
                    out = os.path.join(tmp, tag, name)
                    os.makedirs(out, exist_ok=True)
                    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
                    subprocess.run([os.path.join(bin_dir, "sonarel-batch"), "-q", *args, "-o", out,
                                    *a.files], check=True)
                    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
                    cpu = r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime
                    times.setdefault((name, tag), []).append(cpu)
        for name, _ in CASES:
            same = all(filecmp.cmp(os.path.join(tmp, "before", name, f), os.path.join(tmp, "after", name, f),
                                   shallow=False) for f in os.listdir(os.path.join(tmp, "before", name)))
            print(f"{name:12s} before {statistics.median(times[(name, 'before')]):.3f} s   "
                  f"after {statistics.median(times[(name, 'after')]):.3f} s   "
                  f"(processor time, median of {a.rounds})   {'same bytes' if same else 'BYTES DIFFER'}")


if __name__ == "__main__":
    main()
