#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets.

wav: eight bytes of thresholds (level, smart; little-endian int32) followed
by a small WAV file of each layout the routine knows; FRAME_SEEDS switch the
filters off (bit 1 of the smart threshold) for the formats beside 16-bit stereo.
ini: a byte choosing the key to write, the value up to a line break, then a
settings file."""
import os
import random
import struct

random.seed(4)
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def wav(data, before=b"", fmt=16, ch=2, bits=16, did=b"data", after=b"", first=b"", riff=b"RIFF",
        size=None):
    f = struct.pack("<HHIIHH", 1, ch, 44100, 44100 * ch * bits // 8, ch * bits // 8, bits)
    f += b"\0" * (fmt - 16)
    declared = len(data) if size is None else size
    body = (b"WAVE" + first + b"fmt " + struct.pack("<I", fmt) + f + before + did
            + struct.pack("<I", declared) + data + after)
    return riff + struct.pack("<I", len(body)) + body


def chunk(ident, body, pad=False):
    return ident + struct.pack("<I", len(body)) + body + (b"\0" if pad and len(body) % 2 else b"")


def samples(n):
    out = []
    for k in range(n):
        v = 3000 * ((k // 7) % 5) + random.randint(-50, 50)
        if random.random() < 0.02:
            v = random.choice([-1, 1]) * 25000
        out.append(max(-32768, min(32767, v)))
    return struct.pack("<%dh" % n, *out)


def wav_any(data, tag=1, ch=2, bits=24, rate=96000, ext=False, first=b"", riff=b"RIFF",
            size=None, after=b""):
    align = ch * bits // 8
    f = struct.pack("<HHIIHH", 0xFFFE if ext else tag, ch, rate, rate * align, align, bits)
    if ext:
        f += struct.pack("<HHIH", 22, bits, (1 << ch) - 1, tag)
        f += bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    declared = len(data) if size is None else size
    body = (b"WAVE" + first + chunk(b"fmt ", f) + chunk(b"MD5 ", b"\0" * 16) + b"data"
            + struct.pack("<I", declared) + data + after)
    return riff + struct.pack("<I", len(body)) + body


def ds64(data_size):
    return chunk(b"ds64", struct.pack("<QQQI", 0, data_size, 0, 0))


def floats(n, fmt="<%df", nan_at=None):
    vals = [((k // 5) % 7 - 3) / 4.0 for k in range(n)]
    if nan_at is not None:
        vals[nan_at] = float("nan")
    return struct.pack(fmt % n, *vals)


# Filters off (bit 1 of the smart threshold): the frame loop; odd: Declick.
FRAME_SEEDS = {
    "s24-extensible": (0, 2, lambda: wav_any(bytes(random.randrange(256) for _ in range(600)),
                                             ext=True)),
    "s24-declick": (0, 3, lambda: wav_any(bytes(random.randrange(256) for _ in range(6000)))),
    "u8-mono": (0, 3, lambda: wav_any(bytes(random.randrange(256) for _ in range(301)), ch=1,
                                      bits=8, rate=8000, after=chunk(b"LIST", b"INFO"))),
    "f32-rf64": (0, 3, lambda: wav_any(floats(400), tag=3, bits=32, riff=b"RF64",
                                       first=ds64(1600), size=0xFFFFFFFF)),
    "f64-nan": (0, 2, lambda: wav_any(floats(100, "<%dd", 37), tag=3, bits=64, ch=1)),
    "ds64-too-long": (0, 2, lambda: wav_any(floats(50), tag=3, bits=32, riff=b"BW64",
                                            first=ds64(1 << 40), size=0xFFFFFFFF)),
    "s32-six-extensible": (0, 3, lambda: wav_any(bytes(random.randrange(256) for _ in range(2400)),
                                                 ch=6, bits=32, ext=True)),
    "adpcm": (0, 2, lambda: wav_any(b"\x11" * 256, tag=0x11, bits=4)),
}

SEEDS = {
    "plain": (500, 300, lambda: wav(samples(400))),
    "list-chunk": (15000, 10000,
                   lambda: wav(samples(300), before=chunk(b"LIST", b"INFOISFT\x05\0\0\0sox\0\0\0"))),
    "odd-chunk-padded": (200, 100, lambda: wav(samples(100), before=chunk(b"junk", b"abc", True))),
    "odd-chunk-unpadded": (-1, 0, lambda: wav(samples(100), before=chunk(b"junk", b"abc"))),
    "fmt-40-upper-id": (100, 65535, lambda: wav(samples(200), fmt=40, did=b"DATA")),
    "trailing-chunk": (0, 500, lambda: wav(samples(200), after=chunk(b"LIST", b"x" * 33))),
    "mono": (10, 10, lambda: wav(samples(100), ch=1)),
    "no-data": (10, 10, lambda: wav(samples(50), did=b"daty")),
    "two-blocks": (3000, 2000, lambda: wav(samples(30001))),
    "odd-body-then-tags": (-1, 300, lambda: wav(samples(100) + b"\x07",
                                                after=b"\0" + chunk(b"id3 ", b"ID3" * 5, True))),
    "bext-first": (15000, 10000, lambda: wav(samples(300), first=chunk(b"bext", b"b" * 602),
                                             after=chunk(b"cue ", b"c" * 28))),
    "rf64-ds64-first": (100, 100, lambda: wav(samples(300), first=chunk(b"ds64", b"\0" * 28),
                                              riff=b"RF64", size=0xFFFFFFFF)),
}

INI_SEEDS = {
    "defaults": b"\x05" + b"15000\n",
    "full": b"\x01/home/user/clean\n[Setup]\r\nT1Enabled=1\r\nT2Enabled=0\r\nTrashold1=15000\r\n"
            b"Trashold2=10000\r\n[Target]\r\nDrive=/\r\nDirectory=/home/user\r\n[Source]\r\n"
            b"Directory=/home/user/rec\r\n",
    "other-case-and-foreign": b"\x06-3\n; kept\n[setup]\ntrashold2 = 0x10\n[Other]\nKey=Value\n",
    "quoted-spaces": b"\x02  two spaces \n[Source]\nDirectory=\" x \"\n",
    "no-trailing-newline": b"\x00/\n[Target]\nDrive=c",
    "bom-and-garbage": b"\x03\xff\xfe\n\xef\xbb\xbf[Setup]\nT1Enabled\n=\n[\n]]\n\x00\x01\x02",
    "empty-quotes": b"\x02\n[Source]\nDirectory=\"\"\n[Declick]\nEnabled=0\nStrength=''\n",
    "line-break-refused": b"\x01/a\rb\n[Target]\nDirectory=/home/user\n",
}


def write(folder, files):
    os.makedirs(os.path.join(CORPUS, folder), exist_ok=True)
    for name, body in files.items():
        with open(os.path.join(CORPUS, folder, name + ".bin"), "wb") as f:
            f.write(body)


if __name__ == "__main__":
    write("wav", {name: struct.pack("<ii", level, smart) + make()
                  for name, (level, smart, make) in {**SEEDS, **FRAME_SEEDS}.items()})
    write("ini", INI_SEEDS)
