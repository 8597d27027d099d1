#!/usr/bin/python3
"""Declick's repair quality on recorded music with injected clicks, beside
FFmpeg's adeclick and the level and smart filters, on the same files.

For each track a 60 s excerpt is cut, clicks are injected (two a second),
and every repair runs on the clicked excerpt and on the clean one. The
figures are printed for the tracks tuned on and, apart, for the held-out
ones; the report is on the held-out tracks.

  bench/declick/quality.py [--build build] [--cache DIR] [--strength S] [--set tune|held-out|all]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import clicks as ck  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
TUNE = ["orch-battle", "orch-knalgan", "elec-wz-track4", "elec-hw-castle"]
HELD_OUT = ["orch-northerners", "orch-king-is-dead", "orch-heroes-rite", "orch-deep-path",
            "orch-journeys-end", "orch-nunc-dimittis", "elec-wz-track10", "elec-wz-track21",
            "elec-wz-track26", "elec-hw-city", "elec-hw-rock", "elec-hw-olympics"]


def default_strength():
    header = (ROOT / "core" / "declick" / "DeclickTuning.h").read_text()
    return int(header.split("kDeclickDefaultStrength = ")[1].split(";")[0])


def tools(build, strength):
    batch = str(build / "bin" / "sonarel-batch")
    harness = str(build / "bin" / "sonarel-declick-wav")

    def ffmpeg(flt):
        return lambda src, dst: ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src,
                                 "-af", flt, "-c:a", "pcm_s16le", dst]

    def sonarel(*opts):
        # sonarel-batch names its target after the source, in the directory given.
        def cmd(src, dst):
            return [batch, "-q", *opts, "-o", str(Path(dst).parent / "batch"), src]
        return cmd

    return {
        "Declick": lambda src, dst: [harness, "--strength", str(strength), src, dst],
        "adeclick": ffmpeg("adeclick"),
        "adeclick m=s": ffmpeg("adeclick=m=s"),
        "level+smart": sonarel("--level=15000", "--smart=10000"),
        "smart": sonarel("--smart=10000"),
    }


def run(cmd, src, dst):
    """Runs one repair; returns its output frames and its wall time."""
    argv = cmd(str(src), str(dst))
    out = Path(dst)
    if argv[0].endswith("sonarel-batch"):
        outdir = Path(argv[argv.index("-o") + 1])
        outdir.mkdir(exist_ok=True)
        out = outdir / (Path(src).stem + "I.wav")
    t = time.perf_counter()
    subprocess.run(argv, check=True, stderr=subprocess.DEVNULL)
    return ck.read_wav(out), time.perf_counter() - t


def time_cp(src, dst):
    best = 1e9
    for _ in range(3):
        t = time.perf_counter()
        subprocess.run(["cp", str(src), str(dst)], check=True)
        best = min(best, time.perf_counter() - t)
    return best


def excerpt(cache, name, seconds):
    frames = ck.read_wav(cache / f"{name}.wav")
    n = seconds * ck.RATE
    start = min(30 * ck.RATE, max(0, len(frames) - n))
    return frames[start:start + n]


def one_track(name, args, work):
    d = work / name
    d.mkdir(parents=True, exist_ok=True)
    clean = excerpt(args.cache, name, args.seconds)
    clicked, clicks = ck.inject(clean, seed=sum(map(ord, name)))
    ck.write_wav(d / "clean.wav", clean)
    ck.write_wav(d / "clicked.wav", clicked)
    result = {"clicks": clicks, "tools": {}}
    cp = time_cp(d / "clicked.wav", d / "copy.wav")
    for tool, cmd in tools(args.build, args.strength).items():
        if args.only and tool not in args.only:
            continue
        tdir = d / tool.replace(" ", "_").replace("=", "")
        tdir.mkdir(exist_ok=True)
        repaired, seconds = run(cmd, d / "clicked.wav", tdir / "clicked.wav")
        if len(repaired) != len(clean):
            raise RuntimeError(f"{tool} on {name}: {len(repaired)} frames, not {len(clean)}")
        s = ck.score(clean, clicked, repaired, clicks)
        clean_out, _ = run(cmd, d / "clean.wav", tdir / "clean.wav")
        s["clean_changed"] = int(np.count_nonzero(clean_out != clean))
        s["seconds"] = seconds
        s["cp"] = cp
        result["tools"][tool] = s
    shutil.rmtree(d)
    return name, result


def pct(a, b):
    return 100.0 * a / b if b else float("nan")


def table(results, names, title):
    rows = []
    tool_names = list(next(iter(results.values()))["tools"].keys())
    clicks = [c for n in names for c in results[n]["clicks"]]
    widths = np.array([c["width"] for c in clicks])
    heights = np.array([c["height"] for c in clicks])
    head = ["", "fixed", *[f"w {lo}-{hi}" for lo, hi in ck.WIDTH_BANDS], "w > 4",
            *[f"h {lo // 1000}k-{hi // 1000}k" for lo, hi in ck.HEIGHT_BANDS],
            "RMS err", "changed away", "clean changed", "x cp"]
    for tool in tool_names:
        fixed = np.concatenate([results[n]["tools"][tool]["fixed"] for n in names])
        s = lambda key: sum(results[n]["tools"][tool][key] for n in names)  # noqa: E731

        def share(mask):
            return f"{pct(np.count_nonzero(fixed & mask), np.count_nonzero(mask)):.1f} %"

        rms = np.sqrt(s("sq_error") / s("samples"))
        rows.append([tool, share(np.ones_like(fixed)),
                     *[share((widths >= lo) & (widths <= hi)) for lo, hi in ck.WIDTH_BANDS],
                     share(widths > 4),
                     *[share((heights >= lo) & (heights < hi)) for lo, hi in ck.HEIGHT_BANDS],
                     f"{rms:.1f}", f"{pct(s('changed_away'), s('samples_away')):.3f} %",
                     f"{pct(s('clean_changed'), s('samples')):.3f} %",
                     f"{s('seconds') / s('cp'):.0f}"])
    unrep = np.sqrt(sum(results[n]["tools"][tool_names[0]]["sq_unrepaired"] for n in names) /
                    sum(results[n]["tools"][tool_names[0]]["samples"] for n in names))
    print(f"\n{title}: {len(names)} tracks, {len(clicks)} clicks, unrepaired RMS error {unrep:.1f}\n")
    print("| " + " | ".join(head) + " |")
    print("|" + " --- |" * len(head))
    for r in rows:
        print("| " + " | ".join(r) + " |")
    sys.stdout.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--cache", type=Path, default=Path(os.environ.get("SONAREL_MUSIC", ROOT / "build" / "music")))
    p.add_argument("--strength", type=int, default=None)
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--set", choices=["tune", "held-out", "all"], default="all")
    p.add_argument("--only", nargs="*", help="only these repairs (e.g. Declick)")
    p.add_argument("--jobs", type=int, default=4)
    args = p.parse_args()
    if args.strength is None:
        args.strength = default_strength()
    sets = {"tune": TUNE, "held-out": HELD_OUT, "all": TUNE + HELD_OUT}[args.set]
    subprocess.run(["bash", str(ROOT / "bench" / "music.sh"), str(args.cache), *sets], check=True)
    with tempfile.TemporaryDirectory(prefix="declick-quality-") as tmp:
        with ThreadPoolExecutor(args.jobs) as pool:
            results = dict(pool.map(lambda n: one_track(n, args, Path(tmp)), sets))
    print(f"Declick strength {args.strength}; excerpts of {args.seconds} s")
    for title, names in (("Tuning tracks", TUNE), ("Held-out tracks", HELD_OUT)):
        names = [n for n in names if n in results]
        if names:
            table(results, names, title)


if __name__ == "__main__":
    main()
