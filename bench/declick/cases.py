#!/usr/bin/python3
"""Declick on cases the injected-click benchmark does not cover: clean plucks
and drum hits at every strength (nothing may change, and what a strength
changes a higher one changes too), clicks at a file's first and last frames,
smooth (raised-cosine) bumps, and short clicks whose extent must be found
exactly.

  bench/declick/cases.py [--build build] [--cache DIR] [--strengths 1 10 ...]
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import clicks as ck  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


def repair(build, frames, strength, tmp):
    src, dst = Path(tmp) / "in.wav", Path(tmp) / "out.wav"
    ck.write_wav(src, frames)
    subprocess.run([str(build / "bin" / "sonarel-declick-wav"), "--strength", str(strength),
                    str(src), str(dst)], check=True)
    return ck.read_wav(dst)


def plucks(seed, stereo_same=True, seconds=6, noise=20, decay=3.0, gap=(6000, 14000), cut=0):
    """Struck strings over faint noise: a sharp attack, then a decaying
    tone with a few partials, faded out over its last 4000 frames; in both
    channels with the same shape, or panned. With `cut`, each tone stops
    dead after that many frames instead, mid-swing: an edit's click, which
    a strength may repair, but then every higher one too."""
    rng = np.random.default_rng(seed)
    n = seconds * ck.RATE
    x = rng.normal(0, noise, (n, 2))
    at = 2000
    m = cut or 2 * ck.RATE
    while at + m < n:
        f0 = rng.uniform(80, 900)
        t = np.arange(m) / ck.RATE
        amp = rng.uniform(4000, 16000)
        tone = sum(np.exp(-t * decay * (1 + 2 * k / 3)) * np.sin(2 * np.pi * f0 * (k + 1) * t) / (k + 1)
                   for k in range(4))
        tone *= amp * np.minimum(1, np.arange(m) / rng.integers(1, 6)) * (1 if cut else np.minimum(1, (m - np.arange(m)) / 4000))
        pan = 1.0 if stereo_same else rng.uniform(0.5, 1.0)
        x[at:at + m, 0] += tone
        x[at:at + m, 1] += tone * pan
        at += int(rng.integers(*gap))
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)


def gated(seed, seconds=6):
    """Tones that start and stop dead, mid-swing, on a faint noise floor:
    a note's attack and its abrupt end, each alone between quiet music."""
    rng = np.random.default_rng(seed)
    n = seconds * ck.RATE
    x = rng.normal(0, 20, (n, 2))
    at = 5000
    while at + 30000 < n:
        m = int(rng.integers(7000, 15000))
        w = 2 * np.pi * rng.uniform(150, 600) / ck.RATE * np.arange(m)
        amp = rng.uniform(4000, 12000)
        x[at:at + m, 0] += amp * np.sin(w)
        x[at:at + m, 1] += 0.75 * amp * np.sin(w + 0.3)
        at += m + int(rng.integers(8000, 15000))
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)


def monotone(build, clean, strengths, tmp, name):
    prev = None
    rows = []
    ok = True
    for s in strengths:
        out = repair(build, clean, s, tmp)
        changed = np.any(out != clean, axis=1)
        most = int(np.max(np.abs(out.astype(int) - clean))) if changed.any() else 0
        if prev is not None and np.any(prev & ~changed):
            ok = False
        prev = changed
        rows.append(f"{s}:{int(np.count_nonzero(changed))}/{most}")
    print(f"{name}: frames changed / most moved by strength: {' '.join(rows)}"
          f"{'' if ok else '  NOT MONOTONE'}")


def fixed_share(build, clean, clicked, clicks, strength, tmp):
    out = repair(build, clicked, strength, tmp)
    s = ck.score(clean, clicked, out, clicks)
    return 100.0 * np.mean(s["fixed"]), int(np.count_nonzero(out[~near(clicks, len(clean))] !=
                                                               clicked[~near(clicks, len(clean))]))


def near(clicks, n):
    m = np.zeros(n, dtype=bool)
    for c in clicks:
        m[max(0, c["start"] - ck.WINDOW_PAD):c["start"] + c["width"] + ck.WINDOW_PAD] = True
    return m


def inject_shape(clean, seed, shape_of, per_second=2.0):
    rng = np.random.default_rng(seed)
    out = clean.astype(np.int32).copy()
    slot = int(ck.RATE / per_second)
    clicks = []
    for base in range(0, len(clean) - slot, slot):
        shape, width = shape_of(rng)
        start = base + int(rng.integers(ck.WINDOW_PAD, slot - width - ck.WINDOW_PAD))
        h = rng.uniform(1500, 20000) * rng.choice([-1.0, 1.0])
        channels = (0, 1) if rng.random() < 0.5 else (int(rng.integers(0, 2)),)
        for c in channels:
            out[start:start + width, c] = np.clip(out[start:start + width, c] +
                                                  np.round(shape * h), -32768, 32767)
        clicks.append({"start": start, "width": width, "channels": channels, "height": abs(h)})
    return out.astype(np.int16), clicks


def bump(rng):
    w = int(rng.integers(4, 41))
    return 0.5 - 0.5 * np.cos(2 * np.pi * (np.arange(w) + 1) / (w + 1)), w


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--cache", type=Path, default=Path(os.environ.get("SONAREL_MUSIC", "/tmp/music")))
    p.add_argument("--strength", type=int, default=50)
    p.add_argument("--strengths", type=int, nargs="*",
                   default=[1, 10, 20, 30, 40, 50, 55, 60, 70, 80, 90, 100])
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="declick-cases-") as tmp:
        for seed in (1, 2):
            monotone(args.build, plucks(seed), args.strengths, tmp, f"plucks {seed}")
        monotone(args.build, plucks(3, stereo_same=False), args.strengths, tmp, "plucks panned")
        monotone(args.build, plucks(1, cut=12000), args.strengths, tmp, "tones cut off")
        monotone(args.build, gated(7), args.strengths, tmp, "gated tones")
        monotone(args.build, plucks(4, noise=1, decay=30, gap=(30000, 50000)), args.strengths, tmp,
                 "plucks from silence")
        monotone(args.build, plucks(5, noise=3, decay=60, gap=(3000, 9000)), args.strengths, tmp,
                 "short plucks")
        mono = plucks(6, noise=2, decay=20, gap=(5000, 12000))
        mono[:, 1] = mono[:, 0]
        monotone(args.build, mono, args.strengths, tmp, "plucks in mono")
        music = ck.read_wav(args.cache / "orch-battle.wav")[30 * ck.RATE:40 * ck.RATE]
        monotone(args.build, music, args.strengths, tmp, "orch-battle 10 s")
        music = ck.read_wav(args.cache / "elec-hw-castle.wav")[30 * ck.RATE:40 * ck.RATE]
        monotone(args.build, music, args.strengths, tmp, "elec-hw-castle 10 s")

        # One-sample clicks near the ends of a file.
        clean = ck.read_wav(args.cache / "orch-knalgan.wav")[40 * ck.RATE:42 * ck.RATE]
        rows = []
        for at in (0, 1, 30, 100, 300, len(clean) - 300, len(clean) - 30, len(clean) - 1):
            clicked = clean.copy()
            clicked[at, 0] = np.clip(int(clean[at, 0]) + 22000, -32768, 32767)
            out = repair(args.build, clicked, args.strength, tmp)
            err = abs(int(out[at, 0]) - int(clean[at, 0]))
            rows.append(f"{at}:{'fixed' if err * 3 <= abs(int(clicked[at, 0]) - int(clean[at, 0])) else 'left'}")
        print("edge clicks at strength", args.strength, " ".join(rows))

        # Smooth bumps and the usual ringing clicks, on the same music.
        clean = ck.read_wav(args.cache / "orch-battle.wav")[30 * ck.RATE:60 * ck.RATE]
        clicked, clicks = inject_shape(clean, 5, bump)
        share, away = fixed_share(args.build, clean, clicked, clicks, args.strength, tmp)
        print(f"raised-cosine bumps 4-40 frames: {share:.1f} % fixed, {away} samples changed away")
        clicked, clicks = inject_shape(clean, 6, lambda rng: (np.array([1.0, 0.8]), 2))
        out = repair(args.build, clicked, args.strength, tmp)
        e0 = e1 = 0.0
        for c in clicks:
            lo, hi = c["start"] - 8, c["start"] + 10
            e0 += np.sum(np.square(clicked[lo:hi].astype(float) - clean[lo:hi]))
            e1 += np.sum(np.square(out[lo:hi].astype(float) - clean[lo:hi]))
        s = ck.score(clean, clicked, out, clicks)
        print(f"two-sample clicks: {100 * np.mean(s['fixed']):.1f} % fixed, error left "
              f"{100 * np.sqrt(e1 / e0):.2f} % of the click's")


if __name__ == "__main__":
    main()
