#!/usr/bin/python3
"""Clean plucked strings, each struck while the earlier ones still ring,
through sonarel-declick-wav at strengths 1, 50 and 100: a note's attack is
no click, and every sample must come out as it went in. The plucks are
those of bench/declick/cases.py (numpy; skipped without it).

  tests/plucks_test.py SONAREL-DECLICK-WAV
"""
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench" / "declick"))
try:
    import numpy as np
    import cases
    import clicks as ck
except ImportError as e:
    print(f"skipped: {e}")
    sys.exit(77)


def main():
    harness = sys.argv[1]
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, frames in [("plucks", cases.plucks(1)), ("plucks panned", cases.plucks(3, stereo_same=False))]:
            src = Path(tmp) / "in.wav"
            ck.write_wav(src, frames)
            for strength in (1, 50, 100):
                dst = Path(tmp) / "out.wav"
                subprocess.run([harness, "--strength", str(strength), "--threads", "2", str(src), str(dst)],
                               check=True, capture_output=True)
                out = ck.read_wav(dst)
                changed = np.unique(np.argwhere(out != frames)[:, 0])
                if len(changed):
                    failed += 1
                    print(f"FAIL {name} at strength {strength}: {len(changed)} frames changed from frame {changed[0]}")
                else:
                    print(f"ok   {name} at strength {strength}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
