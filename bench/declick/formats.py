#!/usr/bin/python3
"""Declick's repair quality on every kind of source, on the same music.

The music is Endgame: Singularity's soundtrack (Debian's singularity-music,
CC BY-SA 3.0, Ogg Vorbis at 48 kHz), fetched into DIR with apt-get download
as bench/music.sh does; the other benchmarks do not use it. From a 60 s
excerpt of each track come: 16-bit/44.1 kHz stereo (the reference),
24-bit/96 kHz stereo (the 48 kHz decoding upsampled with sox rate -v),
16-bit mono, 32-bit float stereo (decoded to float, off the 16-bit grid)
and 24-bit 5.1 (the stereo spread to six channels). Clicks are injected
with clicks.inject_any, two a second, and sonarel-declick-wav repairs the
clicked file and the clean one.

  bench/declick/formats.py [--build build] [--cache DIR] [--strength S] [--set tune|held-out|all]
"""
import argparse
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import clicks as ck  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = "singularity-music"
MUSIC = "usr/share/games/singularity/music/"
TRACKS = {
    "deprecation": MUSIC + "Deprecation.ogg",
    "awakening": MUSIC + "Awakening.ogg",
    "nebula": MUSIC + "Nebula.ogg",
    "coherence": MUSIC + "Coherence.ogg",
    "media-threat": MUSIC + "Media Threat.ogg",
    "through-space": MUSIC + "Through Space.ogg",
}
TUNE = ["deprecation", "awakening"]
HELD_OUT = ["nebula", "coherence", "media-threat", "through-space"]
START, SECONDS = 30, 60

# name: rate, channels, bits (0: 32-bit float), how it is made
FORMATS = {
    "16-bit/44.1 kHz stereo": (44100, 2, 16),
    "24-bit/96 kHz stereo (upsampled)": (96000, 2, 24),
    "16-bit/44.1 kHz mono": (44100, 1, 16),
    "float/44.1 kHz stereo": (44100, 2, 0),
    "24-bit/44.1 kHz 5.1": (44100, 6, 24),
}


def step_of(bits):
    return 0.0 if bits == 0 else 2.0 ** (16 - bits)


def fetch(cache):
    (cache / "debs").mkdir(parents=True, exist_ok=True)
    debs = list((cache / "debs").glob(PACKAGE + "_*.deb"))
    if not debs:
        subprocess.run(["apt-get", "download", "-q", PACKAGE], cwd=cache / "debs", check=True,
                       stdout=subprocess.DEVNULL)
        debs = list((cache / "debs").glob(PACKAGE + "_*.deb"))
    pkg = cache / "pkg"
    if not (pkg / TRACKS[TUNE[0]]).exists():
        subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(pkg)], check=True)
    return pkg


def decode(src, dst, rate, channels, codec):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss", str(START), "-t",
                    str(SECONDS), "-i", str(src), "-map_metadata", "-1", "-fflags", "+bitexact",
                    "-ac", str(channels), "-ar", str(rate), "-c:a", codec, str(dst)], check=True)


def write_wav(path, x, rate, bits):
    """x: floats in 16-bit steps (n, channels), on the format's grid."""
    n, nc = x.shape
    if bits == 0:
        data = (x / 32768.0).astype("<f4").tobytes()
        tag, width = 3, 4
    elif bits == 16:
        data = x.astype("<i2").tobytes()
        tag, width = 1, 2
    else:
        v = np.round(x * 256).astype("<i4").reshape(-1)
        b = v.view(np.uint8).reshape(-1, 4)[:, :3]
        data = b.tobytes()
        tag, width = 1, 3
    fmt = struct.pack("<HHIIHH", tag, nc, rate, rate * nc * width, nc * width, width * 8)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path):
    """Any PCM or float WAV as floats in 16-bit steps: (frames, rate, bits)."""
    raw = Path(path).read_bytes()
    at, nc, rate, bits, tag = 12, 0, 0, 0, 0
    while at + 8 <= len(raw):
        cid, size = raw[at:at + 4], struct.unpack("<I", raw[at + 4:at + 8])[0]
        body = raw[at + 8:at + 8 + size]
        if cid == b"fmt ":
            tag, nc, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if tag == 0xFFFE:
                tag = struct.unpack("<H", body[24:26])[0]
        elif cid == b"data":
            break
        at += 8 + size + (size & 1)
    if tag == 3 and bits == 32:
        x = np.frombuffer(body, "<f4").astype(float) * 32768.0
        bits = 0
    elif bits == 16:
        x = np.frombuffer(body, "<i2").astype(float)
    elif bits == 24:
        b = np.frombuffer(body, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | b[:, 1] << 8 | b[:, 2] << 16
        x = np.where(v >= 1 << 23, v - (1 << 24), v).astype(float) / 256.0
    else:
        raise ValueError(f"{path}: {bits} bits")
    return x.reshape(-1, nc), rate, bits


def make(cache, track, src, name, tmp):
    """The clean excerpt of one track in one format, as floats in 16-bit steps."""
    rate, nc, bits = FORMATS[name]
    out = cache / "formats" / f"{track}-{rate}-{nc}-{bits}.wav"
    if not out.exists():
        out.parent.mkdir(parents=True, exist_ok=True)
        if bits == 0:
            decode(src, out, 44100, 2, "pcm_f32le")
        elif nc == 6:
            stereo = tmp / "stereo24.wav"
            decode(src, stereo, 44100, 2, "pcm_s24le")
            x, _, _ = read_wav(stereo)
            left, right = x[:, 0], x[:, 1]
            mono = 0.5 * (left + right)
            lfe = np.convolve(mono, np.ones(64) / 64, mode="same")
            spread = np.stack([left, right, 0.7 * mono, lfe, 0.8 * left - 0.1 * right,
                               0.8 * right - 0.1 * left], axis=1)
            write_wav(out, ck.on_grid(spread, step_of(24)), 44100, 24)
        elif rate == 96000:
            native = tmp / "native.wav"
            decode(src, native, 48000, 2, "pcm_f32le")
            subprocess.run(["sox", "-V1", str(native), "-b", "24", str(out), "rate", "-v", "96000"],
                           check=True)
        else:
            decode(src, out, rate, nc, "pcm_s16le")
    return read_wav(out)[0], out


def repair(build, strength, x, rate, bits, path):
    write_wav(path, x, rate, bits)
    dst = path.with_suffix(".out.wav")
    subprocess.run([str(build / "bin" / "sonarel-declick-wav"), "--strength", str(strength),
                    str(path), str(dst)], check=True, stderr=subprocess.DEVNULL)
    return read_wav(dst)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--cache", default=str(ROOT / "build" / "music-formats"))
    ap.add_argument("--strength", type=int, default=50)
    ap.add_argument("--set", choices=["tune", "held-out", "all"], default="held-out")
    a = ap.parse_args()
    build, cache = Path(a.build), Path(a.cache)
    pkg = fetch(cache)
    tracks = {"tune": TUNE, "held-out": HELD_OUT, "all": TUNE + HELD_OUT}[a.set]
    print("| format | clicks | fixed | 1-4 wide | 5-16 | 17-48 | clean music changed | "
          "changed away from clicks |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    with tempfile.TemporaryDirectory() as t:
        tmp = Path(t)
        for name, (rate, nc, bits) in FORMATS.items():
            fixed = total = changed_clean = samples_clean = changed_away = samples_away = 0
            bands = [[0, 0] for _ in ck.WIDTH_BANDS]
            for i, track in enumerate(tracks):
                clean, _ = make(cache, track, pkg / TRACKS[track], name, tmp)
                clicked, clicks = ck.inject_any(clean, 1000 + i, rate, step_of(bits))
                out = repair(build, a.strength, clicked, rate, bits, tmp / "clicked.wav")
                s = ck.score_any(clean, clicked, out, clicks, rate)
                fixed += int(s["fixed"].sum())
                for c, f in zip(clicks, s["fixed"]):
                    # The width as frames at 44.1 kHz, the bands' own unit.
                    w = round(c["width"] * ck.RATE / rate)
                    b = next(k for k, (lo, hi) in enumerate(ck.WIDTH_BANDS) if w <= hi)
                    bands[b][0] += int(f)
                    bands[b][1] += 1
                total += len(clicks)
                changed_away += s["changed_away"]
                samples_away += s["samples_away"]
                out = repair(build, a.strength, clean, rate, bits, tmp / "clean.wav")
                changed_clean += int(np.count_nonzero(out != clean))
                samples_clean += clean.size
            by_width = " | ".join(f"{100.0 * f / max(1, n):.1f} %" for f, n in bands)
            print(f"| {name} | {total} | {100.0 * fixed / total:.1f} % | {by_width} | "
                  f"{100.0 * changed_clean / samples_clean:.3f} % | "
                  f"{100.0 * changed_away / samples_away:.3f} % |", flush=True)


if __name__ == "__main__":
    main()
