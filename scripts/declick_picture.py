#!/usr/bin/python3
"""Draws a few clicks from recorded music before and after Declick into
docs/declick-clicks.png: the clean music, the music with the click, and
the repair, for clicks of several widths.

  scripts/declick_picture.py [--build build] [--cache DIR] [--out docs/declick-clicks.png]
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

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench" / "declick"))
import clicks as ck  # noqa: E402

TRACK = "orch-northerners"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--cache", type=Path, default=Path(os.environ.get("SONAREL_MUSIC", ROOT / "build" / "music")))
    p.add_argument("--out", type=Path, default=ROOT / "docs" / "declick-clicks.png")
    args = p.parse_args()
    subprocess.run(["bash", str(ROOT / "bench" / "music.sh"), str(args.cache), TRACK], check=True)
    frames = ck.read_wav(args.cache / f"{TRACK}.wav")[30 * ck.RATE:50 * ck.RATE]
    clicked, clicks = ck.inject(frames, seed=2)
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = Path(tmp) / "clicked.wav", Path(tmp) / "repaired.wav"
        ck.write_wav(src, clicked)
        subprocess.run([str(args.build / "bin" / "sonarel-declick-wav"), str(src), str(dst)],
                       check=True, stderr=subprocess.DEVNULL)
        repaired = ck.read_wav(dst)

    # One click from each width band, and a loud and a quiet one.
    chosen = []
    for lo, hi in ck.WIDTH_BANDS:
        chosen += [c for c in clicks if lo <= c["width"] <= hi][:2]
    fig, axes = plt.subplots(2, 3, figsize=(12, 6), constrained_layout=True)
    for ax, c in zip(axes.T.flat, chosen):
        ch = c["channels"][0]
        lo, hi = c["start"] - 40, c["start"] + c["width"] + 40
        t = range(lo - c["start"], hi - c["start"])
        ax.plot(t, clicked[lo:hi, ch], color="#d62728", lw=1, label="with the click")
        ax.plot(t, frames[lo:hi, ch], color="#7f7f7f", lw=2.5, alpha=0.6, label="clean")
        ax.plot(t, repaired[lo:hi, ch], color="#1f77b4", lw=1.2, label="repaired")
        where = "both channels" if len(c["channels"]) == 2 else "one channel"
        ax.set_title(f"{c['width']} sample{'s' if c['width'] > 1 else ''} wide, {c['height']} LSB, {where}", fontsize=10)
        ax.set_xlabel("samples from the click's start")
        ax.grid(alpha=0.3)
    axes[0, 0].legend(loc="best", fontsize=8)
    fig.suptitle(f"Declick on recorded music ({TRACK}), default strength", fontsize=12)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.out, dpi=90)
    print(args.out)


if __name__ == "__main__":
    main()
