"""Qelvoria's hot methods: time per call of the C++ method (an earlier build
and the current one), of the same method in the plain-Python classes
(tests/qelvoria_reference.py) compiled by Cython 3 and as they are, and of
the bare built-in operation the method wraps, measured side by side in one
run (see harness.py).

    scripts/bench [--before REV] qelvoria
    PYTHONPATH=<lib folder> [BENCH_BEFORE=<lib folder>] python bench/bench_qelvoria.py
"""
import harness

NUMBER = 100_000
ROUNDS = 15


def setup_array(ns):
    a = ns.DynamicArray(list(range(100)))
    return {"a": a, "l": a.items}


def setup_tlist(ns):
    t = ns.TList()
    for i in range(100):
        t.Add(i)
    return {"a": t, "l": t.items}


def setup_strings(ns):
    s = ns.TStringList()
    for i in range(100):
        s.Add(str(i), i)
    return {"a": s, "l": s.items, "o": s._objects}


# Each batch starts from fresh objects of 100 elements, so a growing method
# sees about the same size in every subject.
LINES = [
    harness.Line("DynamicArray.Add", "a.Add(1)", setup_array, "l.append(1)"),
    harness.Line("DynamicArray.Insert", "a.Insert(-1, 1)", setup_array, "l.insert(-1, 1)"),
    harness.Line("DynamicArray.__getitem__", "a[7]", setup_array, "l[7]"),
    harness.Line("DynamicArray.__setitem__", "a[7] = 1", setup_array, "l[7] = 1"),
    harness.Line("DynamicArray.__len__", "len(a)", setup_array, "len(l)"),
    harness.Line("DynamicArray.Length", "a.Length()", setup_array, "len(l)"),
    harness.Line("DynamicArray.IndexOf", "a.IndexOf(5)", setup_array, "l.index(5)"),
    harness.Line("DynamicArray.Contains", "a.Contains(5)", setup_array, "5 in l"),
    harness.Line("TStringList.Add", "a.Add('x', 1)", setup_strings, "l.append('x'); o.append(1)"),
    harness.Line("TStringList.IndexOf", "a.IndexOf('5')", setup_strings, "l.index('5')"),
    harness.Line("TStringList.Objects", "a.Objects(5)", setup_strings, "o[5]"),
    harness.Line("TList.Add", "a.Add(1)", setup_tlist, "l.append(1)"),
    harness.Line("TList.Count", "a.Count()", setup_tlist, "len(l)"),
]


def main():
    args = harness.options()
    subjects = harness.load("Qelvoria", harness.Reference(
        ["TStringList", "TList", "DynamicArray"], module="qelvoria_reference"), args)
    harness.run("Qelvoria", LINES, subjects, args, NUMBER, ROUNDS)


if __name__ == "__main__":
    main()
