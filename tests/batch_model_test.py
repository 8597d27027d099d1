#!/usr/bin/env python3
"""sonarel-batch against a plain model of the repair, on WAV files written
by other programs (sox, ffmpeg), byte for byte.

The model is written straight from the definition of the filters and the
block loop, one sample step at a time, with nothing shared with the C++
code: the buffers, holds and stale slots carry from block to block and file
to file, so several files are repaired in one run. The samples are the data
chunk's declared body when it fits; what follows is copied as it is. Files
with chunks before the format chunk are found by the standard RIFF walk.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

BLOCK_BYTES = 60000
SLOTS = 60002
SKIP = 77  # ctest's skip code for this test


class Model:
    def __init__(self):
        self.current = bytearray(SLOTS * 2)
        self.next = bytearray(SLOTS * 2)
        self.hold_a = 0
        self.hold_b = 0

    # -- filters over a list of signed slots -------------------------------
    def level(self, s, byte_count, t):
        def step(i, hold):
            if abs(s[i] - hold) > t:
                s[i] = hold
            return s[i]

        i, j = 0, 2
        while 2 * i < byte_count:
            self.hold_a = step(i, self.hold_a)
            self.hold_b = step(j, self.hold_b)
            i += 1
            j += 1

    @staticmethod
    def smart(s, byte_count, t):
        def nb(i, off):
            return 0 if off < 0 and i + off < 0 else s[i + off]

        def step(i):
            v = s[i]
            fb, b, a, fa = nb(i, -4), nb(i, -2), nb(i, 2), nb(i, 4)
            total = 4 * b + 4 * a - fb - fa
            pred = abs(total) // 6 * (1 if total >= 0 else -1)
            p = (pred + 32768) % 65536 - 32768
            if abs(p - v) > t and abs(v - b) > t and abs(v - a) > t:
                s[i] = p

        i, k = 0, 2
        while 2 * i < byte_count:
            step(i)
            step(k)
            i += 1
            k += 1

    def filter_current(self, n, level_t, smart_t):
        s = list(struct.unpack("<%dh" % SLOTS, self.current))
        if smart_t is not None:
            self.smart(s, n, smart_t)
        if level_t is not None:
            self.level(s, n, level_t)
        self.current[:] = struct.pack("<%dh" % SLOTS, *s)

    # -- one file ----------------------------------------------------------
    @staticmethod
    def data_start(data):
        fmt_size = struct.unpack_from("<i", data, 16)[0]
        for pad in (False, True):
            off = fmt_size + 20
            while 0 <= off and len(data) - off >= 8:
                ident = data[off:off + 4].split(b"\0")[0].upper()
                if ident == b"DATA":
                    return off + 8
                size = struct.unpack_from("<i", data, off + 4)[0]
                nxt = off + 8 + size + (1 if pad and size & 1 else 0)
                if nxt <= off:
                    break
                off = nxt
        return None

    @staticmethod
    def standard_data_start(data):
        if data[:4] not in (b"RIFF", b"RF64", b"BW64") or data[8:12] != b"WAVE":
            return None
        off, format_seen = 12, False
        while len(data) - off >= 8:
            ident = data[off:off + 4]
            size = struct.unpack_from("<I", data, off + 4)[0]
            if not format_seen and ident == b"fmt ":
                if size < 16 or len(data) - off - 8 < 16:
                    return None
                channels = struct.unpack_from("<H", data, off + 10)[0]
                bits = struct.unpack_from("<H", data, off + 22)[0]
                if (channels, bits) != (2, 16):
                    return None
                format_seen = True
            elif format_seen and ident.split(b"\0")[0].upper() == b"DATA":
                return off + 8
            off += 8 + size + (size & 1)
        return None

    def process(self, data, level_t, smart_t):
        start = None
        if len(data) >= 36 and struct.unpack_from("<H", data, 22)[0] == 2 \
                and struct.unpack_from("<H", data, 34)[0] == 16:
            start = self.data_start(data)
        if start is None:
            start = self.standard_data_start(data)
        if start is None:
            return None
        declared = struct.unpack_from("<I", data, start - 4)[0]
        end = start + declared if declared and start + declared <= len(data) else len(data)
        # The blocks see the file as if it ended with the samples.
        return self.process_samples(data[:end], start, level_t, smart_t) + data[end:]

    def process_samples(self, data, start, level_t, smart_t):
        out = bytearray()
        pos = 0
        while pos < start:
            piece = data[pos:min(start, pos + SLOTS * 2)]
            self.current[:len(piece)] = piece
            out += piece
            pos += len(piece)
        block = data[pos:pos + BLOCK_BYTES]
        pos += len(block)
        self.current[:len(block)] = block
        n = len(block)
        while True:
            ahead = data[pos:pos + BLOCK_BYTES]
            pos += len(ahead)
            self.next[:len(ahead)] = ahead
            self.filter_current(n, level_t, smart_t)
            out += self.current[:n]
            self.current[:len(ahead)] = self.next[:len(ahead)]
            if not ahead:
                return bytes(out)
            n = len(ahead)


def chunks(data):
    """The chunks of a plain RIFF file from offset 12, each with its pad byte."""
    out, off = [], 12
    while len(data) - off >= 8:
        size = struct.unpack_from("<I", data, off + 4)[0]
        out.append(data[off:off + 8 + size + (size & 1)])
        off += 8 + size + (size & 1)
    return out


def chunk(ident, body):
    return ident + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def broadcast_wave(path, out):
    """A field recorder's layout from another program's file: bext before
    the format chunk, tags and cue points after the samples."""
    with open(path, "rb") as f:
        data = f.read()
    body = b"".join([chunk(b"bext", bytes(range(256)) * 2 + b"Sonarel test" * 7 + b"!")]
                    + chunks(data)
                    + [chunk(b"LIST", b"INFOINAM" + struct.pack("<I", 5) + b"take\0"),
                       chunk(b"cue ", struct.pack("<I", 1) + bytes(range(24))),
                       chunk(b"id3 ", b"ID3" + bytes(range(7, 40)))])
    with open(out, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body) + 4) + b"WAVE" + body)
    return out


def make_sources(tmp):
    """Sources written by other programs: sox's plain header, ffmpeg's
    LIST chunk, its JUNK or ds64 chunk before the format chunk (RF64) and its
    peak chunk after the samples; tones with steps, noise and a few sharp
    transients."""
    made = []
    if shutil.which("sox"):
        specs = [
            ("sox-tones.wav", ["synth", "1.6", "sine", "440", "square", "3", "vol", "0.7"]),
            ("sox-noise.wav", ["synth", "1.2", "whitenoise", "vol", "0.3"]),
            ("sox-pluck.wav", ["synth", "0.9", "pluck", "220", "pluck", "330"]),
        ]
        for name, effect in specs:
            path = os.path.join(tmp, name)
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path] + effect,
                           check=True, capture_output=True)
            made.append(path)
        made.append(broadcast_wave(made[-1], os.path.join(tmp, "sox-bwf.wav")))
    if shutil.which("ffmpeg"):
        for name, options in [("ffmpeg-mix.wav", []), ("ffmpeg-junk.wav", ["-rf64", "auto"]),
                              ("ffmpeg-rf64.wav", ["-rf64", "always"]),
                              ("ffmpeg-peak.wav", ["-write_peak", "on"])]:
            path = os.path.join(tmp, name)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=1000:duration=1.1:sample_rate=48000", "-f", "lavfi",
                            "-i", "anoisesrc=d=1.1:c=pink:r=48000:a=0.4", "-filter_complex",
                            "[0][1]amerge=inputs=2", "-c:a", "pcm_s16le"] + options + [path],
                           check=True, capture_output=True)
            made.append(path)
    return made


def main():
    batch = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="sonarel-model-") as tmp:
        sources = make_sources(tmp)
        if not sources:
            print("neither sox nor ffmpeg is installed")
            return SKIP
        failures = 0
        for level_t, smart_t in [(15000, 10000), (300, 200), (None, 50), (-1, None), (0, 0),
                                 (None, None)]:
            out = os.path.join(tmp, "out")
            os.makedirs(out, exist_ok=True)
            args = [batch, "-q", "-o", out]
            if level_t is not None:
                args.append("--level=%d" % level_t)
            if smart_t is not None:
                args.append("--smart=%d" % smart_t)
            subprocess.run(args + sources, check=True)
            model = Model()  # one run of the command: state carries across its files
            for src in sources:
                with open(src, "rb") as f:
                    want = model.process(f.read(), level_t, smart_t)
                base, ext = os.path.splitext(os.path.basename(src))
                with open(os.path.join(out, base + "I" + ext), "rb") as f:
                    got = f.read()
                ok = got == want
                failures += not ok
                print("%s level=%s smart=%s: %s" % (os.path.basename(src), level_t, smart_t,
                                                    "same" if ok else "DIFFERENT"))
            shutil.rmtree(out)
        print("%d passed, %d failed" % (6 * len(sources) - failures, failures))
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
