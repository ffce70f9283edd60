"""Ostravel's TIniFile: time per call of the C++ method, of the same method in
a plain-Python class (below), and of the bare ConfigParser calls the method
makes, measured side by side in one run.  "overhead" is the C++ method's time
over the bare parser calls.  WriteString includes its save to disk.

    PYTHONPATH=<folder with the built modules> python bench/bench_ostravel.py [LABEL...]

With labels, only the cases of those labels run.
"""
import configparser
import os
import sys
import tempfile
import timeit

import Ostravel

NUMBER = 20_000
ROUNDS = 30


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from test_ostravel import RefIniFile as PyIniFile  # noqa: E402  the same class in plain Python


CONTENT = "[User]\nName = 張三\nAge = 42\nFlag = Yes\n" + "".join(f"Key{i} = {i}\n" for i in range(20))

# (label, statement on our/Python object `a`, the bare parser calls on `c`, calls per run)
CASES = [
    ("ReadString", "a.ReadString('User', 'Name')",
     "c.has_section('User') and c.has_option('User', 'Name') and c.get('User', 'Name')", NUMBER),
    ("ReadString (absent)", "a.ReadString('User', 'Nope', 'd')",
     "c.has_section('User') and c.has_option('User', 'Nope')", NUMBER),
    ("ReadInteger", "a.ReadInteger('User', 'Age')",
     "str(0); c.has_section('User') and c.has_option('User', 'Age') and int(c.get('User', 'Age'))", NUMBER),
    ("ReadBool", "a.ReadBool('User', 'Flag')",
     "str(False); c.has_section('User') and c.has_option('User', 'Flag') "
     "and c.get('User', 'Flag').lower() in ('1', 'true', 'yes')", NUMBER),
    ("ValueExists", "a.ValueExists('User', 'Age')", "c.has_section('User') and c.has_option('User', 'Age')", NUMBER),
    ("ValueExists (absent)", "a.ValueExists('Nope', 'Age')", "c.has_section('Nope')", NUMBER),
    ("WriteString + save", "a.WriteString('User', 'Name', '李四')",
     "c.has_section('User'); c.set('User', 'Name', '李四')\n"
     "with open(path, 'w', encoding='big5') as f: c.write(f)", 200),
]


def best_times(stmts, number):
    """Least ns per call of each (statement, namespace), measured in
    interleaved rounds so that a busy moment hits all of them alike."""
    timers = [timeit.Timer(stmt, globals=ns) for stmt, ns in stmts]
    best = [float("inf")] * len(timers)
    for _ in range(ROUNDS):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number) / number * 1e9)
    return best


def main():
    with tempfile.TemporaryDirectory() as tmp:
        objects = {}
        for name, cls in (("cpp", Ostravel.TIniFile), ("py", PyIniFile), ("bare", PyIniFile)):
            path = os.path.join(tmp, name + ".ini")
            with open(path, "w", encoding="big5") as f:
                f.write(CONTENT)
            objects[name] = (cls(path), path)
        header = f"{'method':22} {'C++ ns':>9} {'Python ns':>10} {'bare ns':>9} {'C++/Py':>7} {'overhead ns':>12}"
        print(header)
        print("-" * len(header))
        bare_obj, bare_path = objects["bare"]
        for label, stmt, bare, number in CASES:
            if sys.argv[1:] and label not in sys.argv[1:]:
                continue
            cpp, py, raw = best_times([
                (stmt, {"a": objects["cpp"][0]}),
                (stmt, {"a": objects["py"][0]}),
                (bare, {"c": bare_obj.config, "path": bare_path}),
            ], number)
            print(f"{label:22} {cpp:9.0f} {py:10.0f} {raw:9.0f} {cpp / py:7.2f} {cpp - raw:12.0f}")


if __name__ == "__main__":
    main()
