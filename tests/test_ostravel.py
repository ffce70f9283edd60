"""Ostravel: the module surface, TIniFile's metadata and behaviour, each
compared with the same class written in plain Python below (`RefIniFile`),
and the save that never loses the file's earlier content."""
import builtins
import configparser
import contextlib
import errno
import fcntl
import importlib
import inspect
import io
import json
import os
import random
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types

import pytest

from exit_recorder import ExitRecorder

import Ostravel


class RefIniFile:
    def __init__(self, FileName: str, Encoding: str = "byte"):
        """
        Encoding:
            "byte"    -> Big5 編碼
            "unicode" -> UTF-8 編碼
        """
        self.FileName = FileName
        self.Encoding = Encoding.lower()
        self.config = configparser.ConfigParser()
        self.config.optionxform = str
        self._encoding_name = "big5" if self.Encoding == "byte" else "utf-8"
        if os.path.exists(self.FileName):
            self.config.read(self.FileName, encoding=self._encoding_name)

    def ReadString(self, Section: str, Ident: str, Default: str = "") -> str:
        if self.config.has_section(Section) and self.config.has_option(Section, Ident):
            return self.config.get(Section, Ident)
        return Default

    def ReadInteger(self, Section: str, Ident: str, Default: int = 0) -> int:
        try:
            return int(self.ReadString(Section, Ident, str(Default)))
        except ValueError:
            return Default

    def ReadFloat(self, Section: str, Ident: str, Default: float = 0.0) -> float:
        try:
            return float(self.ReadString(Section, Ident, str(Default)))
        except ValueError:
            return Default

    def ReadBool(self, Section: str, Ident: str, Default: bool = False) -> bool:
        return self.ReadString(Section, Ident, str(Default)).lower() in ("1", "true", "yes")

    def WriteString(self, Section: str, Ident: str, Value: str):
        if not self.config.has_section(Section):
            self.config.add_section(Section)
        self.config.set(Section, Ident, Value)
        self._save()

    def WriteInteger(self, Section: str, Ident: str, Value: int):
        self.WriteString(Section, Ident, str(Value))

    def WriteFloat(self, Section: str, Ident: str, Value: float):
        self.WriteString(Section, Ident, str(Value))

    def WriteBool(self, Section: str, Ident: str, Value: bool):
        self.WriteString(Section, Ident, str(int(Value)))

    def DeleteKey(self, Section: str, Ident: str):
        if self.config.has_section(Section):
            self.config.remove_option(Section, Ident)
            self._save()

    def EraseSection(self, Section: str):
        if self.config.has_section(Section):
            self.config.remove_section(Section)
            self._save()

    def ValueExists(self, Section: str, Ident: str) -> bool:
        return self.config.has_section(Section) and self.config.has_option(Section, Ident)

    def _save(self):
        with open(self.FileName, "w", encoding=self._encoding_name) as f:
            self.config.write(f)

    def Close(self):
        self.config = None


FUNCTIONS = [k for k, v in vars(RefIniFile).items() if inspect.isfunction(v)]

SAMPLE = """[User]
Name = 張三
name = lower
Age = 42
Ratio = 4.5
Word = abc
Flag1 = 1
FlagT = TRUE
FlagY = Yes
FlagOn = on
Flag2 = 2
Empty =

[DEFAULT]
Shared = 7
"""


def outcome(fn, *args):
    """What a call gives: ("ok", value, type) or ("raise", type, text)."""
    try:
        value = fn(*args)
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        return ("raise", type(e), str(e))
    return ("ok", value, type(value))


def seeded(tmp_path, encoding="byte", content=SAMPLE):
    """One of ours and one reference instance, each over its own copy of `content`."""
    codec = "big5" if encoding.lower() == "byte" else "utf-8"
    pair = []
    for name, cls in (("ours.ini", Ostravel.TIniFile), ("ref.ini", RefIniFile)):
        path = tmp_path / name
        if content is not None:
            path.write_bytes(content.encode(codec))
        pair.append(cls(str(path), encoding))
    return pair


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir() if p.name.startswith("."))


# ---------------------------------------------------------------- surface

def test_module_surface():
    assert [k for k in vars(Ostravel) if not k.startswith("__")] == ["os", "configparser", "TIniFile"]
    assert Ostravel.os is os and Ostravel.configparser is configparser
    assert Ostravel.__doc__ is None and "__all__" not in vars(Ostravel)
    ns = {}
    exec("from Ostravel import *", ns)
    assert {k for k in ns if k != "__builtins__"} == {"os", "configparser", "TIniFile"}


def test_class_shape():
    cls = Ostravel.TIniFile
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == "Ostravel" and cls.__qualname__ == cls.__name__ == "TIniFile"
    assert cls.__doc__ is None
    assert list(vars(cls)) == list(vars(RefIniFile))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_metadata(name):
    ours, ref = vars(Ostravel.TIniFile)[name], vars(RefIniFile)[name]
    assert ours.__name__ == name and ours.__qualname__ == "TIniFile." + name
    assert ours.__module__ == "Ostravel"
    for attr in ("__doc__", "__defaults__", "__kwdefaults__"):
        assert getattr(ours, attr) == getattr(ref, attr), attr
    assert list(ours.__annotations__.items()) == list(ref.__annotations__.items())
    assert str(inspect.signature(ours)) == str(inspect.signature(ref))


def test_reload_gives_new_class_and_failed_load_leaves_no_module(monkeypatch):
    old = Ostravel.TIniFile
    monkeypatch.delitem(sys.modules, "Ostravel")
    fresh = importlib.import_module("Ostravel")
    assert fresh.TIniFile is not old and fresh.TIniFile.__qualname__ == "TIniFile"
    monkeypatch.delitem(sys.modules, "Ostravel")
    monkeypatch.setitem(sys.modules, "configparser", None)
    with pytest.raises(ImportError):
        importlib.import_module("Ostravel")
    assert "Ostravel" not in sys.modules


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("word", [None, "byte", "BYTE", "Byte", "unicode", "Unicode", "utf8", "", "big5"])
def test_encoding_word(tmp_path, word):
    args = () if word is None else (word,)
    ours = Ostravel.TIniFile(str(tmp_path / "a.ini"), *args)
    ref = RefIniFile(str(tmp_path / "a.ini"), *args)
    assert list(vars(ours)) == ["FileName", "Encoding", "config", "_encoding_name"]
    assert (ours.FileName, ours.Encoding, ours._encoding_name) == (ref.FileName, ref.Encoding, ref._encoding_name)
    assert type(ours.config) is configparser.ConfigParser and ours.config.optionxform is str


def test_missing_file_reads_nothing_and_makes_nothing(tmp_path):
    ini = Ostravel.TIniFile(str(tmp_path / "none.ini"))
    assert ini.ValueExists("User", "Name") is False
    assert ini.config.sections() == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("encoding, raw", [
    ("byte", b"[S]\nk = \xff\xff\n"),  # not Big5
    ("unicode", b"[S]\nk = \xff\n"),  # not UTF-8
    ("unicode", b"k = no section\n"),  # refused by the parser
    ("unicode", b"[S]\nk = 1\nk = 2\n"),
])
def test_unreadable_file_fails_construction_like_the_reference(tmp_path, encoding, raw):
    path = tmp_path / "bad.ini"
    path.write_bytes(raw)
    ours = outcome(Ostravel.TIniFile, str(path), encoding)
    assert ours[0] == "raise" and ours == outcome(RefIniFile, str(path), encoding)


# ---------------------------------------------------------------- reading

READS = [
    (method, section, ident, default)
    for method, idents, defaults in [
        ("ReadString", ["Name", "name", "NAME", "Missing", "Shared", "Empty"], ["", None, 5]),
        ("ReadInteger", ["Age", "Ratio", "Word", "Missing", "Shared"], [0, 7, 2.5, True, "x"]),
        ("ReadFloat", ["Age", "Ratio", "Word", "Missing"], [0.0, 3, "1e3", "nan?"]),
        ("ReadBool", ["Flag1", "FlagT", "FlagY", "FlagOn", "Flag2", "Empty", "Missing"],
         [False, True, 1, 0, "yes", None]),
    ]
    for section in ["User", "Nope", "DEFAULT", ""]
    for ident in idents
    for default in defaults
]


@pytest.mark.parametrize("encoding", ["byte", "unicode"])
def test_typed_readers_match_the_reference(tmp_path, encoding):
    ours, ref = seeded(tmp_path, encoding)
    for method, section, ident, default in READS:
        got = outcome(getattr(ours, method), section, ident, default)
        want = outcome(getattr(ref, method), section, ident, default)
        assert got == want, (method, section, ident, default)
        if got[0] == "ok" and got[1] is default:  # Default itself, not a copy
            assert getattr(ours, method)(section, ident, default) is default


def test_reader_defaults_apply(tmp_path):
    ours, ref = seeded(tmp_path)
    for method in ["ReadString", "ReadInteger", "ReadFloat", "ReadBool"]:
        assert outcome(getattr(ours, method), "Nope", "x") == outcome(getattr(ref, method), "Nope", "x")


@pytest.mark.parametrize("section, ident", [
    ("User", "Name"), ("User", "name"), ("User", "Shared"), ("User", "Missing"), ("Nope", "Name"),
    ("DEFAULT", "Shared"), ("", "Shared"), ("", "Name"), (None, "Shared"), ("User", 5),
])
def test_value_exists_matches_the_reference(tmp_path, section, ident):
    ours, ref = seeded(tmp_path)
    assert outcome(ours.ValueExists, section, ident) == outcome(ref.ValueExists, section, ident)


@pytest.mark.parametrize("section", [[], {}])
def test_unhashable_section_raises_like_the_reference(tmp_path, section):
    ours, ref = seeded(tmp_path)
    for method in ["ReadString", "ValueExists"]:
        got = outcome(getattr(ours, method), section, "k")
        assert got[0] == "raise" and got == outcome(getattr(ref, method), section, "k")


# ---------------------------------------------------------------- writing

WRITES = [
    ("WriteString", "Sec", "Name", "value"),
    ("WriteString", "Sec", "name", "其他"),
    ("WriteInteger", "Sec", "Count", 42),
    ("WriteInteger", "Sec", "AsBool", True),
    ("WriteFloat", "Sec", "Pi", 3.25),
    ("WriteFloat", "Sec", "Int", 3),
    ("WriteBool", "Sec", "Yes", True),
    ("WriteBool", "Sec", "No", False),
    ("WriteBool", "Sec", "Two", 2),
    ("WriteBool", "Sec", "Text", "1"),
    ("WriteBool", "Sec", "Bad", "abc"),
    ("WriteString", "Sec", "NotText", 5),
    ("WriteString", "DEFAULT", "k", "v"),
    ("WriteString", "", "k", "v"),
    ("WriteString", 5, "k", "v"),
    ("DeleteKey", "Sec", "Name"),
    ("DeleteKey", "Sec", "Absent"),
    ("DeleteKey", "Nope", "Absent"),
    ("EraseSection", "Nope"),
    ("EraseSection", "User"),
]


@pytest.mark.parametrize("encoding", ["byte", "unicode"])
@pytest.mark.parametrize("content", [SAMPLE, None], ids=["existing", "new"])
def test_writers_match_the_reference_in_model_and_file(tmp_path, encoding, content):
    ours, ref = seeded(tmp_path, encoding, content)
    ours_path, ref_path = tmp_path / "ours.ini", tmp_path / "ref.ini"
    for call in WRITES:
        method, args = call[0], call[1:]
        assert outcome(getattr(ours, method), *args) == outcome(getattr(ref, method), *args), call
        assert ours_path.exists() == ref_path.exists(), call
        if ref_path.exists():
            assert ours_path.read_bytes() == ref_path.read_bytes(), call
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("encoding", ["byte", "unicode"])
def test_round_trip_keeps_text_and_key_case(tmp_path, encoding):
    path = str(tmp_path / "rt.ini")
    ini = Ostravel.TIniFile(path, encoding)
    ini.WriteString("User", "Name", "繁體中文")
    ini.WriteString("User", "name", "lower")
    ini.WriteInteger("Nums", "Int", -12)
    ini.WriteFloat("Nums", "Float", 0.1)
    ini.WriteBool("Nums", "Bool", True)
    raw = (tmp_path / "rt.ini").read_bytes()
    assert "繁體中文".encode("big5" if encoding == "byte" else "utf-8") in raw
    again = Ostravel.TIniFile(path, encoding)
    assert again.ReadString("User", "Name") == "繁體中文" and again.ReadString("User", "name") == "lower"
    assert again.ValueExists("User", "NAME") is False
    assert (again.ReadInteger("Nums", "Int"), again.ReadFloat("Nums", "Float"), again.ReadBool("Nums", "Bool")) \
        == (-12, 0.1, True)


def test_first_write_creates_the_file(tmp_path):
    path = tmp_path / "new.ini"
    Ostravel.TIniFile(str(path), "unicode").WriteString("S", "K", "V")
    parser = configparser.ConfigParser()
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    assert {s: dict(parser[s]) for s in parser.sections()} == {"S": {"K": "V"}}


def test_removers_on_absent_section_leave_the_file_alone(tmp_path):
    path = tmp_path / "a.ini"
    path.write_text("[S]\nk = v\n")
    ini = Ostravel.TIniFile(str(path))
    path.write_text("changed elsewhere")
    ini.DeleteKey("Nope", "k")
    ini.EraseSection("Nope")
    assert path.read_text() == "changed elsewhere"
    ini.DeleteKey("S", "absent")  # existing section: rewritten even without the key
    assert path.read_text() == "[S]\nk = v\n\n"


def test_new_file_name_saves_there_and_leaves_the_old_file(tmp_path):
    old, new = tmp_path / "old.ini", tmp_path / "new.ini"
    ini = Ostravel.TIniFile(str(old))
    ini.WriteString("S", "a", "1")
    before = old.read_bytes()
    ini.FileName = str(new)
    ini.WriteString("S", "b", "2")
    assert old.read_bytes() == before
    assert new.read_bytes() == b"[S]\na = 1\nb = 2\n\n"


def test_encoding_name_is_read_at_every_save(tmp_path):
    path = tmp_path / "a.ini"
    ini = Ostravel.TIniFile(str(path))
    ini.WriteString("S", "k", "中")
    assert path.read_bytes() == "[S]\nk = 中\n\n".encode("big5")
    ini.Encoding = "unicode"  # no effect after construction
    ini.WriteString("S", "k", "文")
    assert path.read_bytes() == "[S]\nk = 文\n\n".encode("big5")
    ini._encoding_name = "utf-8"
    ini.WriteString("S", "k", "字")
    assert path.read_bytes() == "[S]\nk = 字\n\n".encode("utf-8")


@pytest.mark.parametrize("path_type", [str, os.fsencode, lambda p: __import__("pathlib").Path(p)])
def test_file_name_may_be_any_path_type(tmp_path, path_type):
    target = tmp_path / "p.ini"
    ini = Ostravel.TIniFile(path_type(str(target)), "unicode")
    ini.WriteString("S", "k", "v")
    assert target.read_text() == "[S]\nk = v\n\n" and leftovers(tmp_path) == []
    assert Ostravel.TIniFile(path_type(str(target)), "unicode").ReadString("S", "k") == "v"


# ---------------------------------------------------------------- Close

CALLS_AFTER_CLOSE = [
    ("ReadString", "S", "k"), ("ReadInteger", "S", "k"), ("ReadFloat", "S", "k"), ("ReadBool", "S", "k"),
    ("WriteString", "S", "k", "v"), ("WriteInteger", "S", "k", 1), ("WriteFloat", "S", "k", 1.0),
    ("WriteBool", "S", "k", True), ("DeleteKey", "S", "k"), ("EraseSection", "S"),
    ("ValueExists", "S", "k"), ("_save",),
]


@pytest.mark.parametrize("call", CALLS_AFTER_CLOSE, ids=[c[0] for c in CALLS_AFTER_CLOSE])
def test_close_then_any_use_raises_attribute_error(tmp_path, call):
    ours, ref = seeded(tmp_path, content="[S]\nk = 5\n")
    before = (tmp_path / "ours.ini").read_bytes()
    for ini in (ours, ref):
        assert ini.Close() is None
        ini.Close()  # again
    got = outcome(getattr(ours, call[0]), *call[1:])
    assert got[0] == "raise" and got[1] is AttributeError
    assert got == outcome(getattr(ref, call[0]), *call[1:])
    assert ours.config is None
    # the save step fails before the file is touched
    assert (tmp_path / "ours.ini").read_bytes() == before and leftovers(tmp_path) == []


# ---------------------------------------------------------------- dispatch through the instance

def recording(base):
    class Recording(base):
        def ReadString(self, *args):
            self.log.append(("ReadString",) + args)
            return super().ReadString(*args)

        def WriteString(self, *args):
            self.log.append(("WriteString",) + args)
            return super().WriteString(*args)

        def _save(self):
            self.log.append(("_save",))
            return super()._save()

    return Recording


PARSER_CALLS = ["read", "has_section", "has_option", "get", "add_section", "set", "remove_option",
                "remove_section", "write"]


_ConfigParser = configparser.ConfigParser


class RecordingParser(_ConfigParser):
    """Logs every parser operation TIniFile calls."""


for _name in PARSER_CALLS:
    def _make(name):
        def method(self, *args, **kwargs):
            self.calls.append((name, args, kwargs))
            return getattr(_ConfigParser, name)(self, *args, **kwargs)
        return method
    setattr(RecordingParser, _name, _make(_name))
RecordingParser.calls = None


SCRIPT = [
    ("ReadString", "User", "Age"), ("ReadString", "User", "age", None), ("ReadInteger", "User", "Age", 3),
    ("ReadInteger", "Nope", "x", "bad"), ("ReadFloat", "User", "Ratio"), ("ReadBool", "User", "FlagT"),
    ("ValueExists", "User", "Name"), ("ValueExists", "Nope", "Name"), ("WriteString", "New", "k", "v"),
    ("WriteInteger", "New", "i", 1), ("WriteFloat", "User", "f", 2.5), ("WriteBool", "User", "b", 0),
    ("DeleteKey", "User", "Age"), ("DeleteKey", "Nope", "Age"), ("EraseSection", "New"),
    ("EraseSection", "Nope"),
]


def test_methods_reach_overrides_and_parser_calls_match(tmp_path, monkeypatch):
    stand_in = types.SimpleNamespace(ConfigParser=RecordingParser)
    monkeypatch.setattr(Ostravel, "configparser", stand_in)
    monkeypatch.setitem(globals(), "configparser", stand_in)
    logs = []
    for cls in (recording(Ostravel.TIniFile), recording(RefIniFile)):
        RecordingParser.calls = []
        path = tmp_path / cls.__mro__[1].__name__
        path.write_text(SAMPLE)
        ini = cls.__new__(cls)
        ini.log = []
        ini.__init__(str(path), "unicode")
        for method, *args in SCRIPT:
            ini.log.append(outcome(getattr(ini, method), *args))
        # file names and file objects differ: compare those calls by their shape
        calls = [(n, a if n not in ("read", "write") else tuple(type(x) for x in a[1:]), k)
                 for n, a, k in RecordingParser.calls]
        logs.append((ini.log, calls))
    assert logs[0] == logs[1]
    assert logs[0][1][0] == ("read", (), {"encoding": "utf-8"})
    assert ("write", (), {}) in logs[0][1]


def test_construction_fetches_each_method_before_its_arguments(tmp_path, monkeypatch):
    (tmp_path / "a.ini").write_text("[S]\nk = v\n")
    log = []

    class Logged:
        def __init__(self, name, target):
            self._name, self._target = name, target

        def __getattr__(self, attr):
            log.append(self._name + "." + attr)
            return getattr(self._target, attr)

    class Parser(configparser.ConfigParser):
        def __getattribute__(self, attr):
            if attr == "read":
                log.append("config.read")
            return super().__getattribute__(attr)

    stand_in = types.SimpleNamespace(path=Logged("path", os.path))
    monkeypatch.setattr(Ostravel, "os", stand_in)
    monkeypatch.setitem(globals(), "os", stand_in)
    monkeypatch.setattr(Ostravel, "configparser", types.SimpleNamespace(ConfigParser=Parser))
    monkeypatch.setitem(globals(), "configparser", types.SimpleNamespace(ConfigParser=Parser))
    logs = []
    for base in (Ostravel.TIniFile, RefIniFile):
        class Sub(base):
            @property
            def FileName(self):
                log.append("FileName")
                return self.__dict__["FileName"]

            @FileName.setter
            def FileName(self, value):
                self.__dict__["FileName"] = value
        log.clear()
        ini = Sub(str(tmp_path / "a.ini"), "unicode")
        assert ini.ReadString("S", "k") == "v"
        logs.append(list(log))
    assert logs[0] == logs[1] == ["path.exists", "FileName", "config.read", "FileName"]


def test_instance_level_parser_methods_are_called(tmp_path):
    ours, ref = seeded(tmp_path)
    for ini in (ours, ref):
        ini.config.has_section = lambda s: s == "Fake"
        ini.config.has_option = lambda s, o: o == "yes"
    for args in [("Fake", "yes"), ("Fake", "no"), ("User", "Name")]:
        assert outcome(ours.ValueExists, *args) == outcome(ref.ValueExists, *args)
    assert ours.ReadString("User", "Name", "d") == "d"


def test_reader_errors_other_than_value_error_pass_through(tmp_path):
    class Odd(Ostravel.TIniFile):
        def ReadString(self, Section, Ident, Default=""):
            if Ident == "type":
                raise TypeError("from ReadString")
            if Ident == "value":
                raise ValueError("from ReadString")
            return None

    ini = Odd(str(tmp_path / "x.ini"))
    with pytest.raises(TypeError, match="from ReadString"):
        ini.ReadInteger("S", "type", 1)
    assert ini.ReadFloat("S", "value", "sentinel") == "sentinel"
    with pytest.raises(TypeError):  # int(None)
        ini.ReadInteger("S", "none")
    with pytest.raises(AttributeError):  # None.lower()
        ini.ReadBool("S", "none")


def test_patched_parser_class_is_called_after_load(tmp_path, monkeypatch):
    ours, ref = seeded(tmp_path)
    assert ours.ValueExists("User", "Age") is True  # the stock class first
    seen = []
    for name in ("has_section", "has_option"):
        stock = getattr(configparser.RawConfigParser, name)

        def patched(self, *args, _stock=stock, _name=name):
            seen.append((_name,) + args)
            return _stock(self, *args) and args[-1] != "Age"
        monkeypatch.setattr(configparser.RawConfigParser, name, patched)
    for method in ("ValueExists", "ReadString"):
        for args in [("User", "Age"), ("User", "Name"), ("Nope", "Age")]:
            results = []
            for ini in (ours, ref):
                seen.clear()
                results.append((outcome(getattr(ini, method), *args), list(seen)))
            assert results[0] == results[1] and results[0][1]
    monkeypatch.undo()
    assert ours.ValueExists("User", "Age") is True


def test_parser_membership_methods_are_really_called(tmp_path, monkeypatch):
    """A stock method given new code, and a profiler, see every call."""
    ours, ref = seeded(tmp_path)

    def never(self, section, option):
        return False
    monkeypatch.setattr(configparser.RawConfigParser.has_option, "__code__", never.__code__)
    for args in [("User", "Age"), ("Nope", "Age")]:
        for method in ("ValueExists", "ReadString"):
            assert outcome(getattr(ours, method), *args) == outcome(getattr(ref, method), *args)
    monkeypatch.undo()
    profiles = []
    for ini in (ours, ref):
        seen = []
        sys.setprofile(lambda frame, event, arg: event == "call" and seen.append(frame.f_code.co_name))
        try:
            ini.ValueExists("User", "Age")
            ini.ReadString("User", "Age")
        finally:
            sys.setprofile(None)
        profiles.append([name for name in seen if name in ("has_section", "has_option", "get")])
    assert profiles[0] == profiles[1] and profiles[0]


# ---------------------------------------------------------------- saving safely

def test_failed_save_keeps_the_earlier_file_and_leaves_no_temporary(tmp_path):
    path = tmp_path / "a.ini"
    ini = Ostravel.TIniFile(str(path))
    ini.WriteString("S", "k", "中文")
    before = path.read_bytes()
    ref = RefIniFile(str(tmp_path / "ref.ini"))
    expected = outcome(ref.WriteString, "S", "k", "😀")
    assert outcome(ini.WriteString, "S", "k", "😀") == expected and expected[1] is UnicodeEncodeError
    assert path.read_bytes() == before and leftovers(tmp_path) == []
    assert ini.ReadString("S", "k") == "😀"  # the model keeps the change
    ini._encoding_name = "utf-8"
    ini._save()
    assert path.read_text("utf-8") == "[S]\nk = 😀\n\n"


@pytest.mark.parametrize("action", ["pass", "suppress", "raise"])
@pytest.mark.parametrize("content", [SAMPLE, None], ids=["existing", "new"])
def test_failed_write_is_the_exception_being_handled_while_exit_runs(tmp_path, monkeypatch, action, content):
    """A write failing inside the save's `with`: __exit__ sees it as sys.exc_info(), its true result
    suppresses it, and an exception it raises has the write's as __context__."""
    real_open = builtins.open
    results = []
    for ini in seeded(tmp_path, "byte", content):
        seen = []
        monkeypatch.setattr(builtins, "open", lambda *a, **k: ExitRecorder(real_open(*a, **k), seen, action))
        try:
            ini.WriteString("S", "k", "\U0001F600")  # not in Big5: the write fails
            raised = None
        except Exception as e:  # noqa: BLE001 - the comparison is the point
            raised = (type(e), e.args, type(e.__context__))
        finally:
            monkeypatch.setattr(builtins, "open", real_open)
        results.append((seen, raised, sys.exc_info()))
    assert results[0] == results[1]
    assert results[0][0][0][:3] == (UnicodeEncodeError, True, True)
    if action == "suppress":  # the save then completes, with what was written before the failure
        assert (tmp_path / "ours.ini").read_bytes() == (tmp_path / "ref.ini").read_bytes()


@pytest.mark.parametrize("stand_in", [None, types.SimpleNamespace(path=os.path)])
def test_save_does_not_depend_on_the_module_attribute_os(tmp_path, monkeypatch, stand_in):
    ours, ref = seeded(tmp_path, "unicode")
    monkeypatch.setattr(Ostravel, "os", stand_in)
    for ini in (ours, ref):
        assert outcome(ini.WriteString, "S", "k", "v") == ("ok", None, type(None))
    assert (tmp_path / "ours.ini").read_bytes() == (tmp_path / "ref.ini").read_bytes()
    assert leftovers(tmp_path) == []


def test_failed_first_save_creates_no_file(tmp_path):
    ini = Ostravel.TIniFile(str(tmp_path / "a.ini"))
    with pytest.raises(UnicodeEncodeError):
        ini.WriteString("S", "k", "😀")
    assert list(tmp_path.iterdir()) == []


def test_unknown_codec_fails_without_touching_the_file(tmp_path):
    path = tmp_path / "a.ini"
    path.write_text("[S]\nk = v\n")
    ini = Ostravel.TIniFile(str(path))
    ini._encoding_name = "no-such-codec"
    with pytest.raises(LookupError):
        ini.WriteString("S", "k", "w")
    assert path.read_text() == "[S]\nk = v\n" and leftovers(tmp_path) == []


def test_permission_bits_are_kept_and_new_files_follow_the_umask(tmp_path):
    kept, new = tmp_path / "kept.ini", tmp_path / "new.ini"
    kept.write_text("[S]\n")
    os.chmod(kept, 0o604)
    Ostravel.TIniFile(str(kept)).WriteString("S", "k", "v")
    assert stat.S_IMODE(os.stat(kept).st_mode) == 0o604
    umask = os.umask(0o027)
    try:
        Ostravel.TIniFile(str(new)).WriteString("S", "k", "v")
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(new).st_mode) == 0o640


def test_symbolic_link_stays_and_its_target_is_replaced(tmp_path):
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    target, link = real_dir / "a.ini", tmp_path / "link.ini"
    target.write_text("[S]\nk = old\n")
    link.symlink_to(target)
    ini = Ostravel.TIniFile(str(link), "unicode")
    ini.WriteString("S", "k", "new")
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_text() == "[S]\nk = new\n\n"
    assert leftovers(tmp_path) == [] and leftovers(real_dir) == []


def test_chain_of_relative_links_leads_to_the_file_replaced(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "links").mkdir()
    target = tmp_path / "real" / "a.ini"
    target.write_text("[S]\nk = old\n")
    os.symlink("../real/a.ini", tmp_path / "links" / "first")
    os.symlink("links/first", tmp_path / "second")
    ini = Ostravel.TIniFile(str(tmp_path / "second"), "unicode")
    ini.WriteString("S", "k", "new")
    assert os.readlink(tmp_path / "second") == "links/first" and (tmp_path / "links" / "first").is_symlink()
    assert target.read_text() == "[S]\nk = new\n\n" and leftovers(tmp_path / "real") == []


def test_dangling_link_creates_its_target(tmp_path):
    target, link = tmp_path / "a.ini", tmp_path / "link.ini"
    link.symlink_to(target)
    Ostravel.TIniFile(str(link), "unicode").WriteString("S", "k", "v")
    assert link.is_symlink() and target.read_text() == "[S]\nk = v\n\n"


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser may write any file")
def test_read_only_target_fails_with_permission_error_and_stays(tmp_path):
    path = tmp_path / "ro.ini"
    path.write_text("[S]\nk = v\n")
    os.chmod(path, 0o444)
    ours = outcome(Ostravel.TIniFile(str(path)).WriteString, "S", "k", "w")
    os.chmod(path, 0o444)
    ref = outcome(RefIniFile(str(path)).WriteString, "S", "k", "w")
    assert ours[:2] == ("raise", PermissionError) and ours == ref
    assert path.read_text() == "[S]\nk = v\n" and leftovers(tmp_path) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser may write any directory")
def test_writable_file_in_read_only_directory_is_still_saved(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    path = locked / "a.ini"
    path.write_text("[S]\n")
    os.chmod(locked, 0o555)
    try:
        Ostravel.TIniFile(str(path), "unicode").WriteString("S", "k", "v")
    finally:
        os.chmod(locked, 0o755)
    assert path.read_text() == "[S]\nk = v\n\n"


def test_missing_directory_fails_like_the_reference(tmp_path):
    path = str(tmp_path / "missing" / "a.ini")
    got = outcome(Ostravel.TIniFile(path).WriteString, "S", "k", "v")
    assert got[:2] == ("raise", FileNotFoundError) and got == outcome(RefIniFile(path).WriteString, "S", "k", "v")


def test_directory_target_fails_like_the_reference(tmp_path):
    (tmp_path / "dir.ini").mkdir()
    path = str(tmp_path / "dir.ini")
    got = outcome(Ostravel.TIniFile(path)._save)
    assert got[:2] == ("raise", IsADirectoryError) and got == outcome(RefIniFile(path)._save)


def test_pipe_target_is_written_directly(tmp_path):
    fifo = tmp_path / "pipe.ini"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()))
    reader.start()
    ini = Ostravel.TIniFile(str(tmp_path / "elsewhere.ini"), "unicode")
    ini.config.read_string("[S]\nk = v\n")
    ini.FileName = str(fifo)
    ini._save()
    reader.join(10)
    assert received == [b"[S]\nk = v\n\n"]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and leftovers(tmp_path) == []


@pytest.mark.parametrize("kind", ["pipe", "removed file"])
def test_descriptor_entry_under_proc_is_saved_where_the_plain_save_writes(tmp_path, kind):
    """/proc/self/fd/N (where /dev/stdout leads) is a link that the kernel
    follows to a pipe, or to a file that has lost its name, and that leads
    nowhere when read ("pipe:[...]", ".../gone.ini (deleted)")."""
    results = []
    for cls in (Ostravel.TIniFile, RefIniFile):
        if kind == "pipe":
            reader, writer = os.pipe()
        else:
            (tmp_path / "gone.ini").write_text("[S]\nk = " + "o" * 500 + "\n")
            reader = writer = os.open(tmp_path / "gone.ini", os.O_RDWR)
            os.unlink(tmp_path / "gone.ini")
        try:
            ini = cls(str(tmp_path / "elsewhere.ini"), "unicode")
            ini.config.read_string("[S]\nk = new\n")
            ini.FileName = "/proc/self/fd/%d" % writer
            got = outcome(ini._save)
            if kind == "pipe":
                os.set_blocking(reader, False)
                try:
                    text = os.read(reader, 1 << 16)
                except BlockingIOError:
                    text = None
            else:
                text = os.pread(reader, 1 << 16, 0)
        finally:
            os.close(reader)
            if writer != reader:
                os.close(writer)
        results.append((got, text, sorted(os.listdir(tmp_path))))
    assert results[0] == results[1] and results[0][0][0] == "ok" and results[0][2] == []


class LoggedWrite:
    """A config whose write is recorded and writes one section."""

    def __init__(self):
        self.calls = []

    def write(self, fp):
        self.calls.append(type(fp).__name__)
        fp.write("[S]\n")


@pytest.mark.parametrize("name", ["", b"", "folder/", "missing/", "file/", "folder/missing/", "a\0b",
                                  "\udc80\ud800.ini"], ids=repr)
def test_name_that_gives_no_file_to_replace_fails_like_the_reference(tmp_path, monkeypatch, name):
    """No last part, a NUL, a text the file system encoding refuses: the
    save fails where the plain one does, at its open, and never writes the
    model."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    (tmp_path / "file").write_text("x")
    results = []
    for cls in (Ostravel.TIniFile, RefIniFile):
        ini = cls.__new__(cls)
        ini.FileName, ini._encoding_name, ini.config = name, "utf-8", LoggedWrite()
        try:
            ini._save()
            raised = None
        except Exception as e:  # noqa: BLE001 - the comparison is the point
            raised = (type(e), e.args, getattr(e, "filename", None), getattr(e, "filename2", None))
        results.append((raised, ini.config.calls))
    assert results[0] == results[1] and results[0][0] is not None
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file", "folder"] and os.listdir("folder") == []


def long_path(tmp_path, length):
    """A path of exactly `length` characters under tmp_path, ending in a.ini;
    its folders exist."""
    folder, leaf = str(tmp_path), "a.ini"
    room = length - len(folder) - 1 - len(leaf)  # for "/ddd..." folders
    while room > 0:
        step = min(201, room)
        if room - step == 1:  # no folder fits in one character
            step -= 1
        folder = os.path.join(folder, "d" * (step - 1))
        room -= step
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, leaf)
    assert len(path) == length
    return path


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
def test_path_too_long_for_the_temporary_name_is_still_replaced(tmp_path, existing):
    """The target's path fits within the system's limit, a temporary path
    beside it (a few characters longer) would not: the temporary file is
    still made, by a name within its folder, and replaces the target."""
    limit = os.pathconf(str(tmp_path), "PC_PATH_MAX")
    path = long_path(tmp_path, limit - 5)
    content = "[S]\nk = old\n" if existing else ""
    if existing:
        with open(path, "w") as f:
            f.write(content)
        before = os.stat(path).st_ino
    Ostravel.TIniFile(path, "unicode").WriteString("S", "k", "new")
    with open(path, "rb") as f:
        assert f.read() == reference_text("new", content)
    assert os.listdir(os.path.dirname(path)) == ["a.ini"]
    if existing:
        assert os.stat(path).st_ino != before


@pytest.mark.parametrize("route", ["unnamed", "named"])
def test_temporary_name_already_taken_is_tried_again(tmp_path, faults, route):
    """Names of the temporary file come from os.urandom; the first three
    are taken (by links to a file elsewhere), which are left alone."""
    folder = tmp_path / "folder"
    folder.mkdir()
    path = folder / "a.ini"
    path.write_text("[S]\nk = old\n")
    victim = tmp_path / "victim"
    victim.write_text("untouched\n")
    randoms = ["%016x" % n for n in range(1, 6)]
    taken = [".a.ini.%s.tmp" % r for r in randoms[:3]]
    for name in taken:
        os.symlink(victim, folder / name)
    result = save_in_child(faults, path, "new", NO_UNNAMED_FILES if route == "named" else (), random=randoms)
    assert result["error"] is None
    assert path.read_bytes() == reference_text("new", "[S]\nk = old\n") and victim.read_text() == "untouched\n"
    assert leftovers(folder) == taken and all((folder / name).is_symlink() for name in taken)


@pytest.fixture
def small_tmpfs(tmp_path):
    """Mounts a tmpfs of its own with the given options; superuser only."""
    points = []

    def mount(options):
        if os.geteuid() != 0:
            pytest.skip("mounting a file system needs the superuser")
        point = tmp_path / ("mnt%d" % len(points))
        point.mkdir()
        if not shutil.which("mount") or subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(point)],
                                                       capture_output=True).returncode:
            pytest.skip("tmpfs cannot be mounted here")
        points.append(point)
        return point
    try:
        yield mount
    finally:
        for point in points:
            subprocess.run(["umount", str(point)], check=True)


def use_up(folder, make):
    """Calls make(n) until the file system says ENOSPC."""
    for n in range(1 << 20):
        try:
            make(n)
        except OSError as e:
            assert e.errno == errno.ENOSPC
            return
    raise AssertionError("the file system kept taking more")


def use_up_inodes(folder):
    use_up(folder, lambda n: open(folder / ("fill%d" % n), "w").close())


def use_up_space(folder):
    with open(folder / "filler", "wb", buffering=0) as f:
        use_up(folder, lambda n: f.write(b"x" * 4096))


def test_no_inode_left_for_the_temporary_file(small_tmpfs):
    """An existing file is written in place; a new one fails as the
    reference's save does, which cannot make it either."""
    folder = small_tmpfs("size=1m,nr_inodes=32")
    path = folder / "a.ini"
    path.write_text("[S]\nk = old\n")
    ini = Ostravel.TIniFile(str(path), "unicode")
    new_name = str(folder / "new.ini")
    use_up_inodes(folder)
    ini.WriteString("S", "k", "new")
    assert path.read_bytes() == reference_text("new", "[S]\nk = old\n") and leftovers(folder) == []
    ours, ref = Ostravel.TIniFile(new_name, "unicode"), RefIniFile(new_name, "unicode")
    got = outcome(ours.WriteString, "S", "k", "v")
    assert got[:2] == ("raise", OSError) and got == outcome(ref.WriteString, "S", "k", "v")
    assert not os.path.exists(new_name) and leftovers(folder) == []


def test_hard_linked_file_is_replaced_and_other_names_keep_the_earlier_text(tmp_path):
    path, other = tmp_path / "a.ini", tmp_path / "b.ini"
    path.write_text("[S]\nk = old\n")
    os.link(path, other)
    Ostravel.TIniFile(str(path), "unicode").WriteString("S", "k", "new")
    assert path.read_text() == "[S]\nk = new\n\n" and other.read_text() == "[S]\nk = old\n"
    assert os.stat(path).st_nlink == os.stat(other).st_nlink == 1 and leftovers(tmp_path) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file away needs the superuser")
def test_owner_and_group_are_kept(tmp_path):
    path = tmp_path / "a.ini"
    path.write_text("[S]\n")
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o664)
    Ostravel.TIniFile(str(path), "unicode").WriteString("S", "k", "v")
    info = os.stat(path)
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (65534, 65534, 0o664)
    assert path.read_text() == "[S]\nk = v\n\n"


# ---------------------------------------------------------------- extended attributes

# Tags of the system.posix_acl_* attributes' entries, and "no id".
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def acl(*entries):
    """An ACL as the kernel stores it in an extended attribute: (tag, permission bits, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


# Reading for user 65534 besides the owner.
READER_ACL = acl((ACL_USER_OBJ, 6, NO_ID), (ACL_USER, 4, 65534), (ACL_GROUP_OBJ, 0, NO_ID), (ACL_MASK, 4, NO_ID),
                 (ACL_OTHER, 0, NO_ID))


def attributes(path):
    return {name: os.getxattr(path, name) for name in sorted(os.listxattr(path))}


def set_attribute(path, name, value):
    try:
        os.setxattr(path, name, value)
    except OSError as e:
        pytest.skip("the file system refuses %s here: %s" % (name, e))


def test_extended_attributes_and_acl_are_kept(tmp_path):
    path = tmp_path / "a.ini"
    path.write_text("[S]\nk = old\n")
    os.chmod(path, 0o600)
    set_attribute(path, "user.note", b"kept")
    set_attribute(path, "system.posix_acl_access", READER_ACL)
    before, inode = attributes(path), os.stat(path).st_ino
    Ostravel.TIniFile(str(path), "unicode").WriteString("S", "k", "new")
    assert attributes(path) == before and "user.note" in before and "system.posix_acl_access" in before
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640  # the ACL's mask as group bits, as before
    assert os.stat(path).st_ino != inode and path.read_text() == "[S]\nk = new\n\n"


def test_folder_default_acl_adds_nothing_to_a_replaced_file_and_applies_to_a_new_one(tmp_path):
    """A file that has no ACL keeps none; a new file gets what the plain
    save's open() gives it."""
    folder = tmp_path / "folder"
    folder.mkdir()
    path = folder / "a.ini"
    path.write_text("[S]\nk = old\n")
    os.chmod(path, 0o600)
    set_attribute(folder, "system.posix_acl_default", READER_ACL)
    before = attributes(path)
    Ostravel.TIniFile(str(path), "unicode").WriteString("S", "k", "new")
    assert attributes(path) == before and stat.S_IMODE(os.stat(path).st_mode) == 0o600
    Ostravel.TIniFile(str(folder / "ours.ini"), "unicode").WriteString("S", "k", "v")
    RefIniFile(str(folder / "ref.ini"), "unicode").WriteString("S", "k", "v")
    ours, ref = folder / "ours.ini", folder / "ref.ini"
    assert attributes(ours) == attributes(ref) and "system.posix_acl_access" in attributes(ref)
    assert os.stat(ours).st_mode == os.stat(ref).st_mode


# ---------------------------------------------------------------- saves with system calls made to fail

@pytest.fixture(scope="session")
def faults(tmp_path_factory):
    """tests/syscall_faults.c built with the system's C compiler: runs a
    program with chosen system calls failing.  Skips where there is no
    compiler or no seccomp."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("faults")
    launcher = folder / "syscall_faults"
    built = subprocess.run([compiler, "-o", str(launcher), os.path.join(os.path.dirname(__file__), "syscall_faults.c")],
                           capture_output=True, text=True)
    if built.returncode:
        pytest.skip("the launcher does not build here: " + built.stderr[-500:])
    probe = subprocess.run([str(launcher), "fsync:%d" % errno.EIO, "--", sys.executable, "-c",
                            "import os, sys\ntry: os.fsync(0)\nexcept OSError as e: print(e.errno)"],
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    if probe.returncode == 99:
        pytest.skip("seccomp filters are not available here")
    assert (probe.returncode, probe.stdout.split()) == (0, [str(errno.EIO)]), probe.stderr  # the filter is in force
    return str(launcher)


# Rules for the launcher.  A temporary file is made with O_TMPFILE or O_EXCL,
# which no other open of a save uses; O_TMPFILE's own bit is tested alone
# (its value includes O_DIRECTORY).
UNNAMED_FLAG = os.O_TMPFILE & ~os.O_DIRECTORY
NO_UNNAMED_FILES = ["openat/2&%#x:%d" % (UNNAMED_FLAG, errno.EOPNOTSUPP)]


def refuse_temporary(code):
    return ["openat/2&%#x:%d" % (UNNAMED_FLAG | os.O_EXCL, code)]


def refuse_swap(code):
    return ["%s:%d" % (call, code) for call in ("rename", "renameat", "renameat2")]


# Loads the INI file named in the JSON argument, makes the change it names
# and prints the outcome as JSON; `random` stands in for os.urandom's
# results, `limit` sets RLIMIT_FSIZE first, `codec` replaces _encoding_name.
SAVE_CHILD = """
import json, os, resource, sys
import Ostravel
job = json.loads(sys.argv[1])
if "random" in job:
    randoms = iter(job["random"])
    os.urandom = lambda n: bytes.fromhex(next(randoms))
ini = Ostravel.TIniFile(job["path"], "unicode")
if "codec" in job:
    ini._encoding_name = job["codec"]
writes = []
write = ini.config.write
ini.config.write = lambda fp: (writes.append(1), write(fp))[-1]
if "limit" in job:
    resource.setrlimit(resource.RLIMIT_FSIZE, (job["limit"], job["limit"]))
try:
    ini.WriteString("S", "k", job["value"])
    result = {"error": None}
except Exception as e:
    result = {"error": type(e).__name__, "errno": getattr(e, "errno", None), "filename": getattr(e, "filename", None),
              "text": str(e)}
result["writes"] = len(writes)
print(json.dumps(result))
"""


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONDONTWRITEBYTECODE="1")


def save_in_child(launcher, path, value, rules=(), prefix=None, **job):
    """WriteString("S", "k", value) on `path` in a child process run by the
    fault launcher with `rules` (or under the command `prefix`); its outcome."""
    command = prefix if prefix is not None else [launcher, *rules, "--"]
    child = subprocess.run([*command, sys.executable, "-c", SAVE_CHILD, json.dumps(dict(job, path=str(path),
                                                                                         value=value))],
                           capture_output=True, text=True, timeout=120, env=child_env(), stdin=subprocess.DEVNULL)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


# What a save does where one system call is refused: "replaced" (a new file
# takes the name), "in place" (the same file rewritten), or the error number
# that reaches the caller, naming the INI file, with the file as it was.  In
# the rules, {new} is the new text's length.
IN_PLACE = refuse_temporary(errno.EACCES)
FAULTS = {
    "no unnamed files": (NO_UNNAMED_FILES, "replaced"),
    "folder refuses (EACCES)": (IN_PLACE, "in place"),
    "folder refuses (EPERM)": (refuse_temporary(errno.EPERM), "in place"),
    "read-only folder": (refuse_temporary(errno.EROFS), "in place"),
    **{"temporary file (%s)" % errno.errorcode[code]: (refuse_temporary(code), code)
       for code in (errno.ENOSPC, errno.EDQUOT, errno.EMFILE, errno.ENFILE, errno.ENOMEM, errno.EIO)},
    **{"owner (%s)" % errno.errorcode[code]: (["fchown:%d" % code], "in place")
       for code in (errno.EPERM, errno.EINVAL, errno.EOPNOTSUPP)},
    "owner (EIO)": (["fchown:%d" % errno.EIO], errno.EIO),
    "attribute unreadable": (["fgetxattr:%d" % errno.EACCES], "in place"),
    "attribute refused": (["fsetxattr:%d" % errno.EOPNOTSUPP], "in place"),
    "attribute, disk full": (["fsetxattr:%d" % errno.ENOSPC], errno.ENOSPC),
    "mode refused": (["fchmod:%d" % errno.EPERM], "in place"),
    "flush fails": (["fsync:%d" % errno.EIO], errno.EIO),
    "naming fails": (["linkat:%d" % errno.EIO], errno.EIO),
    **{"swap refused (%s)" % errno.errorcode[code]: (refuse_swap(code), "in place")
       for code in (errno.EBUSY, errno.EXDEV, errno.EPERM)},
    "swap fails": (refuse_swap(errno.EIO), errno.EIO),
    "in place, no lock": (IN_PLACE + ["fcntl/1=%d:%d" % (fcntl.F_OFD_SETLKW, errno.EINVAL)], "in place"),
    "in place, no reservation": (IN_PLACE + ["fallocate:%d" % errno.EOPNOTSUPP], "in place"),
    # failing after the first byte changed: the earlier text is written back
    "in place, write fails": (IN_PLACE + ["pwrite64/2={new}:%d" % errno.ENOSPC], errno.ENOSPC),
    "in place, cut fails": (IN_PLACE + ["ftruncate/1={new}:%d" % errno.EIO], {"shrinks": errno.EIO,
                                                                             "grows": "in place"}),
    "in place, flush fails": (IN_PLACE + ["fsync:%d" % errno.EIO], errno.EIO),
}


@pytest.mark.parametrize("old_value", ["o" * 5000, "o"], ids=["shrinks", "grows"])
@pytest.mark.parametrize("fault", FAULTS)
def test_save_with_a_system_call_refused(tmp_path, faults, fault, old_value):
    rules, expected = FAULTS[fault]
    if isinstance(expected, dict):
        expected = expected["shrinks" if len(old_value) > 1 else "grows"]
    path = tmp_path / "a.ini"
    earlier = "[S]\nk = %s\nother = 1\n" % old_value
    path.write_text(earlier)
    os.chmod(path, 0o640)
    set_attribute(path, "user.note", b"kept")
    before, before_attributes = os.stat(path), attributes(path)
    value = "new" * 100
    text = reference_text(value, earlier)
    result = save_in_child(faults, path, value, [rule.format(new=len(text)) for rule in rules])
    after = os.stat(path)
    assert leftovers(tmp_path) == []
    assert attributes(path) == before_attributes and stat.S_IMODE(after.st_mode) == 0o640
    if expected in ("replaced", "in place"):
        assert result == {"error": None, "writes": 1}  # a refused swap reads the text back
        assert path.read_bytes() == text and (after.st_ino == before.st_ino) == (expected == "in place")
    else:
        assert (result["errno"], result["filename"]) == (expected, str(path))
        assert path.read_text() == earlier and after.st_ino == before.st_ino


@pytest.mark.parametrize("code", [errno.EACCES, errno.EPERM, errno.ENOSPC, errno.EDQUOT, errno.EMFILE, errno.ENOMEM],
                         ids=errno.errorcode.get)
def test_new_file_where_no_temporary_file_can_be_made(tmp_path, faults, code):
    """A folder that refuses new names gets the plain save's own open();
    any other error reaches the caller and makes no file."""
    path = tmp_path / "a.ini"
    result = save_in_child(faults, path, "v", refuse_temporary(code))
    if code in (errno.EACCES, errno.EPERM):
        assert result["error"] is None and path.read_bytes() == reference_text("v", "")
    else:
        assert (result["errno"], result["filename"]) == (code, str(path)) and not path.exists()
    assert leftovers(tmp_path) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="the namespace's superuser is mapped from the caller")
def test_owner_the_user_namespace_cannot_map_is_saved_in_place(tmp_path):
    """In a user namespace a file of an unmapped owner shows the overflow id,
    which fchown refuses with EINVAL."""
    unshare = shutil.which("unshare")
    if not unshare or subprocess.run([unshare, "--user", "--map-root-user", "true"], capture_output=True).returncode:
        pytest.skip("user namespaces are not available here")
    path = tmp_path / "a.ini"
    path.write_text("[S]\nk = old\n")
    os.chown(path, 12345, 12345)
    os.chmod(path, 0o666)
    before = os.stat(path)
    result = save_in_child(None, path, "new", prefix=[unshare, "--user", "--map-root-user"])
    after = os.stat(path)
    assert result == {"error": None, "writes": 1} and path.read_bytes() == reference_text("new", "[S]\nk = old\n")
    assert (after.st_ino, after.st_uid, after.st_gid) == (before.st_ino, 12345, 12345) and leftovers(tmp_path) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="the hazard is a save made by the superuser")
def test_link_put_in_place_of_the_named_temporary_file_changes_nothing_outside(tmp_path, faults):
    """Someone who may write the folder swaps the temporary name for a link
    to a file elsewhere while the text is written."""
    folder, outside = tmp_path / "folder", tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    victim = outside / "victim"
    victim.write_bytes(b"secret\n")
    os.chmod(victim, 0o600)
    path = folder / "a.ini"
    path.write_text("[S]\nk = old\n")
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o640)
    watched = lambda p: (p.read_bytes(), p.is_symlink(), stat.filemode(os.lstat(p).st_mode),  # noqa: E731
                         os.lstat(p).st_uid, os.lstat(p).st_gid)
    victim_before, ini_before = watched(victim), watched(path)
    script = SWAP_AT_WRITE % (str(folder), str(victim))
    child = subprocess.run([faults, *NO_UNNAMED_FILES, "--", sys.executable, "-c", script], capture_output=True,
                           text=True, timeout=120, env=child_env())
    assert child.returncode == 0, child.stderr
    swapped, error = json.loads(child.stdout)
    assert swapped and error == [errno.EEXIST, str(path)]
    assert watched(victim) == victim_before and os.listdir(outside) == ["victim"]
    assert watched(path) == ini_before and leftovers(folder) == []


SWAP_AT_WRITE = """
import json, os
import Ostravel
folder, victim = %r, %r
ini = Ostravel.TIniFile(os.path.join(folder, "a.ini"), "unicode")
swapped, write = [], ini.config.write

def swapping(fp):
    (tmp,) = [name for name in os.listdir(folder) if name.endswith(".tmp")]
    os.unlink(os.path.join(folder, tmp))
    os.symlink(victim, os.path.join(folder, tmp))
    swapped.append(tmp)
    return write(fp)
ini.config.write = swapping
try:
    ini.WriteString("S", "k", "new")
    error = None
except OSError as e:
    error = [e.errno, e.filename]
print(json.dumps([swapped, error]))
"""


# ---------------------------------------------------------------- every save route

ROUTES = ["ordinary", "hard-linked", "immutable folder", "append-only folder"]
IN_PLACE_ROUTES = ["immutable folder", "append-only folder"]


@contextlib.contextmanager
def route_to(route, path):
    """Sets `path` (an existing file) up so that a save takes `route`.  The
    folder flags need the superuser and chattr (skipped otherwise); without
    the superuser an immutable folder stands for a read-only one."""
    if route == "hard-linked":
        os.link(path, path.with_name("other.ini"))
    if route not in IN_PLACE_ROUTES:
        yield
        return
    folder = path.parent
    if os.geteuid() != 0 and route == "immutable folder":
        os.chmod(folder, 0o555)
        try:
            yield
        finally:
            os.chmod(folder, 0o755)
        return
    flag = "i" if route == "immutable folder" else "a"
    chattr = shutil.which("chattr")
    if os.geteuid() != 0 or not chattr or subprocess.run([chattr, "+" + flag, str(folder)],
                                                         capture_output=True).returncode:
        pytest.skip("chattr +%s is not available here" % flag)
    try:
        yield
    finally:
        subprocess.run([chattr, "-" + flag, str(folder)], check=True)


def reference_text(value, content):
    """What the plain-Python save writes over `content` after WriteString("S", "k", value)."""
    ref_dir = tempfile.mkdtemp()
    try:
        path = os.path.join(ref_dir, "ref.ini")
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        RefIniFile(path, "unicode").WriteString("S", "k", value)
        with open(path, "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(ref_dir)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("old_value", ["o" * 5000, "o"], ids=["shrinks", "grows"])
def test_every_save_route_writes_exactly_the_new_text(tmp_path, route, old_value):
    folder = tmp_path / "folder"
    folder.mkdir()
    path = folder / "a.ini"
    content = "[S]\nk = " + old_value + "\nother = 1\n"
    path.write_text(content)
    inode = os.stat(path).st_ino
    with route_to(route, path):
        Ostravel.TIniFile(str(path), "unicode").WriteString("S", "k", "new" * 100)
        assert leftovers(folder) == []
    assert path.read_bytes() == reference_text("new" * 100, content)
    assert (os.stat(path).st_ino == inode) == (route in IN_PLACE_ROUTES)
    if route == "hard-linked":
        assert path.with_name("other.ini").read_text() == content


@pytest.mark.parametrize("route", IN_PLACE_ROUTES)
@pytest.mark.parametrize("codec, value", [("big5", "😀"), ("no-such-codec", "v"), (5, "v"), ("hex", "v")])
def test_in_place_save_fails_like_the_reference_before_touching_the_file(tmp_path, route, codec, value):
    folder = tmp_path / "folder"
    folder.mkdir()
    path, ref_path = folder / "a.ini", tmp_path / "ref.ini"
    for p in (path, ref_path):
        p.write_text("[S]\nk = old value\n")
    ours, ref = Ostravel.TIniFile(str(path), "unicode"), RefIniFile(str(ref_path), "unicode")
    ours._encoding_name = ref._encoding_name = codec
    expected = outcome(ref.WriteString, "S", "k", value)
    with route_to(route, path):
        got = outcome(ours.WriteString, "S", "k", value)
    assert got[0] == "raise" and got == expected
    assert path.read_text() == "[S]\nk = old value\n" and leftovers(folder) == []


# Routes taken by refusing a system call; all of them go in place.
REFUSED_ROUTES = {"owner not keepable": ["fchown:%d" % errno.EPERM], "swap refused": refuse_swap(errno.EBUSY)}


@pytest.mark.parametrize("route", [*ROUTES, *REFUSED_ROUTES])
@pytest.mark.parametrize("case", ["grows past the limit", "shrinks under a limit below the old size"])
def test_save_under_a_size_limit(tmp_path, faults, route, case):
    """A replacement needs room for the new text only; in place the limit
    must allow the old length too (to write the earlier text back), or the
    save fails before any byte changes."""
    folder = tmp_path / "folder"
    folder.mkdir()
    path = folder / "a.ini"
    if case == "grows past the limit":
        earlier, value = "[S]\nk = %s\n" % ("é" * 300), "x" * 5000
        limit, saved = len(earlier.encode()) + 100, False
    else:
        earlier, value = "[S]\nk = %s\n" % ("é" * 5000), "x" * 4000
        limit, saved = 6000, route not in IN_PLACE_ROUTES and route not in REFUSED_ROUTES
    path.write_text(earlier)
    with route_to(route, path):
        result = save_in_child(faults, path, value, REFUSED_ROUTES.get(route, ()), limit=limit)
    if saved:
        assert result["error"] is None and path.read_bytes() == reference_text(value, earlier)
    else:
        assert (result["errno"], path.read_text()) == (errno.EFBIG, earlier)
    assert leftovers(folder) == []
    if route == "hard-linked":
        assert path.with_name("other.ini").read_text() == earlier


@pytest.mark.parametrize("route", [*IN_PLACE_ROUTES, *REFUSED_ROUTES])
@pytest.mark.parametrize("limited", [False, True], ids=["room", "size limit"])
def test_in_place_save_where_the_file_system_cannot_reserve_space(tmp_path, faults, route, limited):
    """The in-place save grows the file by writing its new tail instead; a
    size limit then fails before any write.  The earlier file spans more
    than a block: the C library's stand-in for fallocate reads the blocks
    already there, which a write-only descriptor refuses."""
    folder = tmp_path / "folder"
    folder.mkdir()
    path = folder / "a.ini"
    earlier = "[S]\nk = " + "é" * 3000 + "\n"
    path.write_text(earlier)
    value = "x" * 10000
    rules = ["fallocate:%d" % errno.EOPNOTSUPP, *REFUSED_ROUTES.get(route, ())]
    job = {"limit": len(earlier.encode()) + 100} if limited else {}
    with route_to(route, path):
        result = save_in_child(faults, path, value, rules, **job)
    if limited:
        assert (result["errno"], path.read_text()) == (errno.EFBIG, earlier)
    else:
        assert result["error"] is None and path.read_bytes() == reference_text(value, earlier)
    assert leftovers(folder) == []


def test_in_place_save_needs_room_for_the_whole_text(small_tmpfs, faults):
    """On a full file system an in-place save fails with ENOSPC before any
    byte changes, whether it would grow the file or not."""
    folder = small_tmpfs("size=256k")
    path = folder / "a.ini"
    earlier = "[S]\nk = %s\n" % ("o" * 20000)
    path.write_text(earlier)
    use_up_space(folder)
    for value in ("n" * 30000, "n" * 20000, "n" * 5000):
        result = save_in_child(faults, path, value, IN_PLACE)
        assert (result["errno"], result["filename"]) == (errno.ENOSPC, str(path))
        assert path.read_text() == earlier and leftovers(folder) == []


# Says "ready" once it has read the INI file argv[1], then saves argv[2]
# into it each time a line arrives on stdin and says "saved".
SAVE_ON_CUE = """
import sys
import Ostravel
ini = Ostravel.TIniFile(sys.argv[1], "unicode")
print("ready", flush=True)
for line in sys.stdin:
    ini.WriteString("S", "k", sys.argv[2])
    print("saved", flush=True)
"""


def test_two_programs_saving_in_place_never_mix_their_texts(tmp_path, faults):
    path = tmp_path / "a.ini"
    long, short = "L" * 20000, "s"
    path.write_bytes(reference_text(short, ""))
    complete = {reference_text(long, ""), reference_text(short, "")}
    children = [subprocess.Popen([faults, *IN_PLACE, "--", sys.executable, "-c", SAVE_ON_CUE, str(path), value],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env())
                for value in (long, short)]
    try:
        assert [child.stdout.readline() for child in children] == ["ready\n"] * 2
        for round_ in range(150):
            for child in children:
                child.stdin.write("go\n")
                child.stdin.flush()
            for child in children:
                assert child.stdout.readline() == "saved\n"
            assert path.read_bytes() in complete, "mixed after %d rounds" % (round_ + 1)
    finally:
        for child in children:
            child.stdin.close()
            child.wait(60)
            child.stdout.close()
    assert leftovers(tmp_path) == []


# Says "ready" once it has read the INI file argv[1]; for each line on
# stdin saves "new" into it and says "saved", or "interrupted" when SIGINT
# arrives during the save.
SAVE_UNTIL_INTERRUPTED = """
import sys
import Ostravel
ini = Ostravel.TIniFile(sys.argv[1], "unicode")
print("ready", flush=True)
for line in sys.stdin:
    try:
        ini.WriteString("S", "k", "new")
        print("saved", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def wait_for_lock_waiter(path):
    """Waits until /proc/locks shows a process waiting for a lock on `path`."""
    inode, deadline = os.stat(path).st_ino, time.monotonic() + 60
    while time.monotonic() < deadline:
        with open("/proc/locks") as f:
            if any("->" in line and (":%d " % inode) in line for line in f):
                return
        time.sleep(0.01)
    raise AssertionError("no save waited for the lock")


def test_in_place_save_waits_for_the_lock_and_a_signal_ends_the_wait(tmp_path, faults):
    path = tmp_path / "a.ini"
    path.write_text("[S]\nk = old\n")
    holder = os.open(path, os.O_RDWR)
    flock = struct.Struct("hhxxxxqqixxxx")  # struct flock: type, whence, start, len, pid
    fcntl.fcntl(holder, fcntl.F_OFD_SETLK, flock.pack(fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    child = subprocess.Popen([faults, *IN_PLACE, "--", sys.executable, "-c", SAVE_UNTIL_INTERRUPTED, str(path)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        assert child.stdout.readline() == "ready\n"
        for release in (False, True):
            child.stdin.write("go\n")
            child.stdin.flush()
            wait_for_lock_waiter(path)
            assert path.read_text() == "[S]\nk = old\n"
            if release:
                os.close(holder)
                holder = None
            else:
                child.send_signal(signal.SIGINT)
            assert child.stdout.readline() == ("saved\n" if release else "interrupted\n")
    finally:
        if holder is not None:
            os.close(holder)
        child.kill()
        child.wait()
        child.stdin.close()
        child.stdout.close()
    assert path.read_bytes() == reference_text("new", "[S]\nk = old\n") and leftovers(tmp_path) == []


# Loads the INI file argv[1], takes a record lock of the kind argv[2] on it
# through a file object of its own (as a program guarding its own file does)
# and saves into it while holding it.
SAVE_UNDER_OWN_LOCK = """
import fcntl, sys
import Ostravel
ini = Ostravel.TIniFile(sys.argv[1], "unicode")
with open(sys.argv[1], "r+") as guard:
    fcntl.lockf(guard, getattr(fcntl, sys.argv[2]))
    ini.WriteString("S", "k", "new")
    print("saved", flush=True)
"""


@pytest.mark.parametrize("kind", ["LOCK_EX", "LOCK_SH"])
def test_in_place_save_under_a_lock_the_program_holds_itself(tmp_path, faults, kind):
    """The in-place save's lock would wait for the program's own record lock
    for ever; the plain save writes the file."""
    path = tmp_path / "a.ini"
    path.write_text("[S]\nk = old\n")
    child = subprocess.run([faults, *IN_PLACE, "--", sys.executable, "-c", SAVE_UNDER_OWN_LOCK, str(path), kind],
                           capture_output=True, text=True, timeout=60, env=child_env(), stdin=subprocess.DEVNULL)
    assert (child.returncode, child.stdout) == (0, "saved\n"), child.stderr
    assert path.read_bytes() == reference_text("new", "[S]\nk = old\n") and leftovers(tmp_path) == []


@contextlib.contextmanager
def loop_mounted(folder, kind, size, *mkfs_options):
    """A file system of `kind` made in a `size`-byte image in `folder` and
    loop-mounted there; superuser only, skipped where mkfs.<kind> or the
    mount is missing."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs the superuser")
    mkfs = shutil.which("mkfs." + kind, path=os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"]))
    if not mkfs:
        pytest.skip("mkfs.%s is not installed" % kind)
    image, point = folder / "image", folder / "mnt"
    point.mkdir()
    with open(image, "wb") as f:
        f.truncate(size)
    if subprocess.run([mkfs, "-q", *mkfs_options, str(image)], capture_output=True).returncode or subprocess.run(
            ["mount", "-o", "loop", str(image), str(point)], capture_output=True).returncode:
        pytest.skip("a %s image cannot be loop-mounted here" % kind)
    try:
        yield point
    finally:
        subprocess.run(["umount", str(point)], check=True)
        os.unlink(image)


@pytest.fixture(scope="module")
def btrfs(tmp_path_factory):
    """A loop-mounted btrfs image (copy-on-write: overwriting needs new blocks)."""
    with loop_mounted(tmp_path_factory.mktemp("btrfs"), "btrfs", 128 << 20) as point:
        yield point


@pytest.mark.parametrize("route", ["ordinary", "immutable folder"])
def test_nearly_full_copy_on_write_file_system_keeps_the_file(btrfs, route):
    """With 64 KB left, no save of a 200 KB file may leave anything but
    the earlier text or the new one."""
    folder = btrfs / route.replace(" ", "-")
    folder.mkdir()
    path = folder / "a.ini"
    earlier = reference_text("o" * 200_000, "")
    path.write_bytes(earlier)
    filler = btrfs / "filler"
    try:
        with open(filler, "wb", buffering=0) as f:
            for size in (1 << 20, 1 << 16, 4096):
                with contextlib.suppress(OSError):
                    while True:
                        f.write(b"x" * size)
            f.truncate(f.tell() - (64 << 10))
            os.fsync(f.fileno())
        os.sync()
        with route_to(route, path):
            for n in (200_000, 250_000, 100_000):
                text = reference_text("n" * n, "")
                got = outcome(Ostravel.TIniFile(str(path), "unicode").WriteString, "S", "k", "n" * n)
                now = path.read_bytes()
                assert now in (earlier, text), "damaged: %d new, %d old" % (now.count(b"n"), now.count(b"o"))
                if got[0] == "raise":
                    assert got[1] is OSError and now == earlier
                else:
                    assert now == text
                    path.write_bytes(earlier)
                assert leftovers(folder) == []
    finally:
        filler.unlink(missing_ok=True)


@pytest.fixture
def ext4_reserved(tmp_path):
    """A loop-mounted ext4 image that keeps half its blocks back for the superuser."""
    with loop_mounted(tmp_path, "ext4", 16 << 20, "-m", "50", "-F") as point:
        yield point


def test_superuser_saves_in_place_into_reserved_blocks(ext4_reserved):
    """With no blocks left for ordinary users but the superuser's reserve
    free, the superuser's in-place save writes the file, as the plain save
    (whose write may use that reserve) does."""
    folder = ext4_reserved / "folder"
    folder.mkdir()
    path = folder / "a.ini"
    path.write_bytes(reference_text("o" * 1000, ""))
    with open(ext4_reserved / "filler", "wb", buffering=0) as f:
        with contextlib.suppress(OSError):
            while os.statvfs(ext4_reserved).f_bavail > 0:
                f.write(b"x" * 4096)
        os.fsync(f.fileno())
    fs = os.statvfs(ext4_reserved)
    assert fs.f_bavail == 0 and fs.f_bfree * fs.f_frsize > 1 << 20
    with route_to("immutable folder", path):
        got = outcome(Ostravel.TIniFile(str(path), "unicode").WriteString, "S", "k", "n" * 50_000)
    assert got == ("ok", None, type(None))
    assert path.read_bytes() == reference_text("n" * 50_000, "") and leftovers(folder) == []


class _Capture(io.StringIO):
    """What a stand-in open gives: keeps its text when closed."""

    def close(self):
        self.text = self.getvalue()
        super().close()


@pytest.mark.parametrize("route", ["ordinary", "immutable folder"])
def test_replaced_builtin_open_gets_the_plain_call(tmp_path, monkeypatch, route):
    """A stand-in for the built-in open (mock.patch("builtins.open")) gets the
    plain save's call on every route, and the file on disk is left to it."""
    folder = tmp_path / "folder"
    folder.mkdir()
    path = folder / "a.ini"
    outcomes = []
    for cls in (Ostravel.TIniFile, RefIniFile):
        path.write_bytes(b"[S]\nk = before\n\n")
        ini = cls(str(path), "unicode")
        calls, files = [], []

        def stand_in(*args, **kwargs):
            calls.append((args, kwargs))
            files.append(_Capture())
            return files[-1]
        with route_to(route, path):
            monkeypatch.setattr(builtins, "open", stand_in)
            try:
                ini.WriteString("S", "k", "after")
            finally:
                monkeypatch.undo()
        outcomes.append((calls, [f.text for f in files], path.read_bytes(), leftovers(folder)))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] == [((str(path), "w"), {"encoding": "utf-8"})]
    assert outcomes[0][1] == [reference_text("after", "[S]\nk = before\n\n").decode()]
    assert outcomes[0][2] == b"[S]\nk = before\n\n"


# ---------------------------------------------------------------- who may read the new text

# Watches the folder argv[1] as user 65534 (started by the superuser, it
# gives its rights up once loaded) and opens every file that appears there
# at once; when "stop" appears, prints how many it opened and how many of
# those held "secret".
WATCH = r"""
import ctypes, os, struct, sys
folder = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
assert fd >= 0 and libc.inotify_add_watch(fd, folder.encode(), 0x100 | 0x80) >= 0  # IN_CREATE, IN_MOVED_TO
os.setgroups([])
os.setresgid(65534, 65534, 65534)
os.setresuid(65534, 65534, 65534)
print("ready", flush=True)
opened = []
while True:
    data = os.read(fd, 1 << 16)
    while data:
        length = struct.unpack_from("iIII", data)[3]
        name, data = data[16:16 + length].rstrip(b"\0").decode(), data[16 + length:]
        if name == "stop":
            print(len(opened), sum(b"secret" in os.pread(f, 1 << 20, 0) for f in opened), flush=True)
            sys.exit()
        try:
            opened.append(os.open(os.path.join(folder, name), os.O_RDONLY))
        except OSError:
            pass
"""

# Saves a secret into the INI file argv[1] argv[2] times.
SAVE_SECRETS = """
import sys
import Ostravel
ini = Ostravel.TIniFile(sys.argv[1], "unicode")
for n in range(int(sys.argv[2])):
    ini.WriteString("S", "k", "secret%d" % n)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="the watcher runs as another user")
@pytest.mark.parametrize("route", ["unnamed", "named"])
def test_another_user_never_reads_the_text_of_a_private_file(faults, route):
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)  # others may list it and open what its files allow
        path = os.path.join(folder, "a.ini")
        with open(path, "w") as f:
            f.write("[S]\nk = nothing\n")
        os.chmod(path, 0o600)
        watcher = subprocess.Popen([sys.executable, "-c", WATCH, folder], stdout=subprocess.PIPE, text=True,
                                   env=child_env())
        try:
            assert watcher.stdout.readline() == "ready\n"
            rules = NO_UNNAMED_FILES if route == "named" else []
            saver = subprocess.run([faults, *rules, "--", sys.executable, "-c", SAVE_SECRETS, path, "300"],
                                   capture_output=True, text=True, timeout=300, env=child_env())
            assert saver.returncode == 0, saver.stderr
            open(os.path.join(folder, "stop"), "w").close()
            opened, secrets = map(int, watcher.stdout.readline().split())
        finally:
            watcher.kill()
            watcher.wait()
            watcher.stdout.close()
        assert (opened, secrets) == (0, 0)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600 and "secret299" in open(path).read()


# ---------------------------------------------------------------- kills

# Saves two values of very different lengths in turn ("s" and "L" repeated
# argv[3] times), each time over a file with a second hard link; says
# "ready" once loaded.
SAVE_LOOP = """
import os, sys
import Ostravel
path, other, short, long = sys.argv[1], sys.argv[2], "s", "L" * int(sys.argv[3])
ini = Ostravel.TIniFile(path, "unicode")
print("ready", flush=True)
while True:
    for value in (long, short):
        if os.path.exists(other):
            os.unlink(other)
        os.link(path, other)
        ini.WriteString("S", "k", value)
"""


def test_killed_saves_never_leave_a_damaged_hard_linked_file(tmp_path):
    path, other = tmp_path / "a.ini", tmp_path / "other.ini"
    short, long = "s", "L" * 200_000
    path.write_bytes(reference_text(short, ""))
    complete = {reference_text(short, ""), reference_text(long, "")}
    rng = random.Random(20240607)
    kills, deadline = 0, time.monotonic() + 15
    while kills < 100 and time.monotonic() < deadline:
        child = subprocess.Popen([sys.executable, "-c", SAVE_LOOP, str(path), str(other), str(len(long))],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(rng.uniform(0, 0.03))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        kills += 1
        assert path.read_bytes() in complete, f"damaged after {kills} kills"
    assert kills >= 20


# ---------------------------------------------------------------- saving while the interpreter exits

SANITIZED = bool(os.environ.get("SANITIZED_BUILD"))
# The sanitizer's own report about the exit-time unwind (see test_exit.py).
EXIT_SANITIZER_SUPPRESSIONS = "interceptor_name:sigaltstack\n"


def exit_env(tmp_path):
    env = child_env()
    if SANITIZED:
        suppressions = tmp_path / "asan.supp"
        suppressions.write_text(EXIT_SANITIZER_SUPPRESSIONS)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "suppressions=%s" % suppressions]))
    return env


def run_all(commands, env):
    """Runs the commands side by side; their (return code, stdout, stderr)."""
    runs = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            for command in commands]
    results = []
    for child in runs:
        try:
            out, err = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
        results.append((child.returncode, out, err))
    return results


# Daemon threads save over and over with a config.write that fails, so each
# save is cleaning its temporary file up when the program ends; the program
# ends once every thread has failed `argv[2]` saves.  At exit the interpreter
# ends each thread that asks for the interpreter lock back wherever it is.
EXIT_WHILE_CLEANING_UP = """
import sys, threading, time
import Ostravel

class FailingWrite:
    def write(self, fp):
        raise ValueError("no")

ini = Ostravel.TIniFile(sys.argv[1], "unicode")
ini.config = FailingWrite()
wanted = int(sys.argv[2])
failed = [0] * 4

def loop(k):
    while True:
        try:
            ini._save()
        except ValueError:
            failed[k] += 1

for k in range(len(failed)):
    threading.Thread(target=loop, args=(k,), daemon=True).start()
deadline = time.monotonic() + 30
while min(failed) < wanted and time.monotonic() < deadline:
    time.sleep(0.001)
print(min(failed) >= wanted)
"""


def test_exit_while_a_failed_save_cleans_up_ends_normally(tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    results = run_all([[sys.executable, "-c", EXIT_WHILE_CLEANING_UP, str(folder / "a.ini"), "20"]] * 40,
                      exit_env(tmp_path))
    failed = [r for r in results if r != (0, "True\n", "")]
    assert not failed, "%d of %d runs failed; first: %r" % (len(failed), len(results), failed[0])
    assert not (folder / "a.ini").exists() and leftovers(folder) == []


# Timers of 1 ms save one INI file each (argv[2] of them, in the folder
# argv[1]) until the program simply ends, after argv[3] seconds.
TIMERS_SAVING = """
import sys, time
import Kimbrask, Ostravel
folder, count, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])

def saver(k):
    ini, n = Ostravel.TIniFile("%s/t%d.ini" % (folder, k), "unicode"), [0]
    def tick():
        n[0] += 1
        ini.WriteString("S", "k", "v%d" % n[0])
    return tick
timers = [Kimbrask.TTimer(1, True, saver(k)) for k in range(count)]
time.sleep(wait)
"""


def test_program_ending_while_timers_save_leaves_no_temporary_file(tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    rng = random.Random(17)
    results = run_all([[sys.executable, "-c", TIMERS_SAVING, str(folder), "4", "%.3f" % rng.uniform(0.05, 0.2)]
                       for _ in range(30)], exit_env(tmp_path))
    assert [r for r in results if r[0] != 0 or r[2]] == []
    assert leftovers(folder) == []
    for k in range(4):
        assert RefIniFile(str(folder / ("t%d.ini" % k)), "unicode").ReadString("S", "k").startswith("v")


# argv[2] daemon threads each save an INI file in the folder argv[1] with a
# config.write that writes a line and then keeps giving the interpreter lock
# up; once all are inside it, the program prints how many temporary files
# are there and ends.  During finalization, after the interpreter has begun
# to end daemon threads, an object's __del__ lets the lock go for a while,
# so every thread asks for it back and is ended inside its save.
ENDED_INSIDE_A_SAVE = """
import os, sys, threading, time
import Ostravel
folder, count = sys.argv[1], int(sys.argv[2])
inside = threading.Semaphore(0)

class Stalling:
    def write(self, fp):
        fp.write("[S]\\n")
        inside.release()
        while True:
            time.sleep(0.0005)

class Linger:
    def __init__(self):
        self.sleep = time.sleep
    def __del__(self):
        self.sleep(0.5)

linger = Linger()
for k in range(count):
    path = os.path.join(folder, "s%d.ini" % k)
    open(path, "w").close()
    ini = Ostravel.TIniFile(path, "unicode")
    ini.config = Stalling()
    threading.Thread(target=ini._save, daemon=True).start()
for k in range(count):
    inside.acquire()
print(len([name for name in os.listdir(folder) if name.startswith(".")]))
"""


@pytest.mark.parametrize("route", ["unnamed", "named"])
def test_thread_ended_inside_a_save_leaves_no_temporary_file(tmp_path, faults, route):
    folder = tmp_path / "folder"
    folder.mkdir()
    rules = NO_UNNAMED_FILES if route == "named" else []
    results = run_all([[faults, *rules, "--", sys.executable, "-c", ENDED_INSIDE_A_SAVE, str(folder), "4"]],
                      exit_env(tmp_path))
    assert results == [(0, "%d\n" % (4 if route == "named" else 0), "")]
    assert leftovers(folder) == [] and all((folder / ("s%d.ini" % k)).read_bytes() == b"" for k in range(4))
