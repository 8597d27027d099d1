"""Damage that worn records carry, injected into clean 16-bit stereo music.

Each family is made from a seed alone. Every event is a dict of start (its
first frame), width (its frames; a scratch's pop), tail (frames of a
scratch's thump after the pop, else 0), channels (tuple), shape and height
(the largest change written, after clipping to 16 bits).

  crackle   1-3 frame impulses, 50-400 a second (the rate changes every few
            seconds), 100-3000 LSB, 70 % on one channel
  scratch   a pop 20-200 frames wide once a turn (every 1.8 s at 33 1/3
            rpm), followed by a decaying 30-120 Hz thump of 5-30 ms
  shapes    isolated clicks 1-48 frames wide, two a second, of three shapes
            (spike, ring, bump), half on one channel, over light crackle
  clicks    the original set of clicks.inject: onset and ringing tail
"""
import zlib

import numpy as np

import clicks as ck

RATE = ck.RATE
PAD = ck.WINDOW_PAD
TURN = int(round(1.8 * RATE))
FAMILIES = ["crackle", "scratch", "shapes", "clicks"]
SHAPES = ["spike", "ring", "bump"]
# Width buckets per family, by the event's width (a scratch's pop).
BUCKETS = {
    "crackle": [(1, 1), (2, 2), (3, 3)],
    "scratch": [(20, 50), (51, 100), (101, 200)],
    "shapes": ck.WIDTH_BANDS,
    "clicks": ck.WIDTH_BANDS,
}


def seed_of(family, name):
    return zlib.crc32(f"{family}:{name}".encode())


def _log_uniform(rng, lo, hi):
    return float(np.exp(rng.uniform(np.log(lo), np.log(hi))))


class _Writer:
    """Adds shapes to the music in 32-bit and records what each wrote."""

    def __init__(self, clean):
        self.out = clean.astype(np.int32)
        self.events = []

    def add(self, start, wave, channels, scales, shape, width, tail=0):
        n = len(self.out)
        end = min(n, start + len(wave))
        if end <= start:
            return
        written = 0
        for c, s in zip(channels, scales):
            seg = self.out[start:end, c]
            new = np.clip(seg + np.round(wave[:end - start] * s), -32768, 32767).astype(np.int32)
            written = max(written, int(np.max(np.abs(new - seg))))
            self.out[start:end, c] = new
        self.events.append({"start": int(start), "width": int(width), "tail": int(tail),
                            "channels": tuple(int(c) for c in channels), "shape": shape,
                            "height": written})

    def result(self):
        order = sorted(range(len(self.events)), key=lambda i: self.events[i]["start"])
        return self.out.astype(np.int16), [self.events[i] for i in order]


def _crackle_channels(rng, one_channel=0.7):
    if rng.random() < one_channel:
        return (int(rng.integers(0, 2)),), (1.0,)
    # On both channels the second is weaker, and for vertical damage of the
    # opposite sign.
    first = int(rng.integers(0, 2))
    return (first, 1 - first), (1.0, rng.uniform(0.3, 1.0) * rng.choice([-1.0, 1.0]))


def _crackle_wave(rng, width, amp):
    w = np.empty(width)
    w[0] = 1.0
    # A 2-3 frame impulse: a first peak and a smaller, often reversed, rest.
    w[1:] = rng.uniform(-0.8, 0.6, size=width - 1)
    return w * amp * rng.choice([-1.0, 1.0])


def _crackle(rng, wr, n, rates, amp, keep_out=None):
    """Crackle at the given rates (one a few seconds long after another),
    kept apart by 3 frames; none starts inside keep_out (a bool mask)."""
    t = 0
    taken = np.zeros(n, dtype=bool)
    if keep_out is not None:
        taken |= keep_out
    while t < n:
        span = int(rng.uniform(2.0, 5.0) * RATE)
        rate = rates(rng)
        count = rng.poisson(rate * span / RATE)
        for start in np.sort(rng.integers(t, min(n, t + span), size=count)):
            width = int(rng.integers(1, 4))
            lo, hi = start - 3, start + width + 3
            if lo < PAD or hi > n - PAD or taken[lo:hi].any():
                continue
            taken[start:start + width] = True
            channels, scales = _crackle_channels(rng)
            wr.add(start, _crackle_wave(rng, width, _log_uniform(rng, *amp)), channels, scales,
                   "crackle", width)
        t += span


def crackle(clean, seed):
    rng = np.random.default_rng(seed)
    wr = _Writer(clean)
    _crackle(rng, wr, len(clean), lambda r: r.uniform(50, 400), (100, 3000))
    return wr.result()


def _pop_wave(rng, width, amp):
    """A scratch's pop: a sharp rise, then a rough decaying body."""
    t = np.arange(width, dtype=float)
    rough = np.convolve(rng.standard_normal(width + 8), np.ones(8) / 8, mode="valid")[:width]
    body = np.exp(-t / (width / 2.5)) * (1.0 + 0.5 * rough)
    rise = min(3, width)
    body[:rise] *= np.linspace(0.5, 1.0, rise)
    return body / np.max(np.abs(body)) * amp


def _thump_wave(rng, length, freq, amp):
    """The arm's answer to the pop: a low sine dying out, tapered to zero."""
    t = np.arange(length, dtype=float)
    w = np.sin(2 * np.pi * freq * t / RATE) * np.exp(-t / (length / 3.0))
    taper = min(length, 64)
    w[-taper:] *= 0.5 * (1 + np.cos(np.linspace(0, np.pi, taper)))
    return w * amp


def scratch(clean, seed):
    rng = np.random.default_rng(seed)
    wr = _Writer(clean)
    n = len(clean)
    at = int(rng.uniform(0.1, 1.7) * RATE)
    while True:
        start = at + int(rng.integers(-10, 11))
        width = int(rng.integers(20, 201))
        tail = int(rng.uniform(0.005, 0.030) * RATE)
        if start + width + tail + PAD >= n:
            break
        sign = rng.choice([-1.0, 1.0])
        pop = _pop_wave(rng, width, _log_uniform(rng, 3000, 20000) * sign)
        thump = _thump_wave(rng, tail, rng.uniform(30, 120), _log_uniform(rng, 800, 6000) * sign)
        wave = np.concatenate([pop, thump])
        first = int(rng.integers(0, 2))
        wr.add(start, wave, (first, 1 - first), (1.0, rng.uniform(0.6, 1.0)), "scratch", width, tail)
        at += TURN
    return wr.result()


def click_wave(rng, shape, width):
    """Unit-peak waveform of an isolated click of the given shape."""
    t = np.arange(width, dtype=float)
    if width == 1:
        return np.ones(1)
    if shape == "spike":
        w = np.exp(-t / max(0.4, width / 4.0))
    elif shape == "ring":
        w = np.exp(-t / max(0.5, width / 3.0)) * np.cos(2 * np.pi * rng.uniform(0.05, 0.35) * t)
    elif rng.random() < 0.5:  # bump, raised cosine over the width
        w = 0.5 * (1 - np.cos(2 * np.pi * (t + 1) / (width + 1)))
    else:  # bump, gaussian over the width
        w = np.exp(-0.5 * ((t - (width - 1) / 2) / (width / 6.0)) ** 2)
    return w / np.max(np.abs(w))


def shapes(clean, seed, per_second=2.0):
    rng = np.random.default_rng(seed)
    wr = _Writer(clean)
    n = len(clean)
    slot = int(RATE / per_second)
    near = np.zeros(n, dtype=bool)
    for base in range(0, n - slot, slot):
        width = ck.click_width(rng)
        start = base + int(rng.integers(PAD, slot - width - PAD))
        shape = SHAPES[int(rng.integers(0, 3))]
        wave = click_wave(rng, shape, width) * rng.uniform(1500, 20000) * rng.choice([-1.0, 1.0])
        if rng.random() < 0.5:
            channels, scales = (int(rng.integers(0, 2)),), (1.0,)
        else:
            first = int(rng.integers(0, 2))
            channels, scales = (first, 1 - first), (1.0, rng.uniform(0.6, 1.0))
        wr.add(start, wave, channels, scales, shape, width)
        near[start - PAD:start + width + PAD] = True
    _crackle(rng, wr, n, lambda r: r.uniform(20, 60), (100, 600), keep_out=near)
    return wr.result()


def clicks(clean, seed):
    out, events = ck.inject(clean, seed)
    for e in events:
        e.update(tail=0, shape="onset+tail")
    return out, events


def inject(family, clean, seed):
    return {"crackle": crackle, "scratch": scratch, "shapes": shapes, "clicks": clicks}[family](clean, seed)


def span(e):
    """The event's frames, the thump included."""
    return e["start"], e["start"] + e["width"] + e["tail"]


def window(e, n):
    lo, hi = span(e)
    return max(0, lo - PAD), min(n, hi + PAD)
