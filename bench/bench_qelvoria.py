"""Qelvoria's hot methods: time per call of the C++ method, of the same
method in the plain-Python classes (tests/qelvoria_reference.py), and of the
bare built-in operation the method wraps, measured side by side in one run.

    PYTHONPATH=<folder with the built modules> python bench/bench_qelvoria.py
"""
import os
import sys
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import Qelvoria  # noqa: E402
import qelvoria_reference as ref  # noqa: E402

NUMBER = 100_000
REPEAT = 15


def setup_array(module):
    a = module.DynamicArray(list(range(100)))
    return {"a": a, "l": a.items}


def setup_tlist(module):
    t = module.TList()
    for i in range(100):
        t.Add(i)
    return {"a": t, "l": t.items}


def setup_strings(module):
    s = module.TStringList()
    for i in range(100):
        s.Add(str(i), i)
    return {"a": s, "l": s.items, "o": s._objects}


# (label, setup, statement on our/Python object, statement on the bare list,
#  statement that undoes growth so every call sees the same size)
CASES = [
    ("DynamicArray.Add", setup_array, "a.Add(1)", "l.append(1)", "del l[100:]"),
    ("DynamicArray.Insert", setup_array, "a.Insert(-1, 1)", "l.insert(-1, 1)", "del l[100:]"),
    ("DynamicArray.__getitem__", setup_array, "a[7]", "l[7]", None),
    ("DynamicArray.__setitem__", setup_array, "a[7] = 1", "l[7] = 1", None),
    ("DynamicArray.__len__", setup_array, "len(a)", "len(l)", None),
    ("DynamicArray.Length", setup_array, "a.Length()", "len(l)", None),
    ("DynamicArray.IndexOf", setup_array, "a.IndexOf(5)", "l.index(5)", None),
    ("DynamicArray.Contains", setup_array, "a.Contains(5)", "5 in l", None),
    ("TStringList.Add", setup_strings, "a.Add('x', 1)", "l.append('x'); o.append(1)", "del l[100:]; del o[100:]"),
    ("TStringList.IndexOf", setup_strings, "a.IndexOf('5')", "l.index('5')", None),
    ("TStringList.Objects", setup_strings, "a.Objects(5)", "o[5]", None),
    ("TList.Add", setup_tlist, "a.Add(1)", "l.append(1)", "del l[100:]"),
    ("TList.Count", setup_tlist, "a.Count()", "len(l)", None),
]


def timer(stmt, ns, reset):
    """A function timing one batch of `stmt`; the objects are bound as locals
    of timeit's loop function, so the loop adds no global-dictionary lookups
    of its own to each call."""
    setup = "; ".join(f"{name} = __ns[{name!r}]" for name in ns if not name.startswith("__"))
    t = timeit.Timer(stmt, setup=setup, globals={"__ns": ns})

    def once():
        if reset:
            exec(reset, ns)
        return t.timeit(NUMBER) / NUMBER * 1e9
    return once


def main():
    # The three subjects of a line are timed in turn, round after round, and
    # each keeps its best round: a slow patch of the machine then hits all
    # three alike instead of one of them.
    print(f"{'method':28} {'C++ ns':>8} {'Python ns':>10} {'bare ns':>8} {'C++/Py':>7} {'C++/bare':>9}")
    for label, setup, stmt, bare, reset in CASES:
        timers = [timer(stmt, setup(Qelvoria), reset), timer(stmt, setup(ref), reset),
                  timer(bare, setup(Qelvoria), reset)]
        best = [float("inf")] * 3
        for _ in range(REPEAT):
            for i, run in enumerate(timers):
                best[i] = min(best[i], run())
        ours, py, base = best
        print(f"{label:28} {ours:8.1f} {py:10.1f} {base:8.1f} {ours / py:7.2f} {ours / base:9.2f}")


if __name__ == "__main__":
    main()
