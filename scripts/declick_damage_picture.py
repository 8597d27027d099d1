#!/usr/bin/python3
"""Draws repairs of each damage family of bench/declick/wear.py into
docs/declick-damage.png: the clean music, the damaged, Declick's repair
and the AR oracle's (told where the damage is), on a held-out track.

  scripts/declick_damage_picture.py [--build build] [--cache DIR] [--strength S] [--out docs/declick-damage.png]
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench" / "declick"))
import clicks as ck  # noqa: E402
import lsar  # noqa: E402
import quality  # noqa: E402
import wear  # noqa: E402

TRACK = "orch-northerners"


def pick(family, events, clean):
    """Two events worth seeing: for crackle a loud one in the quietest music
    and one in louder music, for the others events of different
    widths or shapes."""
    if family == "crackle":
        loud = [e for e in events if e["height"] > 1500]
        level = [np.std(clean[e["start"] - 100:e["start"] + 100, e["channels"][0]]) for e in loud]
        order = np.argsort(level)
        return [loud[order[0]], loud[order[len(order) // 4]]]
    if family == "scratch":
        return [min(events, key=lambda e: abs(e["width"] - 40)), min(events, key=lambda e: abs(e["width"] - 150))]
    if family == "shapes":
        return [next(e for e in events if e["shape"] == s and e["width"] >= 8) for s in ("bump", "ring")]
    return [next(e for e in events if e["width"] >= 12), next(e for e in events if 4 <= e["width"] < 8)]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--cache", type=Path, default=Path(os.environ.get("SONAREL_MUSIC", ROOT / "build" / "music")))
    p.add_argument("--strength", type=int, default=None)
    p.add_argument("--out", type=Path, default=ROOT / "docs" / "declick-damage.png")
    args = p.parse_args()
    strength = args.strength or quality.default_strength()
    subprocess.run(["bash", str(ROOT / "bench" / "music.sh"), str(args.cache), TRACK], check=True)
    clean = ck.read_wav(args.cache / f"{TRACK}.wav")[30 * ck.RATE:50 * ck.RATE]
    fig, axes = plt.subplots(len(wear.FAMILIES), 2, figsize=(13, 12), constrained_layout=True)
    fig.suptitle(f"Damage of worn records on {TRACK} and its repair", fontsize=12, x=0.01, ha="left")
    for row, family in zip(axes, wear.FAMILIES):
        damaged, events = wear.inject(family, clean, wear.seed_of(family, TRACK))
        with tempfile.TemporaryDirectory() as tmp:
            src, dst = Path(tmp) / "damaged.wav", Path(tmp) / "repaired.wav"
            ck.write_wav(src, damaged)
            subprocess.run([str(args.build / "bin" / "sonarel-declick-wav"), "--strength", str(strength),
                            str(src), str(dst)], check=True, stderr=subprocess.DEVNULL)
            repaired = ck.read_wav(dst)
        oracle = lsar.repair(damaged, events)
        for ax, e in zip(row, pick(family, events, clean)):
            ch = e["channels"][0]
            lo, hi = wear.span(e)
            margin = 100 if family == "crackle" else max(40, (hi - lo) // 4)
            lo, hi = lo - margin, hi + margin
            t = np.arange(lo, hi) - e["start"]
            ax.plot(t, damaged[lo:hi, ch], color="#d62728", lw=1, label="damaged")
            ax.plot(t, clean[lo:hi, ch], color="#7f7f7f", lw=2.5, alpha=0.6, label="clean")
            ax.plot(t, oracle[lo:hi, ch], color="#2ca02c", lw=1, ls="--", label="AR oracle")
            ax.plot(t, repaired[lo:hi, ch], color="#1f77b4", lw=1.2, label=f"Declick {strength}")
            where = "both channels" if len(e["channels"]) == 2 else "one channel"
            what = f"{e['shape']}, " if family == "shapes" else ""
            what += f"{e['width']} wide"
            if e["tail"]:
                what += f" + thump {e['tail']}"
            if family == "crackle":
                what = "among others, one " + what
            ax.set_title(f"{family}: {what}, {e['height']} LSB, {where}", fontsize=10)
            ax.grid(alpha=0.3)
        row[0].set_ylabel("sample value")
    for ax in axes[-1]:
        ax.set_xlabel("frames from the event's start")
    fig.legend(*axes[0, 0].get_legend_handles_labels(), loc="upper right", ncol=4, fontsize=9)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.out, dpi=80)
    print(args.out)


if __name__ == "__main__":
    main()
