"""Wendrith.AnsiString: text held as Big5 or UTF-8 bytes.

Most behaviour is checked against `Reference`, the same class written in
plain Python below: metadata, results and exceptions (type and message) are
compared over tables of cases.  Expectations that do not come from the
reference come from the interpreter's own codecs.
"""
import builtins
import importlib
import inspect
import sys

import pytest

import Wendrith

A = Wendrith.AnsiString


class Reference:
    def __init__(self, Pms_str: str = "", encoding: str = "byte"):
        """
        encoding:
            'byte' -> Vantrel5 byte模式（中文佔兩個byte）
            'unicode' -> Unicode 字元模式
        """
        self.encoding = encoding
        self.set(Pms_str)

    def set(self, Pms_str: str):
        if self.encoding == "byte":
            self._data = Pms_str.encode("big5", errors="replace")
        else:
            self._data = Pms_str.encode("utf-8")
        return self

    def str(self):
        if self.encoding == "byte":
            return self._data.decode("big5", errors="replace")
        return self._data.decode("utf-8")

    def __str__(self):
        return self.str()

    def c_str(self):
        return self._data

    def __getitem__(self, index):
        return self._data[index]

    def SubString(self, start: int, length: int = None, mode: builtins.str = None):
        mode = mode or self.encoding
        if mode == "unicode":
            text = self.str()
            begin = start - 1
            piece = text[begin:] if length is None else text[begin:begin + length]
            return Reference(piece, encoding=self.encoding)
        if mode == "byte":
            begin = start - 1
            piece = self._data[begin:] if length is None else self._data[begin:begin + length]
            if self.encoding == "byte":
                text = piece.decode("big5", errors="replace")
            else:
                text = piece.decode("utf-8", errors="replace")
            return Reference(text, encoding=self.encoding)
        raise ValueError("mode must be 'byte' or 'unicode'")

    def Length(self, mode: builtins.str = None):
        mode = mode or self.encoding
        if mode == "unicode":
            return len(self.str())
        if mode == "byte":
            return len(self._data)
        raise ValueError("mode must be 'byte' or 'unicode'")

    @staticmethod
    def strlen(Pms_str: builtins.str, encoding: builtins.str = "byte"):
        if encoding == "unicode":
            return len(Pms_str)
        if encoding == "byte":
            return len(Pms_str.encode("big5", errors="replace"))
        raise ValueError("encoding must be 'byte' or 'unicode'")

    def Trim(self):
        return Reference(self.str().strip(), encoding=self.encoding)

    def UpperCase(self):
        return Reference(self.str().upper(), encoding=self.encoding)

    def LowerCase(self):
        return Reference(self.str().lower(), encoding=self.encoding)

    def Pos(self, sub: builtins.str):
        at = self.str().find(sub)
        return at + 1 if at >= 0 else 0

    @staticmethod
    def StringOfChar(char: builtins.str, count: int, encoding="byte"):
        return Reference(char * count, encoding=encoding)

    @staticmethod
    def sprintf(fmt: builtins.str, *args, encoding="byte"):
        return Reference(fmt % args, encoding=encoding)

    def __add__(self, other):
        if isinstance(other, Reference):
            text = self.str() + other.str()
        elif isinstance(other, builtins.str):
            text = self.str() + other
        else:
            raise TypeError("Can only add AnsiString or str")
        return Reference(text, encoding=self.encoding)

    def __iadd__(self, other):
        if isinstance(other, Reference):
            text = self.str() + other.str()
        elif isinstance(other, builtins.str):
            text = self.str() + other
        else:
            raise TypeError("Can only add AnsiString or str")
        if self.encoding == "byte":
            self._data = text.encode("big5", errors="replace")
        else:
            self._data = text.encode("utf-8")
        return self


FUNCTIONS = [name for name, value in vars(Reference).items() if callable(value) or isinstance(value, staticmethod)]
TEXTS = ["", "abc 中文", "test--測試1234", "  test--測試1234  ", "€uro ÄÖ 😀", "\tＡｂｃ　測\n"]
WORDS = ["byte", "unicode", "Byte", " byte", "utf-8", "", None]


def outcome(action, cls):
    """What an action does with one class: its result, or its error."""
    try:
        result = action(cls)
    except Exception as exc:  # the comparison is the point
        return ("raises", type(exc), str(exc).replace(cls.__name__, "AnsiString"))
    return ("returns", normal(result, cls))


def normal(value, cls):
    if isinstance(value, cls):
        return ("instance", type(value) is cls, value.encoding, value.c_str())
    if isinstance(value, (list, tuple)):
        return [normal(v, cls) for v in value]
    return value


def same(action):
    mine, ref = outcome(action, A), outcome(action, Reference)
    assert mine == ref
    return mine


@pytest.fixture
def fresh():
    """A separate load of the module, for tests that change the class."""
    saved = sys.modules.pop("Wendrith")
    try:
        yield importlib.import_module("Wendrith")
    finally:
        sys.modules["Wendrith"] = saved


# ---------------------------------------------------------------------------
# Surface


def test_module_surface():
    assert Wendrith.__doc__ is None
    assert [n for n in vars(Wendrith) if not n.startswith("__")] == ["AnsiString"]
    assert A.__bases__ == (object,) and type(A) is type
    assert (A.__doc__, A.__module__, A.__qualname__, A.__name__) == (None, "Wendrith", "AnsiString", "AnsiString")
    assert list(vars(A)) == list(vars(Reference))
    for absent in ["__len__", "__iter__", "__eq__", "__hash__", "__repr__", "__contains__", "__setitem__", "__radd__"]:
        assert absent not in vars(A)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_metadata(name):
    raw, ref = vars(A)[name], vars(Reference)[name]
    fn = raw.__func__ if isinstance(raw, staticmethod) else raw
    rf = ref.__func__ if isinstance(ref, staticmethod) else ref
    assert isinstance(raw, staticmethod) == isinstance(ref, staticmethod)
    assert fn.__name__ == name
    assert fn.__qualname__ == rf.__qualname__.replace("Reference", "AnsiString")
    assert fn.__module__ == "Wendrith"
    assert fn.__doc__ == rf.__doc__
    assert fn.__defaults__ == rf.__defaults__
    assert fn.__kwdefaults__ == rf.__kwdefaults__
    assert list(fn.__annotations__.items()) == list(rf.__annotations__.items())
    assert str(inspect.signature(fn)) == str(inspect.signature(rf))


def test_docstring_and_annotation_details():
    lines = A.__init__.__doc__.split("\n")
    assert [len(line) - len(line.lstrip(" ")) for line in lines] == [0, 8, 12, 12, 8]
    assert "\uff08" in lines[2] and "\uff09" in lines[2]
    annotations = [v for name in FUNCTIONS for v in getattr(A, name).__annotations__.values()]
    assert set(annotations) == {builtins.str, builtins.int}
    assert A.sprintf.__kwdefaults__ == {"encoding": "byte"} and A.sprintf.__defaults__ is None


# ---------------------------------------------------------------------------
# Storage and reading


@pytest.mark.parametrize("word", WORDS)
@pytest.mark.parametrize("text", TEXTS)
def test_storage_and_reading_match_reference(text, word):
    same(lambda C: C(text, word).c_str())
    same(lambda C: C(text, word).str())
    same(lambda C: builtins.str(C(text, word)))
    same(lambda C: list(C(text, word)))
    same(lambda C: [C(text, word)[i] for i in (0, 1, 6, -1, slice(0, 4), slice(-3, None))])


def test_storage_rule_uses_the_interpreters_codecs():
    text = "abc 中文 €"
    big5 = A(text)
    assert big5.c_str() == text.encode("big5", errors="replace")
    assert big5.str() == text.replace("€", "?")
    assert A(text, "unicode").c_str() == text.encode("utf-8")
    assert A().encoding == "byte" and A().c_str() == b"" and A().str() == ""


@pytest.mark.parametrize("action", [
    lambda C: C("\ud800", "unicode"),                                  # lone surrogate in UTF-8
    lambda C: C("\ud800").c_str(),                                     # ... stored as "?" in Big5
    lambda C: C(5),                                                    # no encode method
    lambda C: C(b"abc", "unicode"),
    lambda C: setattr(o := C("測"), "encoding", "unicode") or o.str(),  # Big5 bytes read as UTF-8
    lambda C: setattr(o := C("測", "unicode"), "encoding", "byte") or o.str(),
    lambda C: C("abc")[3],
    lambda C: C("abc")["x"],
    lambda C: C("abc")[2**70],
    lambda C: len(C("abc")),
    lambda C: 97 in C("abc"),
])
def test_failures_match_reference(action):
    same(action)


def test_set_returns_instance_and_failed_store_keeps_data():
    s = A("abc", "unicode")
    assert s.set("測") is s and s.str() == "測"
    with pytest.raises(UnicodeEncodeError):
        s.set("\udc00")
    with pytest.raises(AttributeError):
        s.set(42)
    assert s.str() == "測"
    s.encoding = "byte"          # changes how the next store encodes, not the stored bytes
    assert s.c_str() == "測".encode("utf-8")
    assert s.set("測").c_str() == "測".encode("big5")


def test_identity_semantics():
    a, b = A("x"), A("x")
    assert a != b and a == a and hash(a) == object.__hash__(a)
    assert repr(a).startswith("<Wendrith.AnsiString object at ")
    a.extra = 1                  # instances take further attributes
    assert vars(a) == {"encoding": "byte", "_data": b"x", "extra": 1}


# ---------------------------------------------------------------------------
# Text operations


CUTS = [(1, None), (7, 2), (9, 1), (11, None), (0, None), (0, 2), (-1, None), (-3, 2), (1, -1), (3, -1),
        (1, 0), (20, None), (2, 100), (-100, 3), (True, 2), (2**70, None), (1, 2**70), (-(2**70), 2)]


@pytest.mark.parametrize("word", ["byte", "unicode", "utf-8"])
@pytest.mark.parametrize("mode", [None, "byte", "unicode", "", "Byte"])
@pytest.mark.parametrize("text", ["test--測試1234", "  test--測試1234  ", "€ab測"])
def test_substring_and_length_match_reference(text, mode, word):
    same(lambda C: [C(text, word).SubString(start, length, mode) for start, length in CUTS])
    same(lambda C: C(text, word).Length(mode))


@pytest.mark.parametrize("action", [
    lambda C: C("abc").SubString("1"),
    lambda C: C("abc").SubString(1, "2"),
    lambda C: C("abc").SubString(1.0),
    lambda C: C("abc", "unicode").SubString(1, 2.0),
    lambda C: C("abc").SubString(),
    lambda C: C("abc").Length(" byte"),
    lambda C: C("abc", "x").Length(),
    lambda C: C.strlen("abc", None),
    lambda C: C.strlen("abc", "Unicode"),
    lambda C: C.strlen(42),
    lambda C: C.strlen(42, "unicode"),
    lambda C: C("abc").Pos(3),
    lambda C: C.StringOfChar("a", "b"),
    lambda C: C.sprintf("%d", "x"),
    lambda C: C.sprintf("%s"),
    lambda C: C.sprintf("no conversion", 1),
    lambda C: C.sprintf("%s", "\ud800", encoding="unicode"),
])
def test_operation_errors_match_reference(action):
    assert same(action)[0] == "raises"


def test_byte_cuts_of_big5_text():
    s = A("test--測試1234")
    big5 = s.c_str()
    assert s.SubString(7, 2).c_str() == big5[6:8]                 # one whole character
    assert s.SubString(9, 1).str() == "?"                          # lead byte alone
    cut = A("  test--測試1234  ").Trim().UpperCase().SubString(3, 5)
    assert cut.str() == "ST--?" and cut.encoding == "byte"
    assert s.SubString(0).str() == "4" and s.SubString(-1).str() == "34"
    assert s.SubString(1, -1).c_str() == big5[:-1]
    assert s.SubString(0, 2).str() == s.SubString(3, -1).str() == s.SubString(20).str() == ""
    assert s.SubString(7, 2, "unicode").str() == "測試" and s.SubString(9, 1, "unicode").str() == "1"


@pytest.mark.parametrize("start, length", [(1, 2), (1, 3), (2, 3), (4, 3), (1, None), (-2, None), (5, 1)])
def test_byte_cut_of_utf8_text_reads_back_as_utf8(start, length):
    text = "測試ab"
    s = A(text, "unicode")
    raw = text.encode("utf-8")
    end = None if length is None else start - 1 + length
    piece = raw[start - 1:end]
    cut = s.SubString(start, length, "byte")
    assert cut.encoding == "unicode"
    assert cut.str() == piece.decode("utf-8", errors="replace")
    assert s.Length("byte") == len(raw)


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("word", ["byte", "unicode"])
def test_case_trim_and_search_match_reference(text, word):
    same(lambda C: [C(text, word).Trim(), C(text, word).UpperCase(), C(text, word).LowerCase()])
    same(lambda C: [C(text, word).Pos(sub) for sub in ["測", "1", "", "zz", "ab", "ＡＢ".lower()]])
    same(lambda C: [C.strlen(text), C.strlen(text, "unicode")])


def test_pos_counts_characters():
    for word in ("byte", "unicode"):
        s = A("test--測試1234", word)
        assert s.Pos("測") == "test--測試1234".index("測") + 1
        assert s.Pos("1") == "test--測試1234".index("1") + 1
    assert A().Pos("") == 1 and A("abc").Pos("x") == 0


@pytest.mark.parametrize("action", [
    lambda C: C.StringOfChar("測", 3),
    lambda C: C.StringOfChar("ab", 2, "unicode"),
    lambda C: [C.StringOfChar("x", n) for n in (0, -2)],
    lambda C: C.sprintf("plain"),
    lambda C: C.sprintf("%s-%s-%s", "a", "b", "byte"),
    lambda C: C.sprintf("%s", ("a", "b")),
    lambda C: C.sprintf("%s €", "x", encoding="unicode"),
    lambda C: C("x").sprintf("%d", 5),
])
def test_builders_match_reference(action):
    same(action)


def test_sprintf_keyword_only_encoding():
    r = A.sprintf("%s|%s", "a", "unicode")
    assert r.str() == "a|unicode" and r.encoding == "byte"
    assert A.sprintf("%s", "€", encoding="unicode").str() == "€"


# ---------------------------------------------------------------------------
# Concatenation


@pytest.mark.parametrize("left_word", ["byte", "unicode"])
@pytest.mark.parametrize("right", [
    "-->增加字", "€", "", ("instance", "€", "unicode"), ("instance", "測試", "byte"), 5, b"abc", None,
])
def test_add_and_iadd_match_reference(left_word, right):
    def operand(C):
        return C(right[1], right[2]) if isinstance(right, tuple) else right

    def add(C):
        left = C("test--測試1234", left_word)
        result = left + operand(C)
        return [result, left]

    def iadd(C):
        left = C("test--測試1234", left_word)
        before = left
        try:
            left += operand(C)
        except TypeError as exc:
            return ["raised", str(exc), left]
        return [left is before, left]

    same(add)
    same(iadd)


def test_concatenation_across_encodings():
    euro = A("€", "unicode")
    assert (A("a") + euro).str() == "a?" and (A("a") + euro).encoding == "byte"
    assert (euro + A("a")).str() == "€a" and (euro + A("a")).encoding == "unicode"
    s = A("test--測試1234")
    longer = s + "-->增加字"
    assert longer.Length() == s.Length() + len("-->增加字".encode("big5"))
    with pytest.raises(TypeError, match="^can only concatenate str"):
        "x" + s


def test_iadd_keeps_identity_and_skips_set():
    class Noisy(A):
        def set(self, Pms_str):
            raise AssertionError("set called")

    s = A("ab")
    alias = s
    s += "測"
    assert s is alias and s.str() == "ab測"
    n = Noisy.__new__(Noisy)
    n.encoding, n._data = "unicode", b"x"
    n += "y"
    assert n.c_str() == b"xy"
    with pytest.raises(TypeError, match="^Can only add AnsiString or str$"):
        s += 1
    assert s.str() == "ab測"


# ---------------------------------------------------------------------------
# Late binding: module attribute, overrides, class changes


def test_results_come_from_the_module_attribute(monkeypatch):
    class Other(A):
        pass

    made = []
    monkeypatch.setattr(Wendrith, "AnsiString", lambda text, encoding: made.append((text, encoding)) or text)
    s = A("test--測試1234")
    assert s.SubString(7, 2) == "測" and made == [("測", "byte")]
    assert A.sprintf("%d", 5, encoding="unicode") == "5" and made[-1] == ("5", "unicode")
    monkeypatch.setattr(Wendrith, "AnsiString", Other)
    assert type(s.Trim()) is Other
    assert s + Other("x") is not None       # the operand test uses the rebound class
    with pytest.raises(TypeError, match="Can only add"):
        Other("x") + A("y")                 # A instance is not an Other
    monkeypatch.delattr(Wendrith, "AnsiString")
    with pytest.raises(NameError, match="name 'AnsiString' is not defined"):
        s.UpperCase()


@pytest.mark.parametrize("action", [
    lambda s: s.Trim(),
    lambda s: s.UpperCase(),
    lambda s: s.LowerCase(),
    lambda s: s.StringOfChar("a", "b"),
    lambda s: s.sprintf("%d", "x"),
])
def test_missing_module_class_is_reported_before_the_work(monkeypatch, action):
    s = A("測")
    s.encoding = "unicode"       # reading the text back would fail
    monkeypatch.delattr(Wendrith, "AnsiString")
    with pytest.raises(NameError, match="name 'AnsiString' is not defined"):
        action(s)


@pytest.mark.parametrize("word", ["byte", "unicode"])
@pytest.mark.parametrize("mode", ["byte", "unicode", None])
def test_encoding_is_read_at_each_use(word, mode):
    def reads(C):
        class Counting(C):
            count = 0

            @property
            def encoding(self):
                Counting.count += 1
                return self.__dict__["encoding"]

            @encoding.setter
            def encoding(self, value):
                self.__dict__["encoding"] = value

        s = Counting("測試ab", word)
        Counting.count = 0
        s.SubString(2, 3, mode)
        return Counting.count

    same(reads)


def test_subclass_overrides_take_part_and_results_are_base_instances():
    class Shouting(A):
        def str(self):
            return super().str().upper()

        def set(self, Pms_str):
            self.seen = Pms_str
            return super().set(Pms_str)

    s = Shouting("abc")
    assert s.seen == "abc" and builtins.str(s) == "ABC"
    assert s.Pos("B") == 2 and s.Length("unicode") == 3
    result = s.SubString(1, 2, "unicode")
    assert type(result) is A and result.str() == "AB"

    class Plain(A):
        pass

    p = Plain("測x", "unicode")
    assert (p[0], p[-1], list(p)) == ("測".encode()[0], ord("x"), list("測x".encode()))


def test_class_changes_are_seen(fresh):
    C = fresh.AnsiString
    s = C("test--測試1234")
    before = s.SubString(7, 2)
    assert before.c_str() == "測".encode("big5")

    calls = []
    original_set = C.set
    C.set = lambda self, Pms_str: calls.append(Pms_str) or original_set(self, Pms_str)
    assert s.SubString(7, 2).str() == "測" and calls == ["測"]

    original_init = C.__init__
    C.__init__ = lambda self, Pms_str="", encoding="byte": original_init(self, Pms_str * 2, encoding)
    assert s.Trim().str() == "test--測試1234" * 2
    assert C("ab").str() == "abab"
    del C.__init__
    with pytest.raises(TypeError):
        C("ab")

    C.__getitem__ = lambda self, index: ("patched", index)
    assert s[0] == ("patched", 0)
    del C.__getitem__
    with pytest.raises(TypeError, match="not subscriptable"):
        s[0]


def test_instance_attribute_shadowing_set(fresh):
    C = fresh.AnsiString

    class Sub(C):
        def __init__(self):
            self.set = lambda text: setattr(self, "_data", b"shadowed")
            C.__init__(self, "x")

    assert Sub().c_str() == b"shadowed"


def test_default_changes_are_seen(fresh):
    C = fresh.AnsiString
    C.__init__.__defaults__ = ("預設", "unicode")
    assert C().c_str() == "預設".encode("utf-8")
    C.Length.__defaults__ = ("unicode",)
    assert C("測試").Length() == 2
    C.SubString.__defaults__ = None
    with pytest.raises(TypeError, match=r"missing 2 required positional arguments: 'length' and 'mode'"):
        C("x").SubString(1)


def test_iteration_and_membership_use_stored_bytes():
    s = A("abc 中文")
    assert list(s) == list("abc 中文".encode("big5"))
    assert 164 in s and 0 not in s
    with pytest.raises(TypeError, match="has no len"):
        len(s)
