#!/usr/bin/env python3
"""Decrackle's quality and speed through sonarel-batch: crackle injected into
recorded music (bench/music.sh), repaired, and scored.

Crackle: impulses 1 to 3 samples wide at RATE a second (Poisson), heights
log-uniform from 100 to 3000 steps with a random sign (the third sample of a
3-sample impulse swings back by half), 70 % on one channel only. For each
track it prints the share of events fixed (the error's RMS over the event
+-8 frames down by 10 dB or more), the crackle's RMS over the events before
and after, the events made worse, the samples of the clean track the stage
changed, and the seconds of `sonarel-batch --decrackle` against `cp`.

usage: decrackle.py BIN_DIR [--music DIR] [--rate N] [--strength S] [--jobs N] [TRACK...]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

TRACKS = ["orch-northerners", "orch-deep-path", "elec-hw-rock"]


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 2 or w.getsampwidth() != 2:
            sys.exit(path + ": not 16-bit stereo")
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, 2).copy()


def write_wav(path, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(frames.astype("<i2").tobytes())


def inject(clean, rate, seed=7):
    """The damaged frames and the events (frame, width)."""
    rng = np.random.default_rng(seed)
    out = clean.astype(np.float64)
    n = len(clean)
    events = []
    t = 20 + rng.exponential(44100 / rate)
    while t < n - 20:
        at, width = int(t), int(rng.integers(1, 4))
        r = rng.random()
        for c in [0] if r < 0.35 else [1] if r < 0.7 else [0, 1]:
            a = 100 * 30 ** rng.random() * (1 if rng.random() < 0.5 else -1)
            for i in range(width):
                out[at + i, c] += a * (0.6 + 0.4 * rng.random()) * (-0.5 if i == 2 else 1)
        events.append((at, width))
        t += rng.exponential(44100 / rate)
    return np.clip(np.rint(out), -32768, 32767).astype(np.int16), events


def run(args):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bin")
    p.add_argument("--music", default=os.environ.get("SONAREL_MUSIC", "/tmp/music"))
    p.add_argument("--rate", type=float, default=400)
    p.add_argument("--strength", type=int, default=50)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("tracks", nargs="*", default=TRACKS)
    a = p.parse_args()
    batch = os.path.join(a.bin, "sonarel-batch")
    option = "--decrackle=%d" % a.strength
    print("track                   fixed   RMS before -> after        worse   clean changed"
          "   s (cp s)")
    with tempfile.TemporaryDirectory() as tmp:
        for name in a.tracks:
            clean = read_wav(os.path.join(a.music, name + ".wav"))
            damaged, events = inject(clean, a.rate)
            src = os.path.join(tmp, "d.wav")
            write_wav(src, damaged)
            write_wav(os.path.join(tmp, "c.wav"), clean)
            out = os.path.join(tmp, "out")
            os.makedirs(out, exist_ok=True)
            cmd = [batch, "-q", option, "--jobs", str(a.jobs), "-o", out]
            run(cmd + [src])  # warm the cache
            seconds = min(run(cmd + [src]) for _ in range(3))
            cp = min(run(["cp", src, os.path.join(tmp, "copy.wav")]) for _ in range(3))
            repaired = read_wav(os.path.join(out, "dI.wav"))
            run(cmd + [os.path.join(tmp, "c.wav")])
            changed = np.count_nonzero(read_wav(os.path.join(out, "cI.wav")) != clean)
            fixed = worse = 0
            before = after = 0.0
            n = len(clean)
            for at, width in events:
                lo, hi = max(0, at - 8), min(n, at + width + 8)
                c = clean[lo:hi].astype(np.float64)
                b = float(np.sum((damaged[lo:hi] - c) ** 2))
                e = float(np.sum((repaired[lo:hi] - c) ** 2))
                before += b
                after += e
                fixed += e * 10 <= b
                worse += e > b * 1.0001 + 1e-9
            per = 2 * 17 * len(events)
            print("%-22s %5.1f %%  %6.1f -> %6.1f (%5.1f dB)  %4.1f %%  %.4f %%  %6.2f (%.2f)" % (
                name, 100 * fixed / len(events), (before / per) ** 0.5, (after / per) ** 0.5,
                10 * np.log10(after / before), 100 * worse / len(events),
                100 * changed / clean.size, seconds, cp))
            shutil.rmtree(out)


if __name__ == "__main__":
    main()
