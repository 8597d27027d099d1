"""A reference repair for scale: told where every damaged sample is, it
fills them by least-squares AR interpolation, as in Janssen, Veldhuis and
Vries (1986). The AR model is fitted, by the covariance method, to the
known samples around each gap; the gap's samples are those that minimise
the model's prediction error over the segment. A scratch's pop is filled,
its thump is left as it is (gap filling cannot tell a thump from music),
but kept out of the model's fit.
"""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def order_for(width):
    return int(min(100, max(32, 2 * width + 16)))


def fill_segment(x, miss, p, unfit=None):
    """x: float samples of one channel, miss: which are unknown, unfit:
    known samples the model is not fitted on. Returns the unknown samples'
    values."""
    bad = miss if unfit is None else miss | unfit

    def rows_of(p):
        return sliding_window_view(x, p + 1)[~sliding_window_view(bad, p + 1).any(axis=1)]

    rows = rows_of(p)
    if len(rows) < 2 * p:
        p = max(4, len(rows) // 3)
        rows = rows_of(p)
    past, now = rows[:, :p], rows[:, p]
    gram = past.T @ past
    gram += np.eye(p) * (1e-6 * np.trace(gram) / p + 1e-9)
    a = np.linalg.solve(gram, past.T @ now)
    # Prediction error e[t] = x[t] - sum a_k x[t-p+k] (the rows' order), as A x.
    h = np.concatenate([-a, [1.0]])
    m = len(x) - p
    A = np.zeros((m, len(x)))
    A[np.arange(m)[:, None], np.arange(m)[:, None] + np.arange(p + 1)] = h
    Au = A[:, miss]
    rhs = -A[:, ~miss] @ x[~miss]
    return np.linalg.lstsq(Au, rhs, rcond=None)[0]


def repair(damaged, events):
    """The damaged frames with every event's samples (a scratch's pop only)
    filled on the channels it hit."""
    out = damaged.astype(float)
    n, nc = damaged.shape
    for c in range(nc):
        miss = np.zeros(n, dtype=bool)
        unfit = np.zeros(n, dtype=bool)
        gaps = []
        for e in events:
            if c in e["channels"]:
                end = e["start"] + e["width"]
                miss[e["start"]:end] = True
                unfit[end:end + e["tail"]] = True
                gaps.append((e["start"], end))
        gaps.sort()
        # Gaps closer than the model's order are solved together.
        i = 0
        while i < len(gaps):
            lo, hi = gaps[i]
            p = order_for(hi - lo)
            j = i + 1
            while j < len(gaps) and gaps[j][0] < hi + p:
                hi = max(hi, gaps[j][1])
                p = max(p, order_for(gaps[j][1] - gaps[j][0]))
                j += 1
            # A wide gap's model needs more music to be fitted on.
            ctx = max(3 * p, min(1000, 5 * (hi - lo)))
            a, b = max(0, lo - ctx), min(n, hi + ctx)
            seg_miss = miss[a:b]
            values = fill_segment(out[a:b, c], seg_miss, p, unfit[a:b])
            filled = np.zeros(b - a)
            filled[seg_miss] = values
            out[lo:hi, c] = np.where(miss[lo:hi], filled[lo - a:hi - a], out[lo:hi, c])
            i = j
    return np.clip(np.round(out), -32768, 32767).astype(np.int16)
