"""Wendrith.AnsiString's hot methods: time per call of the C++ method (an
earlier build and the current one), of the same method in the plain-Python
class (`Reference` in tests/test_wendrith.py) compiled by Cython 3 and as it
is, and of the bare codec and bytes operations the method makes, measured
side by side in one run (see harness.py).

    scripts/bench [--before REV] wendrith
    PYTHONPATH=<lib folder> [BENCH_BEFORE=<lib folder>] python bench/bench_wendrith.py
"""
import harness

NUMBER = 20_000
ROUNDS = 15
TEXT = "test--測試1234 一段較長的中文內容 with some ASCII"


def objects(ns):
    A = ns.AnsiString
    return {"s": A(TEXT), "u": A(TEXT, "unicode"), "A": A, "TEXT": TEXT}


def raw():
    return {"d": TEXT.encode("big5", "replace"), "du": TEXT.encode("utf-8"), "TEXT": TEXT}


# The bare statements do the codec and bytes work of the method: a result is
# a new instance, so its text is encoded again.
CASES = [
    ("SubString byte", "s.SubString(7, 6)", "d[6:12].decode('big5', 'replace').encode('big5', 'replace')"),
    ("SubString unicode", "s.SubString(7, 6, 'unicode')",
     "d.decode('big5', 'replace')[6:12].encode('big5', 'replace')"),
    ("SubString byte on UTF-8", "u.SubString(7, 6, 'byte')", "du[6:12].decode('utf-8', 'replace').encode('utf-8')"),
    ("Length byte", "s.Length()", "len(d)"),
    ("Length unicode", "s.Length('unicode')", "len(d.decode('big5', 'replace'))"),
    ("Pos", "s.Pos('1234')", "d.decode('big5', 'replace').find('1234')"),
    ("__add__ str", "s + 'abc'", "(d.decode('big5', 'replace') + 'abc').encode('big5', 'replace')"),
    ("__add__ AnsiString", "s + u",
     "(d.decode('big5', 'replace') + du.decode('utf-8')).encode('big5', 'replace')"),
    ("__getitem__", "s[6]", "d[6]"),
    ("construction byte", "A(TEXT)", "TEXT.encode('big5', 'replace')"),
    ("construction unicode", "A(TEXT, 'unicode')", "TEXT.encode('utf-8')"),
    ("strlen byte", "A.strlen(TEXT)", "len(TEXT.encode('big5', 'replace'))"),
    ("strlen unicode", "A.strlen(TEXT, 'unicode')", "len(TEXT)"),
]
LINES = [harness.Line(label, stmt, objects, bare, raw) for label, stmt, bare in CASES]


def main():
    args = harness.options()
    subjects = harness.load("Wendrith", harness.Reference({"AnsiString": "Reference"}, module="test_wendrith"), args)
    results = harness.run("Wendrith.AnsiString", LINES, subjects, args, NUMBER, ROUNDS)
    harness.worst_python_ratio(results)


if __name__ == "__main__":
    main()
