#!/usr/bin/python3
"""sonarel-batch's records of a run, on files with clicks at known places:
the JSON report against the field table in the README, every injected click
and every changed sample inside a reported repair, the label track, the
removed samples exactly source minus target, and a dry run that writes no
target.

  report_test.py SONAREL_BATCH README
"""
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import wave

BATCH, README = sys.argv[1], sys.argv[2]
RATE = 44100


def music(frames, seed):
    out = []
    for i in range(frames):
        t = i / RATE
        l = 6000 * math.sin(2 * math.pi * (220 + seed) * t) + 2500 * math.sin(2 * math.pi * 331 * t)
        r = 5000 * math.sin(2 * math.pi * (330 + seed) * t) + 2000 * math.sin(2 * math.pi * 497 * t)
        out.append([l, r])
    return out


def write_wav(path, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<hh", int(round(l)), int(round(r))) for l, r in frames))


def read_wav16(path):
    with wave.open(path, "rb") as w:
        data = w.readframes(w.getnframes())
    return list(struct.unpack("<%dh" % (len(data) // 2), data))


def read_float_wav(path):
    with open(path, "rb") as f:
        b = f.read()
    assert b[:4] == b"RIFF" and b[8:12] == b"WAVE", path
    tag, channels, rate = struct.unpack("<HHI", b[20:28])
    bits = struct.unpack("<H", b[34:36])[0]
    assert (tag, bits) == (3, 32), (tag, bits)
    assert b[36:40] == b"data"
    size = struct.unpack("<I", b[40:44])[0]
    return channels, rate, list(struct.unpack("<%df" % (size // 4), b[44:44 + size]))


def check_types(doc, table):
    """Every field of doc has a row, and every row's field has its type."""
    kinds = {"string": str, "integer": int, "number": (int, float), "boolean": bool,
             "object": dict, "array": list, "null": type(None)}

    def allowed(text):
        return tuple(kinds[w] for w in re.findall(r"[a-z]+", text) if w in kinds)

    def walk(value, path):
        if path and path not in table:
            raise AssertionError("field %s is not in the README's table" % path)
        if path:
            want = allowed(table[path])
            ok = isinstance(value, want) and not (isinstance(value, bool) and bool not in want)
            assert ok, "%s is %r, the README says %s" % (path, value, table[path])
        if isinstance(value, dict):
            for k, v in value.items():
                walk(v, (path + "." if path else "") + k)
        elif isinstance(value, list):
            for v in value:
                if isinstance(v, dict):
                    for k, w in v.items():
                        walk(w, path + "[]." + k)

    walk(doc, "")


def main():
    with open(README) as f:
        rows = re.findall(r"^\| `([a-zA-Z.\[\]]+)` \| ([a-z ]+) \|", f.read(), re.M)
    table = dict(rows)
    assert "files[].repairs[].largest" in table, "the README's report table is missing"
    d = tempfile.mkdtemp()
    out = os.path.join(d, "out")
    os.mkdir(out)
    clicks = {"a": [4000, 15000, 30007], "b": [9000, 22222]}
    for name, places in clicks.items():
        frames = music(44100, len(name) * 7)
        for k, at in enumerate(places):
            for j in range(3):  # a decaying click, on the left channel or both
                frames[at + j][0] += 12000 * (0.5 ** j) * (1 if k % 2 else -1)
                if k % 2:
                    frames[at + j][1] -= 9000 * (0.5 ** j)
        write_wav(os.path.join(d, name + ".wav"), frames)
    sources = [os.path.join(d, n + ".wav") for n in clicks]
    report = os.path.join(out, "run.json")
    r = subprocess.run([BATCH, "--declick", "--report=" + report, "--labels", "--removed", "-o", out,
                        *sources, os.path.join(d, "missing.wav"), "--keep-going"],
                       capture_output=True, text=True)
    assert r.returncode == 2, (r.returncode, r.stderr)
    with open(report) as f:
        doc = json.load(f)
    check_types(doc, table)
    assert [f["outcome"] for f in doc["files"]] == ["repaired", "repaired", "failed"], doc["files"]
    assert doc["summary"]["failed"] == 1 and doc["summary"]["written"] == 2, doc["summary"]
    for entry, (name, places) in zip(doc["files"], clicks.items()):
        spans = [(x["first"], x["first"] + x["frames"], x["channels"]) for x in entry["repairs"]]
        for at in places:
            assert any(a <= at < b for a, b, _ in spans), (name, at, spans)
        src = read_wav16(entry["source"])
        dst = read_wav16(entry["target"])
        for i, (x, y) in enumerate(zip(src, dst)):
            if x != y:
                frame, c = divmod(i, 2)
                assert any(a <= frame < b and c in ch for a, b, ch in spans), (name, frame, c)
        channels, rate, removed = read_float_wav(entry["target"][:-4] + "-removed.wav")
        assert (channels, rate, len(removed)) == (2, RATE, len(src))
        for x, y, z in zip(src, dst, removed):
            assert z == (x - y) / 32768.0, (x, y, z)
        with open(entry["target"][:-4] + ".txt") as f:
            labels = [line.rstrip("\n").split("\t") for line in f]
        assert len(labels) == len(spans), (labels, spans)
        for (start, end, label), (a, b, _) in zip(labels, spans):
            assert abs(float(start) - a / RATE) < 1e-6 and abs(float(end) - b / RATE) < 1e-6
            assert re.fullmatch(r"click \d+ samples? (L|R|L\+R)", label), label

    # A dry run: the same records, no target.
    dry = os.path.join(d, "dry")
    os.mkdir(dry)
    r = subprocess.run([BATCH, "--declick", "--dry-run", "--report=-", "--removed", "-o", dry,
                        *sources], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    doc2 = json.loads(r.stdout)
    assert [f["outcome"] for f in doc2["files"]] == ["analysed", "analysed"]
    assert [f["repairs"] for f in doc2["files"]] == [f["repairs"] for f in doc["files"][:2]]
    assert "(dry run, not written)" in r.stderr, r.stderr
    assert "2 files: 2 analysed, 0 skipped, 0 rejected, 0 failed\n" in r.stderr, r.stderr
    assert sorted(os.listdir(dry)) == ["aI-removed.wav", "bI-removed.wav"], os.listdir(dry)
    print("report, labels, removed and dry run: ok")


main()
