"""Wendrith.AnsiString against the same class written in plain Python.

Run: PYTHONPATH=<build lib> python bench/bench_wendrith.py
Prints ns per call (best of several timeit repeats) and the ratio
C++ / Python for each method; the target is a ratio of at most 0.6.
"""
import builtins
import os
import sys
import timeit

import Wendrith


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from test_wendrith import Reference as AnsiString  # noqa: E402  the same class in plain Python


TEXT = "test--測試1234 一段較長的中文內容 with some ASCII"
C_BYTE = Wendrith.AnsiString(TEXT)
C_UNI = Wendrith.AnsiString(TEXT, "unicode")
P_BYTE = AnsiString(TEXT)
P_UNI = AnsiString(TEXT, "unicode")

CASES = [
    ("SubString byte", "s.SubString(7, 6)"),
    ("SubString unicode", "s.SubString(7, 6, 'unicode')"),
    ("SubString byte on UTF-8", "u.SubString(7, 6, 'byte')"),
    ("Length byte", "s.Length()"),
    ("Length unicode", "s.Length('unicode')"),
    ("Pos", "s.Pos('1234')"),
    ("__add__ str", "s + 'abc'"),
    ("__add__ AnsiString", "s + u"),
    ("__getitem__", "s[6]"),
    ("construction byte", "A(TEXT)"),
    ("construction unicode", "A(TEXT, 'unicode')"),
    ("strlen byte", "A.strlen(TEXT)"),
    ("strlen unicode", "A.strlen(TEXT, 'unicode')"),
]


def measure(stmt, cpp, py, number, rounds=15):
    """Best ns/call of each side; the two sides alternate within each round
    so that a busy machine slows both alike."""
    c_timer = timeit.Timer(stmt, globals=cpp)
    p_timer = timeit.Timer(stmt, globals=py)
    c_best = p_best = float("inf")
    for _ in range(rounds):
        c_best = min(c_best, c_timer.timeit(number))
        p_best = min(p_best, p_timer.timeit(number))
    return c_best / number * 1e9, p_best / number * 1e9


def main():
    number = 20000 if len(sys.argv) < 2 else int(sys.argv[1])
    cpp = {"s": C_BYTE, "u": C_UNI, "A": Wendrith.AnsiString, "TEXT": TEXT}
    py = {"s": P_BYTE, "u": P_UNI, "A": AnsiString, "TEXT": TEXT}
    print(f"{'operation':<26}{'C++ ns':>10}{'Python ns':>12}{'ratio':>8}")
    worst = 0.0
    for label, stmt in CASES:
        c, p = measure(stmt, cpp, py, number)
        worst = max(worst, c / p)
        print(f"{label:<26}{c:>10.1f}{p:>12.1f}{c / p:>8.2f}")
    print(f"worst ratio {worst:.2f} (target at most 0.60)")


if __name__ == "__main__":
    main()
