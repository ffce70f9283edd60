"""Pellucor: module surface, function metadata and the behaviour of TStream and
TMemoryStream, compared with the same classes written in plain Python below."""
import array
import builtins
import dataclasses
import importlib
import inspect
import io
import mmap
import operator
import os
import pickle
import sys
import types

import pytest

import Pellucor


# ---------------------------------------------------------------- plain-Python rendering

READ_COUNT = "Count must be between 0 and the size of Buffer in bytes"


def _writable_size(obj):
    """The size in bytes of obj's writable, contiguous buffer; None when it has none."""
    try:
        view = memoryview(obj)
    except TypeError:
        return None
    with view:
        return view.nbytes if not view.readonly and view.c_contiguous else None


class TStream:
    def __init__(self):
        self._stream = io.BytesIO()

    @property
    def Position(self) -> int:
        return self._stream.tell()

    @Position.setter
    def Position(self, value: int):
        self._stream.seek(value, io.SEEK_SET)

    @property
    def Size(self) -> int:
        current = self._stream.tell()
        self._stream.seek(0, io.SEEK_END)
        size = self._stream.tell()
        self._stream.seek(current, io.SEEK_SET)
        return size

    def Seek(self, Offset: int, Origin: int = io.SEEK_SET) -> int:
        """移動資料指標"""
        return self._stream.seek(Offset, Origin)

    def Read(self, Buffer, Count: int) -> int:
        """讀取 Count 個位元組到 Buffer"""
        size = _writable_size(Buffer)
        if size is not None and not isinstance(Buffer, bytearray):
            # A buffer that cannot grow: the count must fit it, checked
            # before anything is read.  Only an int (or subclass) counts.
            if not issubclass(type(Count), int) or not 0 <= operator.index(Count) <= size:
                raise ValueError(READ_COUNT)
            data = self._stream.read(Count)
            n = len(data)
            with memoryview(Buffer) as view, view.cast("B") as dst:
                dst[:n] = data
            return len(data)
        data = self._stream.read(Count)
        if isinstance(Buffer, bytearray):
            Buffer[:len(data)] = data
        return len(data)

    def Write(self, Buffer, Count: int) -> int:
        """寫入 Count 個位元組"""
        if not isinstance(Buffer, (bytes, bytearray)):
            raise TypeError("Buffer must be bytes or bytearray")
        self._stream.write(Buffer[:Count])
        return Count

    def ReadBuffer(self, Count: int) -> bytes:
        """讀取指定長度的 bytes"""
        return self._stream.read(Count)

    def WriteBuffer(self, Data: bytes):
        """直接寫入 bytes"""
        self._stream.write(Data)

    def Clear(self):
        """清空資料"""
        self._stream = io.BytesIO()

    def SetSize(self, NewSize: int):
        """設定串流大小"""
        if NewSize < 0:
            raise ValueError("NewSize must be >= 0")
        current = self._stream.tell()
        data = self._stream.getvalue()
        if NewSize < len(data):
            data = data[:NewSize]
        else:
            data = data + b"\x00" * (NewSize - len(data))
        self._stream = io.BytesIO(data)
        self._stream.seek(min(current, NewSize))

    def LoadFromFile(self, FileName: str):
        """從檔案載入"""
        if not os.path.exists(FileName):
            raise FileNotFoundError(FileName)
        with open(FileName, "rb") as f:
            self._stream = io.BytesIO(f.read())
        self._stream.seek(0)

    def SaveToFile(self, FileName: str):
        """儲存至檔案"""
        with open(FileName, "wb") as f:
            current = self._stream.tell()
            self._stream.seek(0)
            f.write(self._stream.read())
            self._stream.seek(current)

    def WriteObject(self, obj):
        """序列化並寫入任意 Python 物件（包含 dataclass）"""
        data = pickle.dumps(obj)
        self.Clear()
        self._stream.write(data)
        self._stream.seek(0)

    def ReadObject(self):
        """讀取並還原先前 WriteObject() 寫入的 Python 物件"""
        self._stream.seek(0)
        return pickle.loads(self._stream.read())


class TMemoryStream(TStream):
    """模擬 Vantrel5 的 TMemoryStream"""

    def __init__(self):
        super().__init__()


REF = types.SimpleNamespace(TStream=TStream, TMemoryStream=TMemoryStream)
CLASSES = ["TStream", "TMemoryStream"]


@dataclasses.dataclass
class Point:
    x: int
    label: str
    tags: list


def fresh_module():
    sys.modules.pop("Pellucor", None)
    try:
        return importlib.import_module("Pellucor")
    finally:
        sys.modules["Pellucor"] = Pellucor


def functions(cls):
    """(name, function) for every function in the namespace, accessors included."""
    for name, value in vars(cls).items():
        if isinstance(value, property):
            for part in ("fget", "fset"):
                if getattr(value, part) is not None:
                    yield f"{name}.{part}", getattr(value, part)
        elif inspect.isfunction(value) or type(value).__name__ == "function":
            yield name, value


# ---------------------------------------------------------------- surface

def test_module_surface():
    names = [k for k in vars(Pellucor) if k not in ("__name__", "__doc__", "__package__", "__loader__",
                                                     "__spec__", "__file__")]
    assert names == ["__annotations__", "io", "os", "pickle", "TStream", "TMemoryStream"]
    assert Pellucor.__annotations__ == {} and Pellucor.__doc__ is None
    assert (Pellucor.io, Pellucor.os, Pellucor.pickle) == (io, os, pickle)
    ns = {}
    exec("from Pellucor import *", ns)
    assert set(ns) - {"__builtins__"} == {"io", "os", "pickle", "TStream", "TMemoryStream"}


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape(name):
    ours, theirs = getattr(Pellucor, name), getattr(REF, name)
    assert type(ours) is type and ours.__module__ == "Pellucor" and ours.__qualname__ == name
    assert [b.__name__ for b in ours.__bases__] == [b.__name__ for b in theirs.__bases__]
    assert ours.__doc__ == theirs.__doc__
    assert list(vars(ours)) == list(vars(theirs))
    assert [k for k, _ in functions(ours)] == [k for k, _ in functions(theirs)]
    for (key, f), (_, g) in zip(functions(ours), functions(theirs)):
        for attr in ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__", "__annotations__"):
            assert getattr(f, attr) == getattr(g, attr), (key, attr)
        assert list(f.__annotations__) == list(g.__annotations__)
        assert inspect.signature(f) == inspect.signature(g), key
        assert f.__module__ == "Pellucor"


def test_property_shapes():
    for cls in (Pellucor.TStream, TStream):
        pos, size = vars(cls)["Position"], vars(cls)["Size"]
        assert type(pos) is property and type(size) is property
        assert pos.fget.__name__ == pos.fset.__name__ == "Position" and pos.fdel is None
        assert size.fset is None and size.fdel is None
        assert pos.__doc__ is None and size.__doc__ is None
    errors = []
    for cls in (Pellucor.TStream, TStream):
        with pytest.raises(AttributeError) as e:
            cls().Size = 1
        errors.append(str(e.value))
    assert errors[0] == errors[1]


def test_seek_default_is_taken_when_the_class_is_created(monkeypatch):
    monkeypatch.setattr(io, "SEEK_SET", 1)
    mod = fresh_module()
    assert mod.TStream.Seek.__defaults__ == (1,)
    monkeypatch.undo()
    s = mod.TStream()
    s.WriteBuffer(b"abcd")
    assert s.Seek(-1) == 3  # relative to the current position, as the default says
    assert Pellucor.TStream.Seek.__defaults__ == (0,)


@pytest.mark.parametrize("missing", ["io", "os", "pickle"])
def test_failing_standard_import_fails_the_load(monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    monkeypatch.delitem(sys.modules, "Pellucor")
    with pytest.raises(ImportError):
        importlib.import_module("Pellucor")
    assert "Pellucor" not in sys.modules


def test_loads_are_independent():
    mod = fresh_module()
    assert mod.TStream is not Pellucor.TStream
    assert mod.TMemoryStream.__mro__[1] is mod.TStream
    assert isinstance(mod.TMemoryStream(), mod.TStream)


# ---------------------------------------------------------------- behaviour against the Python rendering

def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as e:  # the comparison covers the exception's type and text
        return (type(e), str(e).replace("test_pellucor.", "Pellucor."))


def stream(cls, content=b"", pos=0):
    s = cls()
    s.WriteBuffer(content)
    s.Position = pos
    return s


# (content, position, action); the action returns what is compared besides
# the outcome, the final content and the final position.
CASES = {
    "new": (b"", 0, lambda s: (s.Position, s.Size)),
    "write-buffer": (b"", 0, lambda s: (s.WriteBuffer(b"abc"), s.Position, s.Size)),
    "read-partial": (b"abc", 1, lambda s: (lambda b: (s.Read(b, 2), b))(bytearray(b"wxyz"))),
    "read-grows-buffer": (b"abc", 0, lambda s: (lambda b: (s.Read(b, 3), b))(bytearray(b"q"))),
    "read-into-bytes": (b"abc", 0, lambda s: (s.Read(b"zz", 2), s.Position)),
    "read-into-none": (b"abc", 1, lambda s: s.Read(None, 5)),
    "read-at-end": (b"abc", 3, lambda s: (lambda b: (s.Read(b, 2), b))(bytearray(b"keep"))),
    "read-all": (b"abc", 1, lambda s: (lambda b: (s.Read(b, -1), b))(bytearray())),
    "read-locked-buffer": (b"abc", 0, lambda s: (lambda b: (memoryview(b), s.Read(b, 3)))(bytearray(b"x"))),
    "read-locked-buffer-fits": (b"abc", 0, lambda s: (lambda b: (memoryview(b), s.Read(b, 2), b))(bytearray(b"wxyz"))),
    "read-bad-count": (b"abc", 0, lambda s: s.Read(bytearray(), "2")),
    "read-into-view": (b"abcdef", 1, lambda s: (lambda b: (s.Read(memoryview(b)[1:], 3), b))(bytearray(b"wxyz"))),
    "read-into-view-too-many": (b"abcdef", 1, lambda s: (lambda b: (s.Read(memoryview(b), 5), b))(bytearray(4))),
    "read-into-view-index": (b"abcdef", 1, lambda s: s.Read(memoryview(bytearray(4)), Clearing(s, 2))),
    "write-partial": (b"abc", 0, lambda s: (s.Write(b"hello", 2), s.Write(b"hi", 10))),
    "write-bytearray": (b"abc", 3, lambda s: s.Write(bytearray(b"xyz"), -1)),
    "write-count-kept": (b"", 0, lambda s: (lambda c: s.Write(b"ab", c) is c)(10 ** 30)),
    "write-str": (b"abc", 1, lambda s: s.Write("abc", 2)),
    "write-memoryview": (b"abc", 1, lambda s: s.Write(memoryview(b"abc"), 2)),
    "write-bad-count": (b"abc", 1, lambda s: s.Write(b"abc", 1.5)),
    "read-buffer": (b"abc", 1, lambda s: (s.ReadBuffer(5), s.ReadBuffer(5))),
    "read-buffer-none": (b"abc", 1, lambda s: s.ReadBuffer(None)),
    "write-buffer-str": (b"abc", 1, lambda s: s.WriteBuffer("x")),
    "seek": (b"abcd", 1, lambda s: (s.Seek(0, 2), s.Seek(-1, 2), s.Seek(2), s.Seek(1, 1), s.Seek(Offset=0))),
    "seek-bad-origin": (b"abcd", 1, lambda s: s.Seek(0, 3)),
    "seek-negative": (b"abcd", 1, lambda s: s.Seek(-1)),
    "position-beyond-end": (b"abc", 10, lambda s: (s.Size, s.Position, s.WriteBuffer(b"z"), s.Size)),
    "position-negative": (b"abc", 1, lambda s: setattr(s, "Position", -1)),
    "position-float": (b"abc", 1, lambda s: setattr(s, "Position", 1.0)),
    "clear": (b"abc", 2, lambda s: (lambda old: (s.Clear(), old.getvalue(), old.tell(), old.writable()))(s._stream)),
    "set-size-grow": (b"abc", 3, lambda s: s.SetSize(5)),
    "set-size-cut": (b"abc", 3, lambda s: s.SetSize(2)),
    "set-size-same": (b"abc", 10, lambda s: s.SetSize(3)),
    "set-size-zero": (b"abc", 1, lambda s: s.SetSize(0)),
    "set-size-negative": (b"abc", 2, lambda s: s.SetSize(-1)),
    "set-size-float": (b"abc", 2, lambda s: s.SetSize(5.0)),
    "set-size-str": (b"abc", 2, lambda s: s.SetSize("5")),
    "write-object-int": (b"xyz", 2, lambda s: (s.WriteObject(1), s.Size, s.Position)),
    "object-round-trip": (b"", 0, lambda s: (s.WriteObject([1, 2]), s.ReadObject(), s.Position == s.Size,
                                             s.ReadObject())),
    "object-then-more-bytes": (b"", 0, lambda s: (s.WriteObject({"a": (1, 2.5)}), s.Seek(0, 2),
                                                  s.WriteBuffer(b"tail"), s.ReadObject())),
    "object-empty": (b"", 0, lambda s: s.ReadObject()),
    "object-garbage": (b"not a record", 3, lambda s: s.ReadObject()),
    "object-unpicklable": (b"abc", 2, lambda s: s.WriteObject(lambda: 0)),
    "int-subclass-arguments": (b"abcd", 1, lambda s: (s.Seek(True, False), setattr(s, "Position", True),
                                                      s.ReadBuffer(True), s.Write(b"xy", True))),
    "index-clears-during-read": (b"abcd", 1, lambda s: (s.ReadBuffer(Clearing(s, 2)), s.Size)),
    "index-clears-during-seek": (b"abcd", 1, lambda s: (s.Seek(Clearing(s, 3)), s.Position)),
    "index-clears-during-position": (b"abcd", 1, lambda s: (setattr(s, "Position", Clearing(s, 3)), s.Position)),
    "index-clears-during-write": (b"abcd", 1, lambda s: (s.Write(b"xyz", Clearing(s, 2)), s.Size)),
    "index-clears-during-read-into": (b"abcd", 1, lambda s: s.Read(bytearray(1), Clearing(s, 2))),
    "bad-call-missing": (b"", 0, lambda s: s.Seek()),
    "bad-call-surplus": (b"", 0, lambda s: s.Read(bytearray(), 1, 2)),
    "bad-call-keyword": (b"", 0, lambda s: s.Write(b"", Count=1, Buffer=b"", x=1)),
    "bad-call-double": (b"", 0, lambda s: s.SetSize(1, NewSize=2)),
}


class Clearing:
    """An index that empties the instance's stream while it is being used."""

    def __init__(self, stream, value):
        self.stream, self.value = stream, value

    def __index__(self):
        self.stream.Clear()
        return self.value

    def __eq__(self, other):  # outcomes of both renderings are compared
        return type(other) is Clearing and other.value == self.value

    __hash__ = None


class Recorder:
    """Stands for the in-memory stream and logs every method called on it."""

    def __init__(self, log, inner):
        self._log, self._inner = log, inner

    def __getattr__(self, name):
        method = getattr(self._inner, name)

        def call(*args):
            self._log.append((name, args))
            return method(*args)
        return call


def spied(cls):
    """A subclass whose `_stream` logs every fetch and assignment."""
    class Spied(cls):
        def __init__(self):
            self.log = []
            super().__init__()

        @property
        def _stream(self):
            self.log.append("fetch")
            return Recorder(self.log, self.__dict__["_real"])

        @_stream.setter
        def _stream(self, value):
            self.log.append(("assign", type(value).__name__))
            self.__dict__["_real"] = value
    return Spied


def run_case(cls, case, spy):
    content, pos, action = CASES[case]
    if spy:
        cls = spied(cls)
    s = stream(cls, content, pos)
    if spy:
        s.log.clear()
    result = outcome(action, s)
    real = s.__dict__["_real"] if spy else s._stream
    return result, real.getvalue(), real.tell(), (s.log if spy else None)


@pytest.mark.parametrize("spy", [False, True], ids=["plain", "spied"])
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name", CLASSES)
def test_behaviour_matches_python(name, case, spy):
    ours = run_case(getattr(Pellucor, name), case, spy)
    theirs = run_case(getattr(REF, name), case, spy)
    assert ours == theirs


@pytest.mark.parametrize("name", CLASSES)
def test_documented_results(name):
    """A few results stated outright, so the Python rendering is not the only witness."""
    s = stream(getattr(Pellucor, name), b"abc", 1)
    buf = bytearray(b"wxyz")
    assert (s.Read(buf, 2), bytes(buf), s.Position) == (2, b"bcyz", 3)
    s.Position = 10
    s.WriteBuffer(b"z")
    assert s._stream.getvalue() == b"abc" + bytes(7) + b"z" and s.Size == 11
    s.WriteObject(1)
    assert s._stream.getvalue() == bytes.fromhex("80044B012E") and (s.Size, s.Position) == (5, 0)


# ---------------------------------------------------------------- Read into any writable buffer

def _mmap(content):
    m = mmap.mmap(-1, len(content))
    m.write(content)
    return m


# Each maker gives (Buffer, the object whose bytes show what Read did).
BUFFERS = {
    "bytearray": lambda: (lambda b: (b, b))(bytearray(b"wxyz")),
    "bytearray-subclass": lambda: (lambda b: (b, b))(type("Sub", (bytearray,), {})(b"wxyz")),
    "memoryview": lambda: (lambda b: (memoryview(b), b))(bytearray(b"wxyz")),
    "memoryview-slice": lambda: (lambda b: (memoryview(b)[2:], b))(bytearray(b"uvwxyz")),
    "array-B": lambda: (lambda a: (a, a))(array.array("B", b"wxyz")),
    "array-i": lambda: (lambda a: (a, a))(array.array("i", [-1, 7])),
    "mmap": lambda: (lambda m: (m, m))(_mmap(b"wxyz")),
    "bytes": lambda: (b"wxyz", b"wxyz"),
    "none": lambda: (None, None),
    "readonly-view": lambda: (lambda b: (memoryview(b).toreadonly(), b))(bytearray(b"wxyz")),
    "strided-view": lambda: (lambda b: (memoryview(b)[::2], b))(bytearray(b"wxyz")),
}


class Index:
    """Converts through __index__ only, and counts how often it does."""

    def __init__(self, value):
        self.value, self.calls = value, 0

    def __index__(self):
        self.calls += 1
        return self.value


COUNTS = {
    "zero": lambda size: 0,
    "below": lambda size: size - 1,
    "at": lambda size: size,
    "above": lambda size: size + 1,
    "negative": lambda size: -1,
    "huge": lambda size: 10 ** 30,
    "bool": lambda size: True,
    "float": lambda size: 2.0,
    "str": lambda size: "2",
    "index": lambda size: Index(2),
}


def _buffer_size(obj):
    with memoryview(obj) as view:
        return view.nbytes


def read_into(cls, buffer_kind, count_kind, pos):
    s = stream(cls, b"abcdefghij", pos)
    buffer, backing = BUFFERS[buffer_kind]()
    count = COUNTS[count_kind](4 if buffer is None else _buffer_size(buffer))
    result = outcome(s.Read, buffer, count)
    seen = None if backing is None else bytes(backing)
    calls = count.calls if isinstance(count, Index) else None
    if isinstance(backing, mmap.mmap):
        backing.close()
    return result, seen, calls, s._stream.getvalue(), s.Position


@pytest.mark.parametrize("pos", [0, 8, 10], ids=["start", "near-end", "at-end"])
@pytest.mark.parametrize("count_kind", COUNTS)
@pytest.mark.parametrize("buffer_kind", BUFFERS)
def test_read_into_buffers_matches_python(buffer_kind, count_kind, pos):
    ours = read_into(Pellucor.TStream, buffer_kind, count_kind, pos)
    assert ours == read_into(TStream, buffer_kind, count_kind, pos)


@pytest.mark.parametrize("name", CLASSES)
def test_read_into_buffers_documented(name):
    """The results stated outright, so the Python rendering is not the only witness."""
    s = stream(getattr(Pellucor, name), b"abcdefgh", 0)
    buf = bytearray(8)
    assert (s.Read(memoryview(buf)[2:], 4), bytes(buf), s.Position) == (4, b"\0\0abcd\0\0", 4)
    ints = array.array("i", [0, 0])
    assert s.Read(ints, 8) == 4 and ints.tobytes() == b"efgh" + bytes(4)
    m = _mmap(b"....")
    s.Position = 6
    assert (s.Read(m, 4), m[:], s.Position) == (2, b"gh..", 8)
    s.Position = 1
    for count in (5, -1, 2.0, Index(1)):
        with pytest.raises(ValueError, match=f"^{READ_COUNT}$"):
            s.Read(m, count)
        assert s.Position == 1 and m[:] == b"gh.."
    m.close()
    with pytest.raises(ValueError, match="^mmap closed or invalid$"):
        s.Read(m, 1)
    assert s.Position == 1
    # No writable buffer: the count read, nothing filled, as before.
    assert (s.Read(b"zz", 2), s.Read(None, 2), s.Position) == (2, 2, 5)


class ReadHook(io.BytesIO):
    """A stream whose read runs `hook(data)` and returns what it gives."""

    def __init__(self, content, hook):
        super().__init__(content)
        self.hook = hook

    def read(self, *args):
        return self.hook(super().read(*args))


def _resize(a, n):
    del a[n:]
    a.extend(b"." * (n - len(a)))


# (buffer maker, count, hook run in the stream's read on (buffer, data)).
READ_HOOKS = {
    "mmap-closed": (lambda: _mmap(b"wxyz"), 3, lambda b, data: (b.close(), data)[1]),
    "view-released": (lambda: memoryview(bytearray(b"wxyz")), 3, lambda b, data: (b.release(), data)[1]),
    "array-shrunk": (lambda: array.array("B", b"wxyz"), 3, lambda b, data: (_resize(b, 1), data)[1]),
    "array-grown": (lambda: array.array("B", b"wxyz"), 3, lambda b, data: (_resize(b, 6), data)[1]),
    "more-than-asked": (lambda: array.array("B", b"wxyz"), 2, lambda b, data: data * 3),
    "fewer-than-asked": (lambda: array.array("B", b"wxyz"), 3, lambda b, data: data[:1]),
    "str": (lambda: array.array("B", b"wxyz"), 3, lambda b, data: data.decode()),
    "bytearray": (lambda: array.array("B", b"wxyz"), 3, lambda b, data: bytearray(data)),
    "strided-view": (lambda: array.array("B", b"wxyz"), 2, lambda b, data: memoryview(data * 2)[::2]),
    "int-view": (lambda: array.array("B", bytes(8)), 8, lambda b, data: memoryview(data).cast("i")),
    "own-bytes": (lambda: array.array("B", b"wxyz"), 2, lambda b, data: memoryview(b)[2:].tobytes()),
}


@pytest.mark.parametrize("case", READ_HOOKS)
def test_read_into_buffer_after_the_stream_ran_code(case):
    make, count, hook = READ_HOOKS[case]
    results = []
    for cls in (Pellucor.TStream, TStream):
        buffer = make()
        s = cls()
        s._stream = ReadHook(b"abcdefgh", lambda data: hook(buffer, data))
        result = outcome(s.Read, buffer, count)
        try:
            seen = bytes(buffer)
        except ValueError as e:  # closed or released
            seen = str(e)
        results.append((result, seen, s.Position))
    assert results[0] == results[1]


def test_set_size_leaves_the_content_it_was_given_alone():
    """SetSize builds data + zeros anew: a getvalue() result held elsewhere keeps its bytes."""
    results = []
    for cls in (Pellucor.TStream, TStream):
        kept = bytearray(b"abc")

        class Handing(io.BytesIO):
            def getvalue(self):
                return kept

        s = cls()
        s._stream = Handing(b"abc")
        s._stream.seek(2)
        s.SetSize(5)
        results.append((bytes(kept), s._stream.getvalue(), s.Position))
    assert results[0] == results[1] == (b"abc", b"abc\0\0", 2)


def test_set_size_always_replaces_the_stream_but_refuses_negative_sizes():
    s = stream(Pellucor.TStream, b"abc", 2)
    before = s._stream
    with pytest.raises(ValueError, match=r"^NewSize must be >= 0$"):
        s.SetSize(-1)
    assert s._stream is before and (before.getvalue(), before.tell()) == (b"abc", 2)
    s.SetSize(3)
    assert s._stream is not before and not before.closed and s.Position == 2


def test_stream_attribute_is_whatever_the_caller_put_there():
    s = Pellucor.TStream()
    replacement = io.BytesIO(b"hello")
    s._stream = replacement
    assert (s.Size, s.ReadBuffer(2), s.Position) == (5, b"he", 2)
    assert s._stream is replacement


def test_module_attributes_are_looked_up_at_each_use(monkeypatch):
    made = []

    class LoggedBytesIO(io.BytesIO):
        def __init__(self, *a):
            made.append(a)
            super().__init__(*a)

    fake_io = types.SimpleNamespace(BytesIO=LoggedBytesIO, SEEK_SET=io.SEEK_CUR, SEEK_END=io.SEEK_END)
    s = stream(Pellucor.TStream, b"abcd", 1)
    monkeypatch.setattr(Pellucor, "io", fake_io)
    s.Position = 2  # SEEK_SET now names "from the current position"
    assert s.Position == 3
    s.Clear()
    assert type(s._stream) is LoggedBytesIO and made == [()]
    monkeypatch.setattr(Pellucor, "pickle", types.SimpleNamespace(dumps=lambda o: b"<%d>" % o, loads=bytes.upper))
    s.WriteObject(7)
    assert (s._stream.getvalue(), s.ReadObject()) == (b"<7>", b"<7>")
    # Built-ins stay the interpreter's own even when the module has a namesake.
    monkeypatch.setattr(Pellucor, "open", None, raising=False)
    monkeypatch.setattr(Pellucor, "isinstance", None, raising=False)
    s.WriteBuffer(b"z")
    assert s.Read(bytearray(), 5) == 0


class LoggingBytesIO(io.BytesIO):
    def __init__(self, *args):
        super().__init__(*args)
        self.log = []

    def tell(self):
        self.log.append("tell")
        return super().tell()

    def seek(self, *args):
        self.log.append(("seek", args))
        return super().seek(*args)

    def read(self, *args):
        self.log.append(("read", args))
        return super().read(*args)

    def write(self, data):
        self.log.append(("write", bytes(data)))
        return super().write(data)


def shadowed_bytesio(content):
    """A plain BytesIO whose own instance attributes shadow its methods."""
    b = io.BytesIO(content)
    b.log = []
    for name in ("tell", "seek", "read", "write"):
        method = getattr(b, name)
        setattr(b, name, (lambda n, m: lambda *a: (b.log.append((n, a)), m(*a))[1])(name, method))
    return b


STEPS = [
    lambda s: s.Position,
    lambda s: setattr(s, "Position", 1),
    lambda s: s.Size,
    lambda s: s.Seek(1, 1),
    lambda s: s.Read(bytearray(2), 2),
    lambda s: s.Write(b"xyz", 2),
    lambda s: s.ReadBuffer(1),
    lambda s: s.WriteBuffer(b"q"),
]


@pytest.mark.parametrize("make", [LoggingBytesIO, shadowed_bytesio], ids=["subclass", "instance-attributes"])
def test_stream_methods_are_called_by_name(make):
    logs = []
    for cls in (Pellucor.TStream, TStream):
        s = cls()
        s._stream = make(b"abcdef")
        results = [step(s) for step in STEPS]
        logs.append((results, s._stream.log, s._stream.getvalue()))
    assert logs[0] == logs[1] and logs[0][1]


def test_changes_to_class_or_instance_reach_the_next_call():
    class Sub(Pellucor.TStream):
        pass

    s = Sub()
    s.WriteBuffer(b"abc")
    assert (s.Size, s.Position) == (3, 3)
    other = io.BytesIO(b"xy")
    Sub._stream = property(lambda self: other)  # a data descriptor wins over the instance dict
    assert (s.Size, s.Position) == (2, 0)
    del Sub._stream
    assert s.Position == 3
    t = Sub()
    t.__dict__ = s.__dict__  # shared dict: both see the same stream
    assert t.Position == 3
    s._stream = io.BytesIO(b"12345")
    assert (t.Size, s.Size) == (5, 5)
    errors = []
    for cls in (Sub, type("Sub", (TStream,), {})):
        u = cls()
        del u._stream
        with pytest.raises(AttributeError) as e:
            u.Position
        errors.append(str(e.value))
    assert errors[0] == errors[1] == "'Sub' object has no attribute '_stream'"


def test_stream_methods_are_fetched_before_their_arguments(monkeypatch):
    """`self._stream.seek(x, io.SEEK_SET)`: the stream and its method come first."""
    log = []
    real_io = io

    class LoggedIo:
        def __getattr__(self, name):
            log.append(("io", name))
            return getattr(real_io, name)

    class LoggedSize(int):
        def __lt__(self, other):
            log.append(("lt", other))
            return int(self) < other

    def spy(base):
        class Spy(base):
            @property
            def _stream(self):
                log.append("fetch")
                return Recorder(log, self.__dict__["_real"])

            @_stream.setter
            def _stream(self, value):
                self.__dict__["_real"] = value
        return Spy

    logs = []
    for module in (Pellucor, sys.modules[__name__]):
        s = stream(spy(module.TStream), b"abcdef", 5)
        monkeypatch.setattr(module, "io", LoggedIo())
        log.clear()
        s.Position = 2
        s.Size
        s.SetSize(LoggedSize(4))
        monkeypatch.undo()
        logs.append(list(log))
    assert logs[0] == logs[1]


class CollidingKey:
    """An instance-dict key whose hash equals that of "_stream": every lookup
    of `_stream` compares with it, running its __eq__."""

    def __init__(self, on_compare):
        self.on_compare, self.calls = on_compare, 0

    def __hash__(self):
        return hash("_stream")

    def __eq__(self, other):
        self.calls += 1
        if self.on_compare:
            action, self.on_compare = self.on_compare, None
            action()
        return False


def colliding_case(cls, on_compare):
    class Sub(cls):
        pass

    s = Sub()
    key = CollidingKey(None)
    d = {key: 1}
    d["_stream"] = Finalized(b"old")
    s.__dict__ = d
    del d
    key.on_compare = on_compare and (lambda: on_compare(s))
    key.calls = 0
    out = [outcome(lambda: (s.Position, s.Size, s.Seek(1), s.ReadBuffer(1), s.Position))]
    out.append(outcome(lambda: (s.WriteBuffer(b"z"), s.Write(b"xy", 1), s.Size, s.Position)))
    return out, key.calls, s.__dict__.get("_stream").getvalue(), Finalized.log


class Finalized(io.BytesIO):
    log = []

    def __del__(self):
        Finalized.log.append(self.getvalue())


@pytest.mark.parametrize("on_compare", [
    None,
    lambda s: setattr(s, "__dict__", {"_stream": io.BytesIO(b"new")}),  # frees the dict being read
    lambda s: s.Clear(),
    lambda s: setattr(type(s), "_stream", property(lambda self: io.BytesIO(b"cls"))),
], ids=["count", "replace-dict", "clear", "class-attribute"])
def test_instance_dict_with_a_colliding_key(on_compare):
    results = []
    for cls in (Pellucor.TStream, TStream):
        Finalized.log = []
        results.append(colliding_case(cls, on_compare))
    assert results[0] == results[1]


@pytest.mark.parametrize("module", [Pellucor, REF], ids=["ours", "python"])
def test_write_object_calls_clear_through_the_instance(module):
    class Keeping(module.TStream):
        def Clear(self):
            self.cleared = True
            self._stream.seek(0)

    s = stream(Keeping, b"0123456789", 4)
    s.WriteObject(1)
    assert s.cleared and s._stream.getvalue() == pickle.dumps(1) + b"56789" and s.Position == 0


def test_memory_stream_init_follows_the_instance_mro():
    calls = []

    class Between(Pellucor.TStream):
        def __init__(self):
            calls.append("between")
            super().__init__()

    class Both(Pellucor.TMemoryStream, Between):
        pass

    s = Both()
    assert calls == ["between"] and s.Size == 0
    Pellucor.TMemoryStream.__init__(s)
    assert calls == ["between", "between"]
    errors = []
    for module in (Pellucor, REF):
        with pytest.raises(TypeError) as e:
            module.TMemoryStream.__init__(5)
        errors.append(str(e.value))
    assert errors[0] == errors[1]


# ---------------------------------------------------------------- files

@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("content,pos", [(b"abcde", 2), (b"abc", 10), (b"", 0), (bytes(range(256)) * 4, 700)])
def test_save_and_load_round_trip(tmp_path, name, content, pos):
    cls = getattr(Pellucor, name)
    path = tmp_path / "s.bin"
    path.write_bytes(b"old content that must go away")
    s = stream(cls, content, pos)
    s.SaveToFile(str(path))
    assert path.read_bytes() == content and s.Position == pos
    t = stream(cls, b"previous", 3)
    old = t._stream
    t.LoadFromFile(path)  # any path form that os.path.exists and open take
    assert (t._stream.getvalue(), t.Position) == (content, 0) and t._stream is not old


def test_load_missing_file_keeps_the_stream(tmp_path):
    s = stream(Pellucor.TStream, b"abc", 2)
    before = s._stream
    name = str(tmp_path / "missing.bin")
    with pytest.raises(FileNotFoundError) as e:
        s.LoadFromFile(name)
    assert type(e.value) is FileNotFoundError and e.value.args == (name,)
    assert (e.value.errno, e.value.filename) == (None, None)
    assert s._stream is before and s.Position == 2
    for other in (name.encode(), 987654):  # bytes, and a file descriptor that is not open
        with pytest.raises(FileNotFoundError) as e:
            s.LoadFromFile(other)
        assert e.value.args == (other,)


@pytest.mark.parametrize("name", CLASSES)
def test_object_record_file_round_trip(tmp_path, name):
    path = str(tmp_path / "p.bin")
    value = Point(3, "中文", [1, {"k": None}])
    s = getattr(Pellucor, name)()
    s.WriteObject(value)
    s.SaveToFile(path)
    with open(path, "rb") as f:
        assert f.read() == pickle.dumps(value)
    t = Pellucor.TMemoryStream()
    t.LoadFromFile(path)
    back = t.ReadObject()
    assert back == value and back is not value and back.tags is not value.tags


def test_files_are_closed_when_a_step_fails(tmp_path, monkeypatch):
    opened = []
    real_open = builtins.open

    def tracking_open(*args):
        f = real_open(*args)
        opened.append((args[1], f))
        return f

    monkeypatch.setattr(builtins, "open", tracking_open)
    path = tmp_path / "f.bin"
    path.write_bytes(b"kept?")
    s = stream(Pellucor.TStream, b"abc", 1)
    s._stream = types.SimpleNamespace(tell=lambda: 1, seek=lambda *a: 0, read=lambda: "text")
    with pytest.raises(TypeError):
        s.SaveToFile(str(path))
    assert path.read_bytes() == b""  # emptied before the stream was read

    class Exploding(io.BytesIO):
        def __init__(self, data):
            raise RuntimeError("boom")

    monkeypatch.setattr(Pellucor, "io", types.SimpleNamespace(BytesIO=Exploding))
    with pytest.raises(RuntimeError, match="boom"):
        s.LoadFromFile(str(path))
    assert [m for m, _ in opened] == ["wb", "rb"] and all(f.closed for _, f in opened)


def test_with_block_honours_exit_suppression(monkeypatch, tmp_path):
    """The file's context manager decides, as a with statement lets it."""
    class Swallowing:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            seen.append(exc[0])
            return True

        def read(self):
            raise OSError("unreadable")

    results = []
    for module in (Pellucor, REF):
        seen = []
        path = tmp_path / "x"
        path.write_bytes(b"")
        monkeypatch.setattr(builtins, "open", lambda *a: Swallowing())
        s = stream(module.TStream, b"abc", 2)
        s.LoadFromFile(str(path))
        monkeypatch.undo()
        results.append((seen, s._stream.getvalue(), s.Position))
    assert results[0] == results[1] == ([OSError], b"abc", 0)


class ExcInfoFile:
    """A file object whose __exit__ records what sys.exc_info() shows it,
    and whose read or write fails as asked."""

    def __init__(self, seen, fail):
        self.seen, self.fail = seen, fail

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        info = sys.exc_info()
        self.seen.append((exc[0], info[0], info[1] is exc[1], info[2] is exc[2]))
        if self.fail == "exit":
            raise KeyError("from exit")

    def read(self):
        if self.fail in ("read", "exit"):
            raise OSError("unreadable")
        return b"data"

    def write(self, data):
        if self.fail == "write":
            raise OSError("unwritable")


@pytest.mark.parametrize("method", ["LoadFromFile", "SaveToFile"])
@pytest.mark.parametrize("fail", [None, "read", "write", "exit"])
@pytest.mark.parametrize("outer", [False, True], ids=["no-outer", "inside-except"])
def test_exit_sees_the_body_exception_in_exc_info(monkeypatch, tmp_path, method, fail, outer):
    """Inside __exit__, sys.exc_info() is the body's exception (None when the
    body ended normally, the exception being handled around the call then),
    and an exception raised there carries the body's as its context."""
    path = tmp_path / "x"
    path.write_bytes(b"")
    results = []
    for module in (Pellucor, REF):
        seen = []
        monkeypatch.setattr(builtins, "open", lambda *a: ExcInfoFile(seen, fail))
        s = stream(module.TStream, b"abc", 1)
        if method == "SaveToFile" and fail == "exit":
            s._stream = types.SimpleNamespace(tell=lambda: 0, seek=lambda *a: 0,
                                              read=lambda: (_ for _ in ()).throw(OSError("stream")))

        def call():
            try:
                getattr(s, method)(str(path))
            except Exception as e:
                return type(e), str(e), type(e.__context__), sys.exc_info()[0]
            return None, sys.exc_info()[0]
        if outer:
            try:
                raise LookupError("outer")
            except LookupError:
                got = call()
                after = sys.exc_info()[0]
        else:
            got, after = call(), sys.exc_info()[0]
        monkeypatch.undo()
        results.append((seen, got, after))
    assert results[0] == results[1]
    assert results[0][0]
