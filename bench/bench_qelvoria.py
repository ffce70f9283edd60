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

NUMBER = 200_000
REPEAT = 7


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


def per_call(stmt, ns, reset):
    # The objects are bound as locals of timeit's loop function, so the loop
    # adds no global-dictionary lookups of its own to each call.
    setup = "; ".join(f"{name} = __ns[{name!r}]" for name in ns if not name.startswith("__"))
    env = {"__ns": ns}
    best = float("inf")
    for _ in range(REPEAT):
        if reset:
            exec(reset, ns)
        t = timeit.timeit(stmt, setup=setup, number=NUMBER, globals=env)
        best = min(best, t)
    if reset:
        exec(reset, ns)
    return best / NUMBER * 1e9


def main():
    print(f"{'method':28} {'C++ ns':>8} {'Python ns':>10} {'bare ns':>8} {'C++/Py':>7} {'C++/bare':>9}")
    for label, setup, stmt, bare, reset in CASES:
        ours = per_call(stmt, setup(Qelvoria), reset)
        py = per_call(stmt, setup(ref), reset)
        base = per_call(bare, setup(Qelvoria), reset)
        print(f"{label:28} {ours:8.1f} {py:10.1f} {base:8.1f} {ours / py:7.2f} {ours / base:9.2f}")


if __name__ == "__main__":
    main()
