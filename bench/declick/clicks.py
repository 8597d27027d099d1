"""Clicks injected into clean music, and the score of a repair against it.

A click is a sharp onset followed by a ringing tail, 1 to 48 frames long, on
one channel or on both; its height is the largest change actually written
to the samples (after clipping to 16 bits). A click's window is its frames
and 8 frames on either side, all channels; a repair fixes it when the RMS
of repaired - clean over the window is at most a third of the unrepaired one's.
"""
import wave

import numpy as np

RATE = 44100
WINDOW_PAD = 8
WIDTH_BANDS = [(1, 4), (5, 16), (17, 48)]
HEIGHT_BANDS = [(1500, 5000), (5000, 10000), (10000, 15000), (15000, 20001)]


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        assert w.getnchannels() == 2 and w.getsampwidth() == 2
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.reshape(-1, 2).copy()


def write_wav(path, frames):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.ascontiguousarray(frames, dtype="<i2").tobytes())


def click_width(rng):
    u = rng.random()
    band = 0 if u < 0.5 else 1 if u < 0.8 else 2
    lo, hi = WIDTH_BANDS[band]
    return int(rng.integers(lo, hi + 1))


def click_shape(rng, width):
    """Unit-peak waveform of one click: an onset at full height, then a tail
    ringing at a random frequency and dying out by the click's last frame
    (sometimes after a short plateau, as a scratch's pulse)."""
    t = np.arange(width, dtype=float)
    if width == 1:
        return np.ones(1)
    plateau = int(rng.integers(0, max(1, width // 3))) if rng.random() < 0.4 else 0
    tau = max(0.5, (width - plateau) / 3.0)
    freq = rng.uniform(0.02, 0.35)
    phase_t = np.maximum(t - plateau, 0)
    shape = np.exp(-phase_t / tau) * np.cos(2 * np.pi * freq * phase_t)
    return shape / np.max(np.abs(shape))


def inject(clean, seed, per_second=2.0):
    """Returns the clicked frames and the clicks: dicts of start, width,
    channels (tuple) and height (the largest change written)."""
    rng = np.random.default_rng(seed)
    out = clean.astype(np.int32).copy()
    n = len(clean)
    slot = int(RATE / per_second)
    clicks = []
    for base in range(0, n - slot, slot):
        width = click_width(rng)
        start = base + int(rng.integers(WINDOW_PAD, slot - width - WINDOW_PAD))
        height = rng.uniform(1500, 20000)
        sign = rng.choice([-1.0, 1.0])
        shape = click_shape(rng, width) * height * sign
        both = rng.random() < 0.5
        channels = (0, 1) if both else (int(rng.integers(0, 2)),)
        written = 0
        for c in channels:
            # On the second channel a click is a little weaker and may differ in shape.
            scale = 1.0 if c == channels[0] else rng.uniform(0.6, 1.0)
            seg = out[start:start + width, c]
            new = np.clip(seg + np.round(shape * scale), -32768, 32767).astype(np.int32)
            written = max(written, int(np.max(np.abs(new - seg))))
            out[start:start + width, c] = new
        clicks.append({"start": start, "width": width, "channels": channels, "height": written})
    return out.astype(np.int16), clicks


def _rms(a):
    return float(np.sqrt(np.mean(np.square(a, dtype=float)))) if a.size else 0.0


def score(clean, clicked, repaired, clicks):
    """Figures of one repair: fixed flags per click, the RMS errors, the share
    of samples away from clicks that changed."""
    clean = clean.astype(np.int32)
    clicked = clicked.astype(np.int32)
    repaired = repaired.astype(np.int32)
    n = len(clean)
    near = np.zeros(n, dtype=bool)
    fixed = []
    for c in clicks:
        lo, hi = max(0, c["start"] - WINDOW_PAD), min(n, c["start"] + c["width"] + WINDOW_PAD)
        near[lo:hi] = True
        before = _rms(clicked[lo:hi] - clean[lo:hi])
        after = _rms(repaired[lo:hi] - clean[lo:hi])
        fixed.append(after <= before / 3)
    away = ~near
    changed_away = int(np.count_nonzero(repaired[away] != clicked[away]))
    return {
        "fixed": np.array(fixed, dtype=bool),
        "sq_error": float(np.sum(np.square(repaired - clean, dtype=float))),
        "sq_unrepaired": float(np.sum(np.square(clicked - clean, dtype=float))),
        "samples": clean.size,
        "changed_away": changed_away,
        "samples_away": int(np.count_nonzero(away)) * 2,
    }


# The same model for any format: frames as floats in 16-bit steps (n, channels),
# lengths in milliseconds (a click of w frames at 44.1 kHz lasts as long at
# any rate), heights in 16-bit steps, written on the format's grid.
WINDOW_PAD_MS = WINDOW_PAD * 1000.0 / RATE


def frames_at(ms, rate):
    return max(1, int(round(ms * rate / 1000.0)))


def on_grid(x, step):
    """Samples as the format can hold them: step 0 is float (no grid, no range)."""
    if step == 0:
        return x.astype(np.float32).astype(float)
    return np.clip(np.round(x / step) * step, -32768, 32768 - step)


def inject_any(clean, seed, rate, step, per_second=2.0):
    """inject() for any format. On more than two channels a click hits one
    channel (half of them) or a random set of two or more, each a little
    weaker and of its own shape."""
    rng = np.random.default_rng(seed)
    out = clean.copy()
    n, nc = clean.shape
    slot = int(rate / per_second)
    pad = frames_at(WINDOW_PAD_MS, rate)
    clicks = []
    for base in range(0, n - slot, slot):
        width44 = click_width(rng)
        width = frames_at(width44 * 1000.0 / RATE, rate)
        start = base + int(rng.integers(pad, slot - width - pad))
        height = rng.uniform(1500, 20000)
        sign = rng.choice([-1.0, 1.0])
        # The shape in time: its ringing in Hz, as at 44.1 kHz.
        t = np.arange(width) * RATE / rate
        shape = _shape_in_time(rng, width44, t) * height * sign
        if nc == 1:
            channels = (0,)
        elif nc == 2:
            channels = (0, 1) if rng.random() < 0.5 else (int(rng.integers(0, 2)),)
        elif rng.random() < 0.5:
            channels = (int(rng.integers(0, nc)),)
        else:
            k = int(rng.integers(2, nc + 1))
            channels = tuple(sorted(int(c) for c in rng.choice(nc, size=k, replace=False)))
        written = 0.0
        for c in channels:
            scale = 1.0 if c == channels[0] else rng.uniform(0.6, 1.0)
            seg = out[start:start + width, c]
            new = on_grid(seg + shape * scale, step)
            written = max(written, float(np.max(np.abs(new - seg))))
            out[start:start + width, c] = new
        clicks.append({"start": start, "width": width, "channels": channels, "height": written})
    return out, clicks


def _shape_in_time(rng, width44, t):
    """click_shape() sampled at the times t (in 44.1 kHz frames)."""
    if width44 == 1:
        return np.exp(-t)
    plateau = int(rng.integers(0, max(1, width44 // 3))) if rng.random() < 0.4 else 0
    tau = max(0.5, (width44 - plateau) / 3.0)
    freq = rng.uniform(0.02, 0.35)
    phase_t = np.maximum(t - plateau, 0)
    shape = np.exp(-phase_t / tau) * np.cos(2 * np.pi * freq * phase_t)
    return shape / np.max(np.abs(shape))


def score_any(clean, clicked, repaired, clicks, rate):
    """score() for any format: the window is the click and as many
    milliseconds either side as 8 frames at 44.1 kHz, all channels."""
    n = len(clean)
    pad = frames_at(WINDOW_PAD_MS, rate)
    near = np.zeros(n, dtype=bool)
    fixed = []
    for c in clicks:
        lo, hi = max(0, c["start"] - pad), min(n, c["start"] + c["width"] + pad)
        near[lo:hi] = True
        before = _rms(clicked[lo:hi] - clean[lo:hi])
        after = _rms(repaired[lo:hi] - clean[lo:hi])
        fixed.append(after <= before / 3)
    away = ~near
    return {
        "fixed": np.array(fixed, dtype=bool),
        "changed_away": int(np.count_nonzero(repaired[away] != clicked[away])),
        "samples_away": int(np.count_nonzero(away)) * clean.shape[1],
    }
