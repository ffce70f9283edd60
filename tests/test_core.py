"""The shared core seen through Qelvoria's classes: the function type and the
protocol slots that serve a class's own C++ bodies."""
import gc
import importlib
import sys

import pytest

import Qelvoria


def fresh_module():
    saved = sys.modules.pop("Qelvoria")
    try:
        return importlib.import_module("Qelvoria")
    finally:
        sys.modules["Qelvoria"] = saved


@pytest.mark.parametrize("make", [
    lambda t: t(),
    lambda t: t("Add", "self value"),
    lambda t: object.__new__(t),
    lambda t: t.__new__(t),
])
def test_function_type_makes_no_instances_from_python(make):
    with pytest.raises(TypeError):
        make(type(Qelvoria.DynamicArray.Add))


def test_protocol_method_removed_from_the_class_during_its_own_call():
    mod = fresh_module()
    cls = mod.DynamicArray

    def initial():
        del cls.__init__
        gc.collect()
        yield 1

    arr = cls(initial())
    assert arr.items == [1]
    with pytest.raises(TypeError, match=r"^DynamicArray\(\) takes no arguments$"):
        cls([2])


def test_read_only_function_attributes_match_python():
    def py():
        pass
    ours = Qelvoria.TList.Add
    assert ours.__closure__ is None and ours.__globals__ is vars(Qelvoria)
    for attr in ("__globals__", "__builtins__", "__closure__"):
        with pytest.raises(AttributeError) as a:
            setattr(py, attr, {})
        with pytest.raises(AttributeError) as b:
            setattr(ours, attr, {})
        assert str(a.value) == str(b.value)


def test_daemon_threads_inside_methods_at_exit_end_cleanly():
    """The interpreter ends daemon threads that ask for its lock while it
    exits; a thread doing so inside one of our methods (here a sort key that
    releases the lock) must end without aborting the process."""
    import subprocess
    script = (
        "import threading, time, Qelvoria\n"
        "a = Qelvoria.DynamicArray(list(range(50)))\n"
        "def work():\n"
        "    while True:\n"
        "        a.Sort(key=lambda x: (time.sleep(0), x)[1])\n"
        "for _ in range(4):\n"
        "    threading.Thread(target=work, daemon=True).start()\n"
        "time.sleep(0.05)\n"
    )
    for _ in range(8):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and done.stderr == "", done.stderr


def test_instance_attribute_reads_follow_class_changes():
    mod = fresh_module()
    cls = mod.DynamicArray
    a = cls([1])
    assert a.Length() == 1 and a.Length() == 1
    cls.items = property(lambda self: [1, 2, 3])
    assert a.Length() == 3 and len(a) == 3
    del cls.items
    assert a.Length() == 1
    cls.items = [9, 9]          # a plain class attribute: the instance's own wins
    assert a.Length() == 1
    del a.items
    assert a.Length() == 2
    a.items = [5]
    cls.__getattribute__ = lambda self, n: [7, 7, 7, 7] if n == "items" else object.__getattribute__(self, n)
    assert a.Length() == 4
    del cls.__getattribute__
    assert a.Length() == 1


def test_instance_dict_with_a_colliding_key_is_consulted_as_python_does():
    import qelvoria_reference as ref
    counts = []
    for module in (Qelvoria, ref):
        calls = []

        class Collider:
            def __hash__(self):
                return hash("items")

            def __eq__(self, other):
                calls.append(other)
                return False
        arr = module.DynamicArray([1])
        arr.__dict__[Collider()] = 0
        results = [arr.Add(2), arr.Length(), arr[0]]
        arr.Insert(0, 3)
        counts.append((results, len(calls), arr.items))
    assert counts[0] == counts[1]


def test_instance_dict_replaced_during_an_attribute_read():
    import qelvoria_reference as ref
    outcomes = []
    for module in (Qelvoria, ref):
        arr = module.DynamicArray([1, 2])

        class Collider:
            def __hash__(self):
                return hash("items")

            def __eq__(self, other):
                arr.__dict__ = {"items": [9]}
                gc.collect()
                return False
        arr.__dict__[Collider()] = 0
        outcomes.append((arr.Length(), arr.Length(), arr.items))
    assert outcomes[0] == outcomes[1]


# ---------------------------------------------------------------------------
# The audited attribute read and the shortcuts built on it.  Each scenario is
# run on our class and on its plain-Python twin, and everything observable
# (results, final state, how often hostile code ran) must agree.

import qelvoria_reference as qref  # noqa: E402
import Wendrith  # noqa: E402
from test_wendrith import Reference as WendrithReference  # noqa: E402


def colliding_key(name, on_eq):
    """A non-str key with the same hash as `name`, running `on_eq` at every
    comparison the dict lookup makes with it."""
    class Key:
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            on_eq(other)
            return False
    return Key()


# Qelvoria calls whose result may come from a skipped second fetch, with the
# array state they start from.
QELVORIA_CALLS = [
    ("DynamicArray", lambda cls: cls([1, 2, 3, 4, 5]), lambda a: a.Add(9)),
    ("DynamicArray", lambda cls: cls([1, 2, 3, 4, 5]), lambda a: a.Insert(2, 9)),
    ("DynamicArray", lambda cls: cls([1, 2, 3, 4, 5]), lambda a: a.Insert(-1, 9)),
    ("DynamicArray", lambda cls: cls([1, 2, 3, 4, 5]), lambda a: a.Insert(7, 9)),
    ("TList", lambda cls: cls(), lambda a: [a.Add(i) for i in range(5)] and a.Add(9)),
    ("TStringList", lambda cls: cls(), lambda a: [a.Add(str(i), i) for i in range(5)] and a.Add("9", 9)),
]
QELVORIA_IDS = ["Add", "Insert", "Insert-negative", "Insert-past-end", "TList.Add", "TStringList.Add"]


def state_of(a):
    return {k: v for k, v in vars(a).items() if isinstance(k, str)}, type(a).__name__


@pytest.mark.parametrize("clsname, make, call", QELVORIA_CALLS, ids=QELVORIA_IDS)
def test_class_switched_by_a_property_during_the_first_read(clsname, make, call):
    """A subclass property `items` that switches the instance back to the
    base class and returns a fresh list: the plain method's second fetch of
    `items` then reads the instance dict (Add(9) on five elements gives 4)."""
    outcomes = []
    for module in (Qelvoria, qref):
        base = getattr(module, clsname)
        a = make(base)

        class Switching(base):
            @property
            def items(self):
                self.__class__ = base
                return []
        a.__class__ = Switching
        outcomes.append((call(a), state_of(a)))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("clsname, make, call", QELVORIA_CALLS, ids=QELVORIA_IDS)
@pytest.mark.parametrize("name", ["items", "_objects"])
def test_colliding_instance_key_runs_as_often_as_in_python(clsname, make, call, name):
    outcomes = []
    for module in (Qelvoria, qref):
        seen = []
        a = make(getattr(module, clsname))
        a.__dict__[colliding_key(name, seen.append)] = 0
        outcomes.append((call(a), len(seen), state_of(a)))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1] > 0 or name == "_objects"


@pytest.mark.parametrize("clsname, make, call", QELVORIA_CALLS, ids=QELVORIA_IDS)
def test_instance_dict_replaced_during_the_first_read(clsname, make, call):
    outcomes = []
    for module in (Qelvoria, qref):
        a = make(getattr(module, clsname))
        replacement = {k: (list(v) + ["new"] if isinstance(v, list) else v) for k, v in vars(a).items()}

        def swap(other, a=a, replacement=replacement):
            if vars(a) is not replacement:
                a.__dict__ = replacement
                gc.collect()
        a.__dict__[colliding_key("items", swap)] = 0
        outcomes.append((call(a), state_of(a)))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("clsname, make, call", QELVORIA_CALLS, ids=QELVORIA_IDS)
def test_class_attribute_set_during_the_first_read(clsname, make, call):
    """The instance dict's colliding key gives the class a property `items`
    in the middle of the first read: the second fetch must see it."""
    outcomes = []
    for module in (Qelvoria, qref):
        base = getattr(module, clsname)

        class Sub(base):
            pass
        a = make(Sub)
        shadow = []

        def give_property(other):
            if "items" not in Sub.__dict__:
                Sub.items = property(lambda self: shadow)
        a.__dict__[colliding_key("items", give_property)] = 0
        outcomes.append((call(a), shadow, state_of(a)))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("clsname, make, call", QELVORIA_CALLS, ids=QELVORIA_IDS)
def test_colliding_key_in_a_class_dict_runs_as_often_as_in_python(clsname, make, call):
    """A non-str key in a class dict of the MRO: the type-side lookup could
    run its __eq__, so the read must be the interpreter's own, once."""
    outcomes = []
    for module in (Qelvoria, qref):
        seen = []
        base = getattr(module, clsname)
        a = make(base)
        a.__class__ = type("Sub", (base,), {colliding_key("items", seen.append): 0})
        outcomes.append((call(a), len(seen), state_of(a)))
    assert outcomes[0] == outcomes[1]


# Wendrith: the direct construction (NewInstance) and __init__'s `set`.

def wendrith_pair(monkeypatch, make_subclass=None):
    """Our AnsiString and the reference, each possibly replaced in its module
    by a subclass that results are then made from."""
    import test_wendrith
    pair = []
    for module, attr, cls in ((Wendrith, "AnsiString", Wendrith.AnsiString),
                              (test_wendrith, "Reference", WendrithReference)):
        if make_subclass:
            sub = make_subclass(cls)
            monkeypatch.setattr(module, attr, sub)
            cls = sub
        pair.append(cls)
    return pair


WENDRITH_CALLS = [
    lambda s: s.Trim(),
    lambda s: s.SubString(2, 3),
    lambda s: s.SubString(2, 3, "unicode"),
    lambda s: s + "xy",
    lambda s: s.UpperCase(),
]


def wendrith_state(s):
    # The reference class is named Reference; its role is AnsiString's.
    return type(s).__name__.replace("Reference", "AnsiString"), {k: v for k, v in vars(s).items() if isinstance(k, str)}


def test_init_survives_the_instance_dict_freed_by_a_set_lookup():
    """`self.set` is looked up while a colliding key's __eq__ replaces (and
    frees) the instance dict; the lookup must hold the dict it reads."""
    outcomes = []
    for cls in (Wendrith.AnsiString, WendrithReference):
        s = cls("a")
        calls = []

        class Key:
            def __hash__(self):
                return hash("set")

            def __eq__(self, o):
                calls.append(o)
                s.__dict__ = {"encoding": "byte", "_data": b""}
                gc.collect()
                return False
        s.__dict__[Key()] = 1
        cls.__init__(s, "b")
        outcomes.append((len(calls), wendrith_state(s), s.c_str()))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("call", WENDRITH_CALLS)
def test_construction_with_a_colliding_key_in_the_class_dict(monkeypatch, call):
    seen = {}

    def sub(cls):
        log = seen.setdefault(cls, [])
        return type("Sub", (cls,), {colliding_key("__init__", log.append): 0})
    bases = Wendrith.AnsiString, WendrithReference
    ours, ref = wendrith_pair(monkeypatch, sub)
    outcomes = []
    for cls, base in zip((ours, ref), bases):
        r = call(cls("abcdef"))
        outcomes.append((wendrith_state(r), r.c_str(), len(seen[base])))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("call", WENDRITH_CALLS)
def test_construction_follows_init_reassigned_on_the_class(monkeypatch, call):
    def sub(cls):
        return type("Sub", (cls,), {})
    ours, ref = wendrith_pair(monkeypatch, sub)
    outcomes = []
    for cls in (ours, ref):
        s = cls("abcdef")
        base_init = cls.__init__

        def init(self, text="", encoding="byte", base_init=base_init):
            base_init(self, text.upper() + "!", "unicode")
        cls.__init__ = init
        r = call(s)
        outcomes.append((wendrith_state(r), r.c_str()))
        del cls.__init__
        r = call(s)
        outcomes.append((wendrith_state(r), r.c_str()))
    assert outcomes[:2] == outcomes[2:]


@pytest.mark.parametrize("call", WENDRITH_CALLS + [lambda s: s.str(), lambda s: s.Length()])
def test_wendrith_class_switched_by_a_property(call):
    """A subclass property `encoding` that switches the instance back to the
    base class: every later read of the word sees the instance dict."""
    outcomes = []
    for cls in (Wendrith.AnsiString, WendrithReference):
        s = cls("測試abc")
        base = cls

        class Switching(cls):
            @property
            def encoding(self):
                self.__class__ = base
                return "unicode"

            @encoding.setter
            def encoding(self, value):
                self.__dict__["encoding"] = value
        s.__class__ = Switching
        try:
            r = call(s)
            r = wendrith_state(r) if isinstance(r, cls) else r
        except UnicodeDecodeError as e:   # utf-8 reading Big5 bytes
            r = str(e)
        outcomes.append((r, wendrith_state(s)))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("name", ["encoding", "_data", "set"])
def test_wendrith_colliding_instance_key_runs_as_often_as_in_python(name):
    outcomes = []
    for cls in (Wendrith.AnsiString, WendrithReference):
        seen = []
        s = cls("測試abc")
        s.__dict__[colliding_key(name, seen.append)] = 0
        results = [s.str(), s.c_str(), s.Length(), s[1]]
        cls.__init__(s, "xyz")
        results.append(s.c_str())
        outcomes.append((results, len(seen)))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1] > 0


def test_set_reassigned_on_the_class_during_its_own_lookup(monkeypatch):
    """The instance dict's colliding key rebinds `set` on the class while
    __init__ fetches it: the method found before the rebinding is called,
    as LOAD_METHOD holds it."""
    def sub(cls):
        return type("Sub", (cls,), {})
    outcomes = []
    for cls in wendrith_pair(monkeypatch, sub):
        s = cls("abc")
        replaced = []

        def rebind(other, cls=cls):
            if not replaced:
                replaced.append(True)
                cls.set = lambda self, text: setattr(self, "_data", b"rebound")
        s.__dict__[colliding_key("set", rebind)] = 0
        cls.__init__(s, "first")
        first = s.c_str()
        cls.__init__(s, "second")
        outcomes.append((first, s.c_str()))
    assert outcomes[0] == outcomes[1]


@pytest.fixture
def fake_big5():
    """Replaces the codec registry's `big5` by a codec of our own (encoding
    'abc' as b'ABC' and decoding any bytes as 'fake'), restoring the
    registry and its cache afterwards."""
    import codecs
    import encodings

    def encode(text, errors="strict"):
        return text.upper().encode("ascii", "replace"), len(text)

    def decode(data, errors="strict"):
        return "fake", len(data)
    info = codecs.CodecInfo(encode, decode, name="big5")

    def search(name):
        return info if name == "big5" else None
    codecs.unregister(encodings.search_function)
    codecs.register(search)
    try:
        yield
    finally:
        codecs.unregister(search)
        codecs.register(encodings.search_function)


def test_big5_follows_the_codec_registry(fake_big5):
    # Made while the fake codec is registered: the interpreter's own
    # str.encode / bytes.decode follow it, and so must every read here.
    expected = "abc".encode("big5", errors="replace")
    assert expected == b"ABC"
    s = Wendrith.AnsiString("abc")
    r = WendrithReference("abc")
    assert s.c_str() == r.c_str() == expected
    assert s.str() == r.str() == b"xyz".decode("big5", errors="replace")
    assert Wendrith.AnsiString.strlen("abcd") == WendrithReference.strlen("abcd")


def test_big5_codec_restored_after_a_replacement():
    """Run after a replacement was in place (the fixture above): the real
    codec is the one used again."""
    s = Wendrith.AnsiString("測試")
    assert s.c_str() == "測試".encode("big5") and s.str() == "測試"


def test_big5_follows_a_codec_info_marked_not_text():
    """The registry's own CodecInfo changed in place: str.encode refuses a
    codec that is not a text encoding, and so must every Big5 store."""
    import codecs
    made = Wendrith.AnsiString("warm")   # the codec as it is, in use
    info = codecs.lookup("big5")
    info._is_text_encoding = False
    try:
        outcomes = []
        for action in (lambda: "abc".encode("big5", errors="replace"), lambda: Wendrith.AnsiString("abc"),
                       lambda: b"abc".decode("big5", errors="replace"), made.str):
            with pytest.raises(LookupError) as caught:
                action()
            outcomes.append(str(caught.value))
        assert outcomes[0] == outcomes[1] and outcomes[2] == outcomes[3]
    finally:
        del info._is_text_encoding
    assert Wendrith.AnsiString("測").c_str() == "測".encode("big5")


# Pellucor: `_stream` read through the audited read at every use; io.BytesIO's
# own C methods called directly only after a plain read of an exact,
# attribute-free BytesIO; io.<name> read from an exact module's dict.

import io  # noqa: E402
import types  # noqa: E402

import Pellucor  # noqa: E402
import test_pellucor  # noqa: E402
from test_pellucor import TStream as PellucorReference  # noqa: E402

PELLUCOR_CALLS = [
    lambda s: s.Position,
    lambda s: setattr(s, "Position", 2),
    lambda s: s.Size,
    lambda s: s.Seek(1, 1),
    lambda s: s.ReadBuffer(2),
    lambda s: s.WriteBuffer(b"xy"),
    lambda s: s.Write(b"pqr", 2),
    lambda s: (lambda b: (s.Read(b, 3), bytes(b)))(bytearray(2)),
    lambda s: s.SetSize(4),
    lambda s: s.WriteObject(5) or s.ReadObject(),
]
PELLUCOR_IDS = ["Position", "Position-set", "Size", "Seek", "ReadBuffer", "WriteBuffer", "Write", "Read",
                "SetSize", "Objects"]


def pellucor_stream(cls, content=b"abcdef", pos=3):
    s = cls()
    s._stream.write(content)
    s._stream.seek(pos)
    return s


def pellucor_state(s):
    stream = vars(s).get("_stream")
    return (type(s).__name__, sorted(k for k in vars(s) if isinstance(k, str)),
            stream.getvalue() if stream is not None else None, stream.tell() if stream is not None else None)


def pellucor_outcome(call, s):
    try:
        return call(s)
    except Exception as e:      # the same failure on both sides
        return type(e), str(e)


@pytest.mark.parametrize("call", PELLUCOR_CALLS, ids=PELLUCOR_IDS)
def test_pellucor_colliding_stream_key_runs_as_often_as_in_python(call):
    outcomes = []
    for cls in (Pellucor.TStream, PellucorReference):
        seen = []
        s = pellucor_stream(cls)
        s.__dict__[colliding_key("_stream", seen.append)] = 0
        outcomes.append((pellucor_outcome(call, s), len(seen), pellucor_state(s)))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1] > 0


@pytest.mark.parametrize("call", PELLUCOR_CALLS, ids=PELLUCOR_IDS)
@pytest.mark.parametrize("name", ["tell", "seek", "read", "write"])
def test_pellucor_colliding_key_in_the_bytesio_dict(call, name):
    """An entry in the BytesIO's own instance dict: the method lookup reads
    that dict (running the key's __eq__), so no direct call may skip it."""
    outcomes = []
    for cls in (Pellucor.TStream, PellucorReference):
        seen = []
        s = pellucor_stream(cls)
        s._stream.__dict__[colliding_key(name, seen.append)] = 0
        outcomes.append((pellucor_outcome(call, s), len(seen), pellucor_state(s)))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("call", PELLUCOR_CALLS, ids=PELLUCOR_IDS)
def test_pellucor_instance_dict_replaced_during_the_stream_read(call):
    outcomes = []
    for cls in (Pellucor.TStream, PellucorReference):
        s = pellucor_stream(cls)
        replacement = {"_stream": io.BytesIO(b"0123456789")}

        def swap(other, s=s, replacement=replacement):
            if vars(s) is not replacement:
                s.__dict__ = replacement
                gc.collect()
        s.__dict__[colliding_key("_stream", swap)] = 0
        outcomes.append((pellucor_outcome(call, s), pellucor_state(s)))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("call", PELLUCOR_CALLS, ids=PELLUCOR_IDS)
def test_pellucor_class_switched_by_a_property_during_the_stream_read(call):
    """A subclass property `_stream` that switches the instance back to the
    base class and hands out a stream of its own: every later read sees the
    instance dict."""
    outcomes = []
    for cls in (Pellucor.TStream, PellucorReference):
        s = pellucor_stream(cls)
        handed = io.BytesIO(b"handed out")

        class Switching(cls):
            @property
            def _stream(self, base=cls, handed=handed):
                self.__class__ = base
                return handed

            @_stream.setter
            def _stream(self, value):
                self.__dict__["_stream"] = value
        s.__class__ = Switching
        outcomes.append((pellucor_outcome(call, s), pellucor_state(s), handed.getvalue(), handed.tell()))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("call", PELLUCOR_CALLS, ids=PELLUCOR_IDS)
@pytest.mark.parametrize("change", ["stream-property", "stream-method"])
def test_pellucor_class_changed_during_the_stream_read(call, change):
    """During the first read of `_stream`, a colliding key gives the class a
    `_stream` property, or gives the stream's (mutable) class a new method:
    whatever is read or called afterwards must see the change."""
    outcomes = []
    for cls in (Pellucor.TStream, PellucorReference):
        log = []

        class Stream(io.BytesIO):
            pass

        class Sub(cls):
            pass
        s = pellucor_stream(Sub)
        s._stream = Stream(b"abcdef")
        other = io.BytesIO(b"other stream")

        def hostile(_, Sub=Sub, Stream=Stream, other=other):
            if change == "stream-property" and "_stream" not in vars(Sub):
                Sub._stream = property(lambda self: other, lambda self, v: self.__dict__.__setitem__("_stream", v))
            elif change == "stream-method" and "tell" not in vars(Stream):
                Stream.tell = lambda self: log.append("tell") or 1
                Stream.seek = lambda self, *a: log.append(("seek", a)) or 0
        s.__dict__[colliding_key("_stream", hostile)] = 0
        outcomes.append((pellucor_outcome(call, s), log, pellucor_state(s), other.getvalue(), other.tell()))
    assert outcomes[0] == outcomes[1]


def pellucor_io_module(on_eq, name="SEEK_SET"):
    """A module standing in for `io`: the real attributes, plus a key whose
    hash collides with `name`."""
    fake = types.ModuleType("io")
    fake.BytesIO, fake.SEEK_SET, fake.SEEK_END = io.BytesIO, io.SEEK_SET, io.SEEK_END
    vars(fake)[colliding_key(name, on_eq)] = 0
    return fake


@pytest.mark.parametrize("call", PELLUCOR_CALLS + [lambda s: s.Clear()], ids=PELLUCOR_IDS + ["Clear"])
@pytest.mark.parametrize("name", ["SEEK_SET", "SEEK_END", "BytesIO"])
def test_pellucor_io_module_with_a_colliding_key(monkeypatch, call, name):
    outcomes = []
    for module, cls in ((Pellucor, Pellucor.TStream), (test_pellucor, PellucorReference)):
        seen = []
        s = pellucor_stream(cls)
        monkeypatch.setattr(module, "io", pellucor_io_module(seen.append, name))
        outcomes.append((pellucor_outcome(call, s), len(seen), pellucor_state(s)))
        monkeypatch.undo()
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("call", PELLUCOR_CALLS + [lambda s: s.Clear()], ids=PELLUCOR_IDS + ["Clear"])
def test_pellucor_io_module_class_switched(monkeypatch, call):
    """`io` turned into an instance of a module subclass whose property
    SEEK_SET / SEEK_END switches it back: no longer an exact module, so its
    own attribute protocol decides."""
    outcomes = []
    for module, cls in ((Pellucor, Pellucor.TStream), (test_pellucor, PellucorReference)):
        log = []

        class Switching(types.ModuleType):
            @property
            def SEEK_SET(self):
                log.append("SEEK_SET")
                self.__class__ = types.ModuleType
                return io.SEEK_CUR
            SEEK_END = SEEK_SET
        fake = pellucor_io_module(lambda other: None, "unused")
        fake.__class__ = Switching
        s = pellucor_stream(cls)
        monkeypatch.setattr(module, "io", fake)
        results = [pellucor_outcome(call, s), pellucor_outcome(call, s)]
        monkeypatch.undo()
        outcomes.append((results, log, pellucor_state(s)))
    assert outcomes[0] == outcomes[1]


# The audited read remembers its last plain read per function (the type's
# version, the instance dict and its version).  Between two calls anything
# may change; each change must reach the next call exactly as in Python.
def _dynamic_array(module, items):
    return module.DynamicArray(list(items))


def _stream(module, content):
    s = module.TStream() if module is Pellucor else module()
    s._stream.write(bytes(content))
    s._stream.seek(1)
    return s


REMEMBERED_READS = [
    # (make an instance from content, read it, the attribute it reads)
    (lambda c: Qelvoria.DynamicArray(list(c)), lambda a: (a.Length(), a[0], a.ToList()), "items"),
    (lambda c: Qelvoria.DynamicArray(list(c)), lambda a: (len(a), a.Contains(c0 := a.items[0] if a.items else 0), c0),
     "items"),
    (lambda c: _stream(Pellucor, c), lambda s: (s.Position, s.Size, s.Seek(0, 1)), "_stream"),
    (lambda c: _stream(Pellucor, c), lambda s: (s.ReadBuffer(2), s.Position, setattr(s, "Position", 1)), "_stream"),
]
REMEMBERED_IDS = ["DynamicArray", "DynamicArray-len", "TStream-position", "TStream-read"]


def _fresh_value(name, content):
    return list(content) if name == "items" else _stream(Pellucor, content)._stream


@pytest.mark.parametrize("make, read, name", REMEMBERED_READS, ids=REMEMBERED_IDS)
def test_remembered_read_sees_every_change_between_calls(make, read, name):
    """Each change between two calls: the attribute rebound, the dict
    replaced, the class given a property, the instance switched to a class
    with one and back; and instances of one class read in turn."""
    a, b = make(b"\x01\x02\x03"), make(b"\x07\x08\x09\x0a")
    expected_b = read(make(b"\x07\x08\x09\x0a"))
    assert read(a) == read(make(b"\x01\x02\x03"))
    for _ in range(3):   # one function, two instances in turn
        assert read(b) == expected_b
        assert read(a) == read(make(b"\x01\x02\x03"))

    setattr(a, name, _fresh_value(name, b"\x05\x06"))
    assert read(a) == read(make(b"\x05\x06"))

    a.__dict__ = {name: _fresh_value(name, b"\x04")}
    assert read(a) == read(make(b"\x04"))

    base = type(a)

    class WithProperty(base):
        pass
    c = make(b"\x01\x02")
    c.__class__ = WithProperty
    assert read(c) == read(make(b"\x01\x02"))
    fixed = _fresh_value(name, b"\x09\x09\x09")
    setattr(WithProperty, name, property(lambda self: fixed))
    assert read(c) == read(make(b"\x09\x09\x09"))
    c.__class__ = base
    assert read(c) == read(make(b"\x01\x02"))


@pytest.mark.parametrize("make, read, name", REMEMBERED_READS, ids=REMEMBERED_IDS)
def test_remembered_read_never_serves_a_freed_instance(make, read, name):
    """Instances made and dropped in turn reuse the memory of the ones before
    (dicts and objects from free lists): every read gives its own content."""
    for i in range(1, 300):
        content = bytes([i % 256, (i * 7) % 256, 3])
        a = make(content)
        assert read(a) == read(make(content))
        del a


@pytest.mark.parametrize("change", ["rebind-name", "replace-module", "module-getattr", "switch-class"])
def test_pellucor_remembered_io_read_sees_every_change_between_calls(monkeypatch, change):
    """`io.SEEK_END` and `io.SEEK_SET` read once plainly and remembered: a
    rebound name, another module bound as `io`, a name taken away from a
    module with __getattr__, or the module made an instance of a subclass
    with a property, reach the next call exactly as in Python."""
    outcomes = []
    for module, cls in ((Pellucor, Pellucor.TStream), (test_pellucor, PellucorReference)):
        log = []
        fake = pellucor_io_module(lambda other: None, "unused")
        del vars(fake)[next(k for k in vars(fake) if not isinstance(k, str))]  # exact-str keys only
        monkeypatch.setattr(module, "io", fake)
        s = pellucor_stream(cls)
        results = [pellucor_outcome(lambda s: (s.Size, s.Position), s)]
        if change == "rebind-name":
            fake.SEEK_END = io.SEEK_CUR
        elif change == "replace-module":
            other = pellucor_io_module(lambda other: None, "unused")
            other.SEEK_SET, other.SEEK_END = io.SEEK_CUR, io.SEEK_CUR
            monkeypatch.setattr(module, "io", other)
        elif change == "module-getattr":
            del fake.SEEK_END
            fake.__getattr__ = lambda name: log.append(name) or io.SEEK_SET
        else:
            class WithProperty(types.ModuleType):
                @property
                def SEEK_SET(self):
                    log.append("SEEK_SET")
                    return io.SEEK_CUR
            fake.__class__ = WithProperty
        s.Position = 2
        results.append(pellucor_outcome(lambda s: (s.Size, s.Position), s))
        outcomes.append((results, log, pellucor_state(s)))
        monkeypatch.undo()
    assert outcomes[0] == outcomes[1]


# ---------------------------------------------------------------------------
# A native except / finally / with block saves and restores the thread's
# current exception entry, as the interpreter's own handler does.  Inside a
# generator or coroutine that is the generator's own entry (empty), while
# sys.exc_info() answers its caller's exception from further down: a block
# run there while the caller handles an exception must not leave the
# caller's exception behind in the generator.

import builtins  # noqa: E402
import codecs  # noqa: E402
import ctypes  # noqa: E402
import pickle  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402

import Drasmund  # noqa: E402
import Kimbrask  # noqa: E402
import test_drasmund  # noqa: E402


@pytest.fixture(scope="module")
def kimbrask_plain():
    """The plain-Python Kimbrask (test_kimbrask's reference), importable by
    name for mock.patch."""
    from test_kimbrask import REFERENCE
    module = types.ModuleType("kimbrask_plain")
    exec(compile(REFERENCE, "kimbrask_plain.py", "exec"), vars(module))
    sys.modules[module.__name__] = module
    yield module
    del sys.modules[module.__name__]


class _Pause:
    def __await__(self):
        yield


def _seen_later():
    """sys.exc_info()[0] in the running generator, and the type of the
    __context__ that a new exception raised there gets."""
    seen = sys.exc_info()[0]
    try:
        raise RuntimeError("later")
    except RuntimeError as e:
        return seen, type(e.__context__)


def _run_quietly(action, evidence):
    try:
        evidence.append(action())
    except Exception as e:  # noqa: BLE001 - what the action raised is part of the outcome
        evidence.append((type(e), str(e), type(e.__context__)))


def _in_generator(action, evidence):
    _run_quietly(action, evidence)
    yield
    yield _seen_later()


async def _in_coroutine(action, evidence):
    _run_quietly(action, evidence)
    await _Pause()
    return _seen_later()


def _started_in_an_except_block(kind, action):
    """Starts a generator (or coroutine) inside an except block; it runs
    `action` there, and is resumed after the block ended."""
    evidence = []
    try:
        raise KeyError("the caller's")
    except KeyError:
        runner = (_in_generator if kind == "generator" else _in_coroutine)(action, evidence)
        runner.send(None)
    try:
        seen = runner.send(None)
    except StopIteration as stop:
        seen = stop.value
    return seen, sys.exc_info()[0], evidence


class _FailingFile:
    """What open() returned: its read and write fail; its __exit__ suppresses
    the body's exception or raises its own."""

    def __init__(self, exit_action):
        self.exit_action = exit_action

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.exit_action == "raise":
            raise KeyError("from __exit__")
        return True

    def read(self):
        raise OSError("unreadable")

    def write(self, data):
        raise OSError("unwritable")


def _timer_main_loop(monkeypatch, module, capsys):
    """TTimer.Execute, its main loop's sleep raising: the error is handled
    (Stop, the error line) and Execute returns."""
    def sleep(seconds):
        raise ValueError("no sleep")
    monkeypatch.setattr(module, "time", types.SimpleNamespace(sleep=sleep))
    return lambda: (module.TTimer().Execute(), capsys.readouterr().out)


def _stream_file(method, exit_action):
    def make(monkeypatch, module, capsys, tmp_path):
        path = tmp_path / "stream.bin"
        path.write_bytes(b"on disk")
        monkeypatch.setattr(builtins, "open", lambda *a: _FailingFile(exit_action))
        s = (Pellucor.TStream if module is Pellucor else PellucorReference)()
        return lambda: (getattr(s, method)(str(path)), s._stream.getvalue())
    return make


def _import_to_the_end(monkeypatch, module, capsys, tmp_path):
    """HyperDynamicArray's import: the load's EOFError at the end of the file
    is handled (the position is checked) and the import ends quietly."""
    path = tmp_path / "records.pkl"
    path.write_bytes(pickle.dumps(1) + pickle.dumps("two"))
    added = []
    stub = types.SimpleNamespace(Add=added.append)
    cls = Drasmund.HyperDynamicArray if module is Drasmund else test_drasmund.HyperDynamicArray
    return lambda: (cls._load_pickle_to_mysql(stub, str(path)), list(added))


NATIVE_HANDLERS = {
    # id: (our module, make the action from (monkeypatch, module, capsys, tmp_path))
    "timer-main-loop-error": (Kimbrask, lambda mp, m, cap, tmp: _timer_main_loop(mp, m, cap)),
    "load-exit-suppresses": (Pellucor, _stream_file("LoadFromFile", "suppress")),
    "load-exit-raises": (Pellucor, _stream_file("LoadFromFile", "raise")),
    "save-exit-suppresses": (Pellucor, _stream_file("SaveToFile", "suppress")),
    "save-exit-raises": (Pellucor, _stream_file("SaveToFile", "raise")),
    "import-reaches-the-end": (Drasmund, _import_to_the_end),
}


@pytest.mark.parametrize("kind", ["generator", "coroutine"])
@pytest.mark.parametrize("handler", sorted(NATIVE_HANDLERS))
def test_native_handler_restores_the_generators_own_exception_entry(monkeypatch, capsys, tmp_path,
                                                                      kimbrask_plain, kind, handler):
    ours, make = NATIVE_HANDLERS[handler]
    plain = {Kimbrask: kimbrask_plain, Pellucor: test_pellucor, Drasmund: test_drasmund}[ours]
    outcomes = []
    for module in (ours, plain):
        action = make(monkeypatch, module, capsys, tmp_path)
        outcomes.append(_started_in_an_except_block(kind, action))
        monkeypatch.undo()
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][2][0]  # the handler ran and left its trace


# ---------------------------------------------------------------------------
# Remembered type-side answers across sys._clear_type_cache(): the
# interpreter numbers version tags from 0 again, so a class changed after a
# clear can carry the very tag remembered before it, with other contents.
# Each case runs the same steps after two clears alike (so that the class is
# handed the same tag again), then changes the class and runs them after a
# third clear.

def _walk_with_getattr(c):
    getattr(c, "__doc__", None)


def _walk_with_types_own_lookup(c):
    # past any metaclass's __getattribute__, as some inspection tools read
    # a class: the type-side lookup on the class itself, which tags it
    type.__getattribute__(c, "__doc__")


def _after_clears(steps, change, walk=None, reset=sys._clear_type_cache):
    def cleared():
        reset()
        if walk:   # a walker over every class, as inspection tools do
            for c in object.__subclasses__():
                walk(c)
        return steps()
    before = [cleared(), cleared()]
    change()
    return before, cleared()


def _dynamic_array_case(module):
    class Sub(module.DynamicArray):
        pass
    a = Sub([1, 2])
    return (lambda: (a.Length(), len(a), a[0], a.ToList(), a.Add(5))), \
        (lambda: setattr(Sub, "items", property(lambda self: [7, 8, 9])))


def _wendrith_case(module):
    cls = Wendrith.AnsiString if module is Wendrith else WendrithReference

    class Sub(cls):
        pass

    def setter(self, text):
        self._data = b"set by the subclass"
        return self
    return (lambda: Sub("abc").c_str()), (lambda: setattr(Sub, "set", setter))


def _pellucor_case(module):
    class Stream(io.BytesIO):
        pass
    s = (Pellucor.TStream if module is Pellucor else PellucorReference)()
    s._stream = Stream(b"abcdef")
    s._stream.seek(2)
    return (lambda: (s.Position, s.Size, s.ReadBuffer(1), s.Seek(2))), \
        (lambda: setattr(Stream, "tell", lambda self: 42))


CHANGED_CLASS_CASES = pytest.mark.parametrize("module, plain, case", [
    (Qelvoria, qref, _dynamic_array_case),
    (Wendrith, WendrithReference, _wendrith_case),
    (Pellucor, PellucorReference, _pellucor_case),
], ids=["DynamicArray-items", "AnsiString-set", "TStream-stream-tell"])


def _changed_class_outcomes(module, plain, case, **resets):
    outcomes = []
    for side in (module, plain):
        steps, change = case(side)
        outcomes.append(_after_clears(steps, change, **resets))
    assert outcomes[0][1] != outcomes[0][0][1]  # the change shows
    return outcomes


@pytest.mark.parametrize("walk", [None, _walk_with_getattr, _walk_with_types_own_lookup],
                         ids=["plain", "walked", "walked-by-type-getattribute"])
@CHANGED_CLASS_CASES
def test_class_changed_after_a_cleared_type_cache(module, plain, case, walk):
    ours, theirs = _changed_class_outcomes(module, plain, case, walk=walk)
    assert ours == theirs


@pytest.fixture
def tag_counter():
    """The interpreter's version-tag counter (a static of libpython, found by
    its symbol), so a test can let it wrap as 2**32 tags later it would."""
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("no nm to find the interpreter's tag counter with")
    anchor = ctypes.cast(ctypes.pythonapi.Py_Initialize, ctypes.c_void_p).value
    with open("/proc/self/maps") as maps:
        for line in maps:
            span, _, _, _, _, *path = line.split()
            low, high = (int(x, 16) for x in span.split("-"))
            if low <= anchor < high and path:
                image = path[0]
                break
        else:
            pytest.skip("the interpreter's image is not a file")

    def symbols(*options):
        out = subprocess.run([nm, *options, image], capture_output=True, text=True).stdout
        return {f[2]: int(f[0], 16) for f in map(str.split, out.splitlines()) if len(f) == 3}
    counter = symbols().get("next_version_tag")
    if counter is None:
        pytest.skip("the interpreter's tag counter is not among its symbols")
    base = anchor - symbols("-D")["Py_Initialize"]
    return ctypes.c_uint.from_address(base + counter)


@CHANGED_CLASS_CASES
def test_class_changed_after_the_tag_counter_wrapped(module, plain, case, tag_counter):
    """The counter run out: the next tag taken is 0 again, which invalidates
    every tag, and the numbers are handed out once more from the start."""
    def wrapped():
        tag_counter.value = 0
    ours, theirs = _changed_class_outcomes(module, plain, case, reset=wrapped)
    assert ours == theirs


@pytest.mark.parametrize("walk", [None, _walk_with_types_own_lookup], ids=["plain", "walked-by-type-getattribute"])
def test_codec_info_marked_not_text_after_a_cleared_type_cache(monkeypatch, walk):
    """str.encode refuses a codec whose CodecInfo class says it is not a
    text encoding; so must a Big5 store trusted before a clear."""
    def steps():
        codecs.lookup("big5")._is_text_encoding  # the class is looked up first, as before
        outcomes = []
        for make in (lambda: Wendrith.AnsiString("abc").c_str(),
                     lambda: "abc".encode("big5", errors="replace")):
            try:
                outcomes.append(make())
            except LookupError as e:
                outcomes.append(str(e))
        return outcomes
    before, after = _after_clears(steps, lambda: monkeypatch.setattr(codecs.CodecInfo, "_is_text_encoding", False),
                                  walk)
    assert before[0][0] == before[0][1] == b"abc"
    assert after[0] == after[1] and "not a text encoding" in after[1]


def test_pellucor_stream_subclass_methods_follow_every_change():
    """A stream of a BytesIO subclass that leaves the methods to BytesIO is
    served by BytesIO's own C methods; every change of where `stream.tell`
    and `stream.seek` come from reaches the next call."""
    outcomes = []
    for cls in (Pellucor.TStream, PellucorReference):
        class Stream(io.BytesIO):
            pass

        class Other(io.BytesIO):
            def seek(self, *args):
                return 0

        s = cls()
        s._stream = Stream(b"abcdef")
        s._stream.seek(2)

        def read():
            return s.Position, s.Size, s.ReadBuffer(1), s.Seek(1, 1), s.Position
        steps = [read()]
        Stream.tell = lambda self: 7
        steps.append(read())
        del Stream.tell
        steps.append(read())
        s._stream.tell = lambda: 9
        steps.append(read())
        del s._stream.tell
        steps.append(read())
        s._stream.__class__ = Other
        steps.append(read())
        outcomes.append(steps)
    assert outcomes[0] == outcomes[1]
