"""Pellucor benchmark: each TStream member against the same member of a plain
Python class and against the bare io.BytesIO call it wraps.

Run: PYTHONPATH=<build lib> python bench/bench_pellucor.py
Prints ns per call (best of several repeats) and the ratios C++/Python and
C++/bare.
"""
import io
import os
import sys
import timeit

import Pellucor


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from test_pellucor import TStream as PyStream  # noqa: E402  the same class in plain Python


NUMBER = 100_000
REPEAT = 25
CHUNK = b"01234567"
CONTENT = CHUNK * (NUMBER + 16)

# (name, setup for `s` of the stream class, statement on the class, bare setup, bare statement)
CASES = [
    ("Write", "", "s.Write(data, 8)", "", "b.write(data[:8])"),
    ("WriteBuffer", "", "s.WriteBuffer(data)", "", "b.write(data)"),
    ("Read (bytearray)", "s.WriteBuffer(content); s.Position = 0", "s.Read(buf, 8)",
     "b.write(content); b.seek(0)", "d = b.read(8); buf[:len(d)] = d"),
    ("ReadBuffer", "s.WriteBuffer(content); s.Position = 0", "s.ReadBuffer(8)",
     "b.write(content); b.seek(0)", "b.read(8)"),
    ("Seek", "s.WriteBuffer(data)", "s.Seek(3)", "b.write(data)", "b.seek(3)"),
    ("Position get", "s.WriteBuffer(data)", "s.Position", "b.write(data)", "b.tell()"),
    ("Position set", "s.WriteBuffer(data)", "s.Position = 3", "b.write(data)", "b.seek(3, io.SEEK_SET)"),
    ("Size", "s.WriteBuffer(data)", "s.Size",
     "b.write(data)", "c = b.tell(); b.seek(0, io.SEEK_END); n = b.tell(); b.seek(c, io.SEEK_SET)"),
]


def measure(stmt, setup, env):
    return timeit.Timer(stmt, setup, globals=env).timeit(NUMBER) / NUMBER * 1e9


def main():
    env = {"io": io, "data": CHUNK, "content": CONTENT, "buf": bytearray(8),
           "TStream": Pellucor.TStream, "PyStream": PyStream}
    rows = []
    for name, setup, stmt, bare_setup, bare_stmt in CASES:
        # The three variants take turns in every round, so that a busy
        # machine slows them alike; the best round of each counts.
        variants = [(stmt, "s = TStream(); " + (setup or "pass")),
                    (stmt, "s = PyStream(); " + (setup or "pass")),
                    (bare_stmt, "b = io.BytesIO(); " + (bare_setup or "pass"))]
        best = [float("inf")] * 3
        for _ in range(REPEAT):
            for i, (code, prep) in enumerate(variants):
                best[i] = min(best[i], measure(code, prep, env))
        rows.append((name, *best))
    print(f"{'operation':<18}{'C++ ns':>9}{'Python ns':>11}{'bare ns':>9}{'C++/Py':>8}{'C++/bare':>10}")
    worst = 0.0
    for name, ours, py, bare in rows:
        worst = max(worst, ours / py)
        print(f"{name:<18}{ours:9.1f}{py:11.1f}{bare:9.1f}{ours / py:8.2f}{ours / bare:10.2f}")
    print(f"worst C++/Python ratio: {worst:.2f} (target: at most 0.60)")


if __name__ == "__main__":
    main()
