"""Ostravel: the module surface, TIniFile's metadata and behaviour, each
compared with the same class written in plain Python below (`RefIniFile`),
and the save that never loses the file's earlier content."""
import builtins
import configparser
import contextlib
import errno
import importlib
import inspect
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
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


@pytest.mark.parametrize("code, saved", [(errno.EBUSY, True), (errno.EXDEV, True), (errno.EIO, False)])
def test_target_that_cannot_be_swapped(tmp_path, monkeypatch, code, saved):
    """A file mounted in place of its name refuses os.replace: it is written
    in place; any other failure of the swap passes through and changes nothing."""
    path = tmp_path / "a.ini"
    path.write_text("[S]\nk = old\n")
    ini = Ostravel.TIniFile(str(path), "unicode")
    error = OSError(code, os.strerror(code))

    def refuse(src, dst):
        raise error
    monkeypatch.setattr(os, "replace", refuse)
    got = outcome(ini.WriteString, "S", "k", "new")
    assert got == (("ok", None, type(None)) if saved else ("raise", OSError, str(error)))
    assert path.read_text() == ("[S]\nk = new\n\n" if saved else "[S]\nk = old\n")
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


class LoggedWrite:
    """A config whose write is recorded and writes one section."""

    def __init__(self):
        self.calls = []

    def write(self, fp):
        self.calls.append(type(fp).__name__)
        fp.write("[S]\n")


@pytest.mark.parametrize("name", ["", b"", "folder/", "missing/", "file/", "folder/missing/"], ids=repr)
def test_name_without_a_last_part_fails_like_the_reference(tmp_path, monkeypatch, name):
    """Nothing that could be replaced: the save fails where the plain one
    does, at its open, and never writes the model."""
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


# ---------------------------------------------------------------- no temporary file beside the target

@pytest.mark.parametrize("code", [errno.ENOSPC, errno.EDQUOT, errno.ENAMETOOLONG, errno.EACCES, errno.EROFS],
                         ids=errno.errorcode.get)
@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
def test_any_refusal_of_the_temporary_file_writes_the_target_itself(tmp_path, monkeypatch, code, existing):
    """Whatever the system says against the temporary file (a stand-in
    refuses those names only), an existing file is written in place and a
    new one directly."""
    path = tmp_path / "a.ini"
    content = "[S]\nk = old\n" if existing else ""
    if existing:
        path.write_text(content)
    real_open = os.open

    def refusing(name, *args, **kwargs):
        if str(name).endswith(".tmp"):
            raise OSError(code, os.strerror(code), name)
        return real_open(name, *args, **kwargs)
    monkeypatch.setattr(os, "open", refusing)
    Ostravel.TIniFile(str(path), "unicode").WriteString("S", "k", "new")
    monkeypatch.undo()
    assert path.read_bytes() == reference_text("new", content) and leftovers(tmp_path) == []


def test_temporary_name_already_taken_is_tried_again(tmp_path, monkeypatch):
    path = tmp_path / "a.ini"
    path.write_text("[S]\nk = old\n")
    other = tmp_path / "other.ini"
    os.link(path, other)  # a replaced file leaves this name with the earlier text
    real_open, taken = os.open, []

    def taking(name, *args, **kwargs):
        if str(name).endswith(".tmp") and len(taken) < 3:
            taken.append(name)
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), name)
        return real_open(name, *args, **kwargs)
    monkeypatch.setattr(os, "open", taking)
    Ostravel.TIniFile(str(path), "unicode").WriteString("S", "k", "new")
    monkeypatch.undo()
    assert len(set(taken)) == 3 and path.read_bytes() == reference_text("new", "[S]\nk = old\n")
    assert other.read_text() == "[S]\nk = old\n" and leftovers(tmp_path) == []


def long_path(tmp_path, length):
    """A path of exactly `length` characters under tmp_path, ending in a.ini;
    its folders exist."""
    folder, leaf = str(tmp_path), "a.ini"
    while len(folder) + 1 + len(leaf) < length:
        folder = os.path.join(folder, "d" * min(200, length - len(folder) - 2 - len(leaf)))
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, leaf)
    assert len(path) == length
    return path


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
def test_path_too_long_for_the_temporary_name_is_still_saved(tmp_path, existing):
    """The target's path fits within the system's limit, the temporary name
    beside it (a few characters longer) does not."""
    limit = os.pathconf(str(tmp_path), "PC_PATH_MAX")
    path = long_path(tmp_path, limit - 5)
    content = "[S]\nk = old\n" if existing else ""
    if existing:
        with open(path, "w") as f:
            f.write(content)
    Ostravel.TIniFile(path, "unicode").WriteString("S", "k", "new")
    with open(path, "rb") as f:
        assert f.read() == reference_text("new", content)
    assert os.listdir(os.path.dirname(path)) == ["a.ini"]


@pytest.fixture
def few_inodes(tmp_path):
    """A folder on a file system of its own with 32 inodes; superuser only."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs the superuser")
    mount = shutil.which("mount")
    point = tmp_path / "mnt"
    point.mkdir()
    if not mount or subprocess.run([mount, "-t", "tmpfs", "-o", "size=1m,nr_inodes=32", "tmpfs", str(point)],
                                   capture_output=True).returncode:
        pytest.skip("tmpfs cannot be mounted here")
    try:
        yield point
    finally:
        subprocess.run([shutil.which("umount") or "umount", str(point)], check=True)


def use_up_inodes(folder):
    for n in range(1000):
        try:
            open(folder / ("fill%d" % n), "w").close()
        except OSError as e:
            assert e.errno == errno.ENOSPC
            return
    raise AssertionError("the file system kept making files")


def test_no_inode_left_for_the_temporary_file(few_inodes):
    """An existing file is written in place; a new one fails as the
    reference's save does, which cannot make it either."""
    path = few_inodes / "a.ini"
    path.write_text("[S]\nk = old\n")
    ini = Ostravel.TIniFile(str(path), "unicode")
    new_name = str(few_inodes / "new.ini")
    use_up_inodes(few_inodes)
    ini.WriteString("S", "k", "new")
    assert path.read_bytes() == reference_text("new", "[S]\nk = old\n") and leftovers(few_inodes) == []
    ours, ref = Ostravel.TIniFile(new_name, "unicode"), RefIniFile(new_name, "unicode")
    got = outcome(ours.WriteString, "S", "k", "v")
    assert got[:2] == ("raise", OSError) and got == outcome(ref.WriteString, "S", "k", "v")
    assert not os.path.exists(new_name) and leftovers(few_inodes) == []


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



@pytest.mark.skipif(os.geteuid() != 0, reason="the hazard is a save made by the superuser")
@pytest.mark.parametrize("seam", ["fchmod", "write", "fsync"])
def test_link_put_in_place_of_the_temporary_file_changes_nothing_outside(tmp_path, monkeypatch, seam):
    """Someone who may write the folder swaps the temporary name for a link
    to a file elsewhere while the save runs (at `seam`, between the
    creation of the temporary file and the swap)."""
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
    ini = Ostravel.TIniFile(str(path), "unicode")
    swapped = []

    def swap():
        (tmp,) = [p for p in folder.iterdir() if p.name.endswith(".tmp")]
        os.unlink(tmp)
        os.symlink(victim, tmp)
        swapped.append(tmp)

    def hooked(real):
        def call(*args, **kwargs):
            swap()
            return real(*args, **kwargs)
        return call
    if seam == "write":
        ini.config.write = hooked(ini.config.write)
    else:
        monkeypatch.setattr(os, seam, hooked(getattr(os, seam)))
    got = outcome(ini.WriteString, "S", "k", "new")
    monkeypatch.undo()
    assert swapped and watched(victim) == victim_before and os.listdir(outside) == ["victim"]
    if got[0] == "ok":
        assert watched(path)[1:] == ini_before[1:] and path.read_text() == "[S]\nk = new\n\n"
    else:
        assert watched(path) == ini_before
    assert leftovers(folder) == []


# ---------------------------------------------------------------- every save path under failure and kills

# Where a save cannot replace the file it is written in place; these stand-ins
# for the system's refusals are the os functions the save calls.
REFUSALS = {"owner not keepable": ("fchown", errno.EPERM), "swap refused": ("replace", errno.EBUSY)}
ROUTES = ["ordinary", "hard-linked", "locked folder", *REFUSALS]


def refuse(code):
    def call(*args, **kwargs):
        raise OSError(code, os.strerror(code))
    return call


@contextlib.contextmanager
def route_to(route, path):
    """Sets `path` (an existing file) up so that a save takes `route`.  A
    locked folder is one where no file can be made: immutable for the
    superuser (skipped where chattr is missing or refused), else read-only."""
    if route == "hard-linked":
        os.link(path, path.with_name("other.ini"))
    if route != "locked folder":
        yield
        return
    folder = path.parent
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        try:
            yield
        finally:
            os.chmod(folder, 0o755)
        return
    chattr = shutil.which("chattr")
    if not chattr or subprocess.run([chattr, "+i", str(folder)], capture_output=True).returncode:
        pytest.skip("chattr +i is not available here")
    try:
        yield
    finally:
        subprocess.run([chattr, "-i", str(folder)], check=True)


def reference_text(value, content):
    """What the plain-Python save writes over `content` after WriteString("S", "k", value)."""
    ref_dir = __import__("tempfile").mkdtemp()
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
def test_every_save_path_writes_exactly_the_new_text(tmp_path, monkeypatch, route, old_value):
    folder = tmp_path / "folder"
    folder.mkdir()
    path = folder / "a.ini"
    content = "[S]\nk = " + old_value + "\nother = 1\n"
    path.write_text(content)
    if route in REFUSALS:
        monkeypatch.setattr(os, REFUSALS[route][0], refuse(REFUSALS[route][1]))
    with route_to(route, path):
        Ostravel.TIniFile(str(path), "unicode").WriteString("S", "k", "new" * 100)
    assert path.read_bytes() == reference_text("new" * 100, content)
    assert leftovers(folder) == []
    if route == "hard-linked":
        assert path.with_name("other.ini").read_text() == content


@pytest.mark.parametrize("route", ["locked folder", *REFUSALS])
@pytest.mark.parametrize("codec, value", [("big5", "😀"), ("no-such-codec", "v"), (5, "v"), ("hex", "v")])
def test_in_place_save_fails_like_the_reference_before_touching_the_file(tmp_path, monkeypatch, route, codec,
                                                                         value):
    folder = tmp_path / "folder"
    folder.mkdir()
    path, ref_path = folder / "a.ini", tmp_path / "ref.ini"
    for p in (path, ref_path):
        p.write_text("[S]\nk = old value\n")
    ours, ref = Ostravel.TIniFile(str(path), "unicode"), RefIniFile(str(ref_path), "unicode")
    ours._encoding_name = ref._encoding_name = codec
    expected = outcome(ref.WriteString, "S", "k", value)
    if route in REFUSALS:
        monkeypatch.setattr(os, REFUSALS[route][0], refuse(REFUSALS[route][1]))
    with route_to(route, path):
        got = outcome(ours.WriteString, "S", "k", value)
    assert got[0] == "raise" and got == expected
    assert path.read_text() == "[S]\nk = old value\n" and leftovers(folder) == []


# A save in a child process whose file size limit (RLIMIT_FSIZE) stands in
# for a full disk: argv is the file, the os function to refuse ("" for
# none) and its error number, the size limit and the value to write.
LIMITED_SAVE = """
import errno, os, resource, sys
import Ostravel
path, patched, code, limit, value = sys.argv[1:]
if patched:
    def refused(*args, **kwargs):
        raise OSError(int(code), os.strerror(int(code)))
    setattr(os, patched, refused)
ini = Ostravel.TIniFile(path, "unicode")
resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), int(limit)))
try:
    ini.WriteString("S", "k", value)
except OSError as e:
    print(e.errno)
else:
    print("saved")
"""


@pytest.mark.parametrize("route", ROUTES)
def test_save_beyond_the_size_limit_keeps_the_earlier_text(tmp_path, route):
    folder = tmp_path / "folder"
    folder.mkdir()
    path = folder / "a.ini"
    earlier = ("[S]\nk = " + "é" * 300 + "\n").encode()
    path.write_bytes(earlier)
    patched, code = REFUSALS.get(route, ("", 0))
    with route_to(route, path):
        child = subprocess.run([sys.executable, "-c", LIMITED_SAVE, str(path), patched, str(code),
                                str(len(earlier) + 100), "x" * 5000], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [str(errno.EFBIG)]
    assert path.read_bytes() == earlier and leftovers(folder) == []
    if route == "hard-linked":
        assert path.with_name("other.ini").read_bytes() == earlier


# Runs argv[1:] with Linux's fallocate refused as a file system without it
# refuses it (EOPNOTSUPP), through a seccomp filter; exits 99 when the
# filter cannot be installed.
WITHOUT_FALLOCATE = r"""
#include <errno.h>
#include <stddef.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (argc < 2 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog))
        return 99;
    execv(argv[1], argv + 1);
    return 98;
}
"""

# What fallocate gives in the child: its error number, 0 when it works.
FALLOCATE_ERRNO = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o666)
print(0 if libc.fallocate(fd, 0, 0, 4096) == 0 else ctypes.get_errno())
"""


@pytest.fixture(scope="module")
def without_fallocate(tmp_path_factory):
    """The launcher's path, compiled with the system's C compiler; skips
    where there is no compiler or no seccomp."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("nofallocate")
    source, launcher = folder / "launch.c", folder / "launch"
    source.write_text(WITHOUT_FALLOCATE)
    built = subprocess.run([compiler, "-o", str(launcher), str(source)], capture_output=True, text=True)
    if built.returncode:
        pytest.skip("the launcher does not build here: " + built.stderr[-500:])
    probe = subprocess.run([str(launcher), sys.executable, "-c", FALLOCATE_ERRNO, str(folder / "probe")],
                           capture_output=True, text=True, timeout=60)
    if probe.returncode == 99:
        pytest.skip("seccomp filters are not available here")
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.split() == [str(errno.EOPNOTSUPP)]  # the stand-in is in force
    return str(launcher)


@pytest.mark.parametrize("route", ["locked folder", *REFUSALS])
@pytest.mark.parametrize("limited", [False, True], ids=["room", "size limit"])
def test_in_place_save_where_the_file_system_cannot_reserve_space(tmp_path, without_fallocate, route, limited):
    """The in-place save grows the file by writing its new tail instead; a
    size limit then fails that write and the file is cut back.  The earlier
    file spans more than a block: the C library's stand-in for fallocate
    reads the blocks already there, which a write-only descriptor refuses."""
    folder = tmp_path / "folder"
    folder.mkdir()
    path = folder / "a.ini"
    earlier = ("[S]\nk = " + "é" * 3000 + "\n").encode()
    path.write_bytes(earlier)
    value = "x" * 10000
    patched, code = REFUSALS.get(route, ("", 0))
    limit = len(earlier) + 100 if limited else 1 << 30
    with route_to(route, path):
        child = subprocess.run([without_fallocate, sys.executable, "-c", LIMITED_SAVE, str(path), patched,
                                str(code), str(limit), value], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [str(errno.EFBIG) if limited else "saved"]
    assert path.read_bytes() == (earlier if limited else reference_text(value, earlier.decode()))
    assert leftovers(folder) == []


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

# Daemon threads save over and over with a config.write that fails, so each
# save is cleaning its temporary file up when the program ends; the program
# ends once every thread has failed `argv[2]` saves.  At exit the interpreter
# ends each thread that asks for the interpreter lock back (which the clean-up's
# os.close and os.unlink give up) wherever it is.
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

SANITIZED = bool(os.environ.get("SANITIZED_BUILD"))
# The sanitizer's own report about the exit-time unwind (see test_exit.py).
EXIT_SANITIZER_SUPPRESSIONS = "interceptor_name:sigaltstack\n"


def test_exit_while_a_failed_save_cleans_up_ends_normally(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if SANITIZED:
        suppressions = tmp_path / "asan.supp"
        suppressions.write_text(EXIT_SANITIZER_SUPPRESSIONS)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "suppressions=%s" % suppressions]))
    folder = tmp_path / "folder"
    folder.mkdir()
    runs = [subprocess.Popen([sys.executable, "-c", EXIT_WHILE_CLEANING_UP, str(folder / "a.ini"), "20"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            for _ in range(40)]
    results = []
    for child in runs:
        try:
            out, err = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
        results.append((child.returncode, out, err))
    failed = [r for r in results if r != (0, "True\n", "")]
    assert not failed, "%d of %d runs failed; first: %r" % (len(failed), len(results), failed[0])
    assert not (folder / "a.ini").exists()
