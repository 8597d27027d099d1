#!/usr/bin/python3
"""Declick on the damage worn records carry: crackle, scratches (a pop and
its thump once a turn), isolated clicks of three shapes over light crackle,
and the original set of clicks (see wear.py for each family).

For each track a 60 s excerpt is cut and each family injected from a seed
of its own; Declick repairs each damaged excerpt and the clean one. An
event is fixed when the RMS of repaired - clean over its window (its frames,
a scratch's thump included, and 8 frames either side, both channels) is
down by 10 dB or more from damaged - clean, and made worse when it is up.
Beside Declick the AR oracle of lsar.py, told where every event is, shows
what filling the gaps alone can reach. The tables are printed in Markdown
for the tracks tuned on and, apart, for the held-out ones.

  bench/declick/damage.py [--build build] [--strength S ...] [--set tune|held-out|all]
                          [--family F ...] [--cache DIR] [--via harness|batch] [--no-oracle]
"""
import argparse
import functools
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

# One process a job: BLAS threads of their own would only contend.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import clicks as ck  # noqa: E402
import lsar  # noqa: E402
import quality  # noqa: E402
import wear  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
# Quiet and acoustic tracks beside quality.py's: solo lines and soft
# passages, where a click has less music to hide in.
TUNE = quality.TUNE + ["acou-wanderer", "ambi-hr-laboratory"]
HELD_OUT = quality.HELD_OUT + ["acou-minstrels", "acou-silvan", "ambi-hr-mirror", "ambi-hr-crossroads"]
FIXED_DB = 10.0
CRACKLE_HEIGHTS = [(100, 300), (300, 1000), (1000, 3000)]
ORACLE = "AR oracle"


def repair_cmd(args, strength, src, dst):
    if args.via == "batch":
        return [str(args.build / "bin" / "sonarel-batch"), "-q", f"--declick={strength}", "--jobs=1",
                *args.batch_options, "-o", str(Path(dst).parent / f"batch-{Path(dst).stem}"), str(src)]
    return [str(args.build / "bin" / "sonarel-declick-wav"), "--strength", str(strength), "--threads", "1",
            str(src), str(dst)]


def run_repair(args, strength, src, dst):
    """Repairs src; returns the frames, the wall time and the processor time."""
    argv = repair_cmd(args, strength, src, dst)
    out = Path(dst)
    if args.via == "batch":
        Path(argv[-2]).mkdir(exist_ok=True)
        out = Path(argv[-2]) / (Path(src).stem + "I.wav")
    t = time.perf_counter()
    proc = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode:
        raise RuntimeError(f"{' '.join(argv)}: exit {proc.returncode}")
    return ck.read_wav(out), wall, usage.ru_utime + usage.ru_stime


def excerpt(cache, name, seconds):
    frames = ck.read_wav(cache / f"{name}.wav")
    n = seconds * ck.RATE
    start = min(30 * ck.RATE, max(0, len(frames) - n))
    return frames[start:start + n]


def sums(clean, damaged, repaired, events):
    """Per event: squared error before and after over its window and the
    window's samples; for scratches also over the pop's window alone."""
    n = len(clean)
    clean = clean.astype(np.int64)
    before, after, count = (np.zeros(len(events)) for _ in range(3))
    pop_before, pop_after = np.zeros(len(events)), np.zeros(len(events))
    db, dr = damaged.astype(np.int64) - clean, repaired.astype(np.int64) - clean
    cb, cr = np.cumsum(np.square(db).sum(axis=1)), np.cumsum(np.square(dr).sum(axis=1))

    def over(cum, lo, hi):
        return float(cum[hi - 1] - (cum[lo - 1] if lo else 0))

    for i, e in enumerate(events):
        lo, hi = wear.window(e, n)
        before[i], after[i], count[i] = over(cb, lo, hi), over(cr, lo, hi), 2 * (hi - lo)
        if e["tail"]:
            phi = min(n, e["start"] + e["width"] + wear.PAD)
            pop_before[i], pop_after[i] = over(cb, lo, phi), over(cr, lo, phi)
    return {"before": before, "after": after, "count": count, "pop_before": pop_before,
            "pop_after": pop_after}


def one_job(job, args, tmp):
    name, family = job
    clean = excerpt(args.cache, name, args.seconds)
    d = tmp / f"{name}-{family}"
    d.mkdir()
    result = {"name": name, "family": family, "tools": {}, "frames": len(clean)}
    if family == "clean":
        ck.write_wav(d / "clean.wav", clean)
        for s in args.strength:
            out, wall, cpu = run_repair(args, s, d / "clean.wav", d / f"clean-{s}.wav")
            result["tools"][f"Declick {s}"] = {"changed": int(np.count_nonzero(out != clean)),
                                               "samples": clean.size}
        return result
    damaged, events = wear.inject(family, clean, wear.seed_of(family, name))
    ck.write_wav(d / "damaged.wav", damaged)
    result["events"] = events
    for s in args.strength:
        out, wall, cpu = run_repair(args, s, d / "damaged.wav", d / f"repaired-{s}.wav")
        r = sums(clean, damaged, out, events)
        r.update(wall=wall, cpu=cpu)
        result["tools"][f"Declick {s}"] = r
    if args.oracle:
        t = time.perf_counter()
        out = lsar.repair(damaged, events)
        r = sums(clean, damaged, out, events)
        r.update(wall=time.perf_counter() - t, cpu=float("nan"))
        result["tools"][ORACLE] = r
    return result


def pct(a, b):
    return f"{100.0 * a / b:.1f} %" if b else "-"


def rms(sq, count):
    return np.sqrt(sq.sum() / count.sum()) if count.sum() else float("nan")


# Rows of the tables: a family's events, or a part of them (the shapes
# family's clicks apart from the crackle beneath them).
ROWS = {
    "crackle": ("crackle", lambda e: True),
    "scratch": ("scratch", lambda e: True),
    "shapes": ("shapes", lambda e: e["shape"] != "crackle"),
    "shapes: crackle beneath": ("shapes", lambda e: e["shape"] == "crackle"),
    "clicks": ("clicks", lambda e: True),
}


class Pooled:
    """One row's events and figures over a set of tracks."""

    def __init__(self, results, row):
        family, keep = ROWS[row]
        self.family = family
        rs = [r for r in results if r["family"] == family]
        masks = [np.array([keep(e) for e in r["events"]], dtype=bool) for r in rs]
        self.events = [e for r in rs for e in r["events"] if keep(e)]
        self.widths = np.array([e["width"] for e in self.events])
        self.shapes = np.array([e["shape"] for e in self.events])
        self.tools = {}
        for tool in rs[0]["tools"]:
            t = {k: np.concatenate([r["tools"][tool][k][m] for r, m in zip(rs, masks)])
                 for k in ("before", "after", "count", "pop_before", "pop_after")}
            t["wall"] = sum(r["tools"][tool]["wall"] for r in rs)
            t["cpu"] = sum(r["tools"][tool]["cpu"] for r in rs)
            t["fixed"] = t["after"] <= t["before"] * 10 ** (-FIXED_DB / 10)
            t["worse"] = t["after"] > t["before"]
            self.tools[tool] = t


def markdown(head, rows):
    print("| " + " | ".join(head) + " |")
    print("|" + " --- |" * len(head))
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()


def tables(results, names, title, args):
    results = [r for r in results if r["name"] in names]
    clean = [r for r in results if r["family"] == "clean"]
    minutes = sum(r["frames"] for r in clean) / ck.RATE / 60
    families = [row for row, (f, _) in ROWS.items() if f in args.family and any(r["family"] == f for r in results)]
    pooled = {f: Pooled(results, f) for f in families}
    print(f"### {title}: {len(names)} tracks, {minutes:.1f} minutes\n")
    head = ["family", "repair", "events", "fixed", "RMS before → after", "made worse",
            "clean changed", "seconds", "CPU s a minute"]
    rows = []
    for f in families:
        p = pooled[f]
        for tool, t in p.tools.items():
            changed = "-"
            if tool != ORACLE:
                changed = f"{100.0 * sum(r['tools'][tool]['changed'] for r in clean) / sum(r['tools'][tool]['samples'] for r in clean):.3f} %"
            cpu = "-" if tool == ORACLE else f"{t['cpu'] / minutes:.2f}"
            rows.append([f, tool, str(len(p.events)), pct(t["fixed"].sum(), len(p.events)),
                         f"{rms(t['before'], t['count']):.0f} → {rms(t['after'], t['count']):.0f}",
                         pct(t["worse"].sum(), len(p.events)), changed,
                         *([f"{t['wall']:.1f}", cpu] if f == p.family else ["in its family's", "-"])])
    markdown(head, rows)

    tools = list(next(iter(pooled.values())).tools)
    print("Fixed, by width (frames; a scratch's pop), by shape and crackle's height:\n")
    rows = []
    for f in families:
        p = pooled[f]
        groups = [(f"{lo}-{hi}" if lo != hi else f"{lo}", (p.widths >= lo) & (p.widths <= hi))
                  for lo, hi in wear.BUCKETS.get(f, wear.BUCKETS["crackle"])]
        if p.family == "crackle" or f.endswith("crackle beneath"):
            heights = np.array([e["height"] for e in p.events])
            band = np.digitize(heights, [hi for _, hi in CRACKLE_HEIGHTS[:-1]])
            groups += [(f"{lo}-{hi} LSB", band == i) for i, (lo, hi) in enumerate(CRACKLE_HEIGHTS)]
        if len(set(p.shapes)) > 1:
            groups += [(s, p.shapes == s) for s in sorted(set(p.shapes))]
        for label, mask in groups:
            if not mask.any():
                continue
            rows.append([f, label, str(int(mask.sum())),
                         *[f"{pct(t['fixed'][mask].sum(), mask.sum())} ({pct(t['worse'][mask].sum(), mask.sum())})"
                           for t in p.tools.values()]])
    markdown(["family", "width or shape", "events", *[f"{t}: fixed (worse)" for t in tools]], rows)

    if "scratch" in pooled:
        p = pooled["scratch"]
        print("Scratches: RMS(repaired - clean) / RMS(damaged - clean) over all their windows:\n")
        rows = []
        for tool, t in p.tools.items():
            pop = np.sqrt(t["pop_after"].sum() / t["pop_before"].sum())
            thump = np.sqrt((t["after"] - t["pop_after"]).sum() / (t["before"] - t["pop_before"]).sum())
            rows.append([tool, f"{np.sqrt(t['after'].sum() / t['before'].sum()):.2f}", f"{pop:.2f}", f"{thump:.2f}"])
        markdown(["repair", "pop and thump", "pop's window", "thump after it"], rows)
    sys.stdout.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--cache", type=Path, default=Path(os.environ.get("SONAREL_MUSIC", ROOT / "build" / "music")))
    p.add_argument("--strength", type=int, nargs="+", default=None)
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--set", choices=["tune", "held-out", "all"], default="all")
    p.add_argument("--family", nargs="+", choices=wear.FAMILIES, default=wear.FAMILIES)
    p.add_argument("--via", choices=["harness", "batch"], default="harness",
                   help="sonarel-declick-wav, or sonarel-batch --declick=S")
    p.add_argument("--no-oracle", dest="oracle", action="store_false")
    p.add_argument("--batch-options", nargs="*", default=[],
                   help="more sonarel-batch options with --via batch, such as --decrackle")
    p.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    args = p.parse_args()
    args.strength = args.strength or [quality.default_strength()]
    sets = {"tune": TUNE, "held-out": HELD_OUT, "all": TUNE + HELD_OUT}[args.set]
    subprocess.run(["bash", str(ROOT / "bench" / "music.sh"), str(args.cache), *sets], check=True)
    # The slowest first, so that the pool ends together.
    jobs = [(n, f) for f in ["crackle", "shapes", "scratch", "clicks"] if f in args.family for n in sets]
    jobs += [(n, "clean") for n in sets]
    t = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="declick-damage-") as tmp:
        with ProcessPoolExecutor(args.jobs) as pool:
            results = list(pool.map(functools.partial(one_job, args=args, tmp=Path(tmp)), jobs))
    via = ("sonarel-batch --declick=S --jobs=1 " + " ".join(args.batch_options) if args.via == "batch"
           else "sonarel-declick-wav --threads 1")
    print(f"Declick strength {', '.join(map(str, args.strength))} ({via}); "
          f"{len(jobs)} runs in {time.perf_counter() - t:.0f} s on {args.jobs} workers\n")
    for title, names in (("Tuning tracks", TUNE), ("Held-out tracks", HELD_OUT)):
        names = [n for n in names if n in sets]
        if names:
            tables(results, names, title, args)


if __name__ == "__main__":
    main()
