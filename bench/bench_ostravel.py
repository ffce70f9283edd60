"""Ostravel's TIniFile: time per call of the C++ method (an earlier build and
the current one), of the same method in the plain-Python class (`RefIniFile`
in tests/test_ostravel.py) compiled by Cython 3 and as it is, and of the bare
ConfigParser calls the method makes, measured side by side in one run (see
harness.py).  WriteString includes its save to disk.

    scripts/bench [--before REV] ostravel
    PYTHONPATH=<lib folder> [BENCH_BEFORE=<lib folder>] python bench/bench_ostravel.py
"""
import configparser
import os
import tempfile

import harness

NUMBER = 20_000
ROUNDS = 30
CONTENT = "[User]\nName = 張三\nAge = 42\nFlag = Yes\n" + "".join(f"Key{i} = {i}\n" for i in range(20))
FOLDER = tempfile.TemporaryDirectory(prefix="bench_ostravel_")


def ini_file(tag):
    """A fresh copy of the sample file, one per subject."""
    path = os.path.join(FOLDER.name, f"{tag}.ini")
    with open(path, "w", encoding="big5") as f:
        f.write(CONTENT)
    return path


def objects(ns):
    return {"a": ns.TIniFile(ini_file(id(ns)))}


def parser():
    path = ini_file("bare")
    c = configparser.ConfigParser()
    c.optionxform = str
    c.read(path, encoding="big5")
    return {"c": c, "path": path}


# (label, statement on the instance `a`, the bare parser calls on `c`, calls per round)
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
LINES = [harness.Line(label, stmt, objects, bare, parser, number) for label, stmt, bare, number in CASES]


def main():
    args = harness.options()
    subjects = harness.load("Ostravel", harness.Reference({"TIniFile": "RefIniFile"}, module="test_ostravel"), args)
    with FOLDER:
        harness.run("Ostravel.TIniFile", LINES, subjects, args, NUMBER, ROUNDS)


if __name__ == "__main__":
    main()
