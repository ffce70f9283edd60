"""Qelvoria: module surface, function metadata, argument binding and the
behaviour of TStringList, TList and DynamicArray, each compared with the same
classes written in plain Python (qelvoria_reference)."""
import gc
import importlib
import inspect
import pydoc
import sys
import threading
import tracemalloc
import typing

import pytest

import Qelvoria
import qelvoria_reference as ref

CLASSES = ["TStringList", "TList", "DynamicArray"]
TYPING_NAMES = ["Generic", "TypeVar", "List", "Any", "Iterator", "Optional", "Iterable", "Callable"]


def functions(name):
    ours, theirs = getattr(Qelvoria, name), getattr(ref, name)
    return [(ours.__dict__[k], theirs.__dict__[k]) for k in theirs.__dict__ if inspect.isfunction(theirs.__dict__[k])]


# ---------------------------------------------------------------- surface

def test_module_attributes():
    public = [k for k in vars(Qelvoria) if not k.startswith("__")]
    assert public == TYPING_NAMES + ["T"] + CLASSES
    assert Qelvoria.__doc__ is None
    for name in TYPING_NAMES:
        assert getattr(Qelvoria, name) is getattr(typing, name)
    t = Qelvoria.T
    assert isinstance(t, typing.TypeVar) and t.__name__ == "T" and t.__module__ == "Qelvoria"
    assert t.__bound__ is None and t.__constraints__ == ()
    assert not t.__covariant__ and not t.__contravariant__
    assert "__all__" not in vars(Qelvoria)


def test_star_import_binds_everything():
    ns = {}
    exec("from Qelvoria import *", ns)
    assert {k for k in ns if k != "__builtins__"} == set(TYPING_NAMES + ["T"] + CLASSES)


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape_matches_python_class(name):
    ours, theirs = getattr(Qelvoria, name), getattr(ref, name)
    assert type(ours) is type
    assert ours.__bases__ == theirs.__bases__
    assert ours.__module__ == "Qelvoria" and ours.__qualname__ == name and ours.__name__ == name
    assert ours.__doc__ == theirs.__doc__
    assert list(vars(ours)) == list(vars(theirs))
    assert getattr(ours, "__orig_bases__", None) == getattr(theirs, "__orig_bases__", None)
    assert getattr(ours, "__parameters__", None) == getattr(theirs, "__parameters__", None)


def test_generic_classes():
    assert Qelvoria.TList.__orig_bases__ == (typing.Generic[Qelvoria.T],)
    assert Qelvoria.DynamicArray.__parameters__ == (Qelvoria.T,)
    alias = Qelvoria.DynamicArray[int]
    assert typing.get_origin(alias) is Qelvoria.DynamicArray and typing.get_args(alias) == (int,)
    assert type(alias([1])) is Qelvoria.DynamicArray
    assert "TStringList" not in str(Qelvoria.TList[str])
    with pytest.raises(TypeError):
        Qelvoria.TStringList[int]


@pytest.mark.parametrize("name", CLASSES)
def test_function_metadata_matches_python(name):
    for ours, theirs in functions(name):
        for attr in ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__", "__annotations__"):
            assert getattr(ours, attr) == getattr(theirs, attr), (ours, attr)
        assert list(ours.__annotations__) == list(theirs.__annotations__)
        assert ours.__module__ == "Qelvoria"
        assert inspect.signature(ours) == inspect.signature(theirs)
        assert repr(ours).startswith(f"<function {theirs.__qualname__} at 0x")


def test_annotation_objects_are_typing_objects():
    A = Qelvoria.DynamicArray
    assert A.Clear.__annotations__ == {"return": None}
    assert A.Copy.__annotations__ == {"return": "DynamicArray[T]"}
    assert A.Sort.__annotations__["key"] == typing.Optional[typing.Callable[[Qelvoria.T], typing.Any]]
    assert A.Sort.__defaults__ == (None, False) and A.Pop.__defaults__ == (-1,)
    assert Qelvoria.TList.Add.__defaults__ is None
    assert Qelvoria.TStringList.Clear.__annotations__ == {}
    assert Qelvoria.TStringList.__iter__.__annotations__["return"] == typing.Iterator[str]


def test_rebinding_module_names_leaves_classes_alone():
    mod = fresh_module()
    cls = mod.DynamicArray
    before = (cls.__orig_bases__, cls.Add.__annotations__)
    mod.T = typing.TypeVar("U")
    mod.Iterator = None
    assert (cls.__orig_bases__, cls.Add.__annotations__) == before


def test_methods_bind_like_functions():
    s = Qelvoria.TStringList()
    assert Qelvoria.TStringList.__dict__["Add"] is Qelvoria.TStringList.Add
    bound = s.Add
    assert bound.__self__ is s and bound.__func__ is Qelvoria.TStringList.Add
    assert str(inspect.signature(bound)) == "(value: str, obj: Any = None) -> int"
    assert s.Add(value="x", obj=1) == 0 and s.Objects(0) == 1
    a = Qelvoria.DynamicArray([3, 1, 2])
    a.Sort(reverse=True)
    assert a.ToList() == [3, 2, 1]
    Qelvoria.DynamicArray.Add(a, 0)  # through the class: self is whatever comes first
    assert a.items[-1] == 0
    # wrappers and attributes of functions work as for Python functions
    assert staticmethod(Qelvoria.TList.Count).__func__ is Qelvoria.TList.Count
    prop = property(Qelvoria.TList.Count)
    assert prop.fget is Qelvoria.TList.Count
    f = Qelvoria.TList.Delete
    f.custom = 5
    assert f.__dict__ == {"custom": 5}
    del f.custom


def test_help_shows_signatures():
    text = pydoc.render_doc(Qelvoria.DynamicArray, renderer=pydoc.plaintext)
    assert "Sort(self, key: Optional[Callable[[~T], Any]] = None, reverse: bool = False) -> None" in text
    assert "依 key 排序（in-place）" in text


def test_function_attribute_setters_validate_like_python():
    def py():
        pass
    ours = fresh_module().TList.Add
    for attr, value in [("__name__", 1), ("__qualname__", None), ("__defaults__", [1]),
                        ("__kwdefaults__", 1), ("__annotations__", 1)]:
        with pytest.raises(TypeError) as a:
            setattr(py, attr, value)
        with pytest.raises(TypeError) as b:
            setattr(ours, attr, value)
        assert str(a.value) == str(b.value)


def test_defaults_and_qualname_are_read_live():
    mod = fresh_module()
    arr = mod.DynamicArray([1, 2, 3])
    mod.DynamicArray.Pop.__defaults__ = (0,)
    assert arr.Pop() == 1
    mod.DynamicArray.Pop.__defaults__ = None
    mod.DynamicArray.Pop.__qualname__ = "Renamed.Pop"
    with pytest.raises(TypeError, match=r"^Renamed.Pop\(\) missing 1 required positional argument: 'index'$"):
        arr.Pop()


# ---------------------------------------------------------------- binding errors

BAD_CALLS = [
    ("TStringList", "Add", (), {}),
    ("TStringList", "Add", (1, 2, 3), {}),
    ("TStringList", "Add", (1,), {"value": 2}),
    ("TStringList", "Add", (), {"obj": 1}),
    ("TStringList", "Add", (1,), {"nope": 2}),
    ("TStringList", "Insert", (), {}),
    ("TStringList", "Clear", (1,), {}),
    ("TList", "Delete", (1, 2), {}),
    ("DynamicArray", "Sort", (None, False, 1), {}),
    ("DynamicArray", "Sort", (None, False, 1), {"key": None}),
    ("DynamicArray", "Swap", (), {}),
    ("DynamicArray", "IndexOf", (), {"start": 1}),
    ("DynamicArray", "Pop", (), {"self": 1}),
    ("DynamicArray", "Length", (), {"x": 1, "y": 2}),
]


@pytest.mark.parametrize("cls,meth,args,kwargs", BAD_CALLS)
def test_bad_calls_raise_the_interpreters_type_error(cls, meth, args, kwargs):
    messages = []
    for module in (Qelvoria, ref):
        obj = getattr(module, cls)()
        with pytest.raises(TypeError) as e:
            getattr(obj, meth)(*args, **kwargs)
        messages.append(str(e.value))
    assert messages[0] == messages[1]


def test_bad_calls_through_the_class_and_call_site_errors():
    for call in (lambda m: m.DynamicArray.Swap(),
                 lambda m: m.DynamicArray.Length(1, 2),
                 lambda m: m.DynamicArray([1]).Add(value=1, **{"value": 2}),
                 lambda m: m.DynamicArray([1]).Add(**{1: 2})):
        texts = []
        for module in (Qelvoria, ref):
            with pytest.raises(TypeError) as e:
                call(module)
            texts.append(str(e.value).replace("qelvoria_reference.", "Qelvoria."))
        assert texts[0] == texts[1]


# ---------------------------------------------------------------- behaviour

def run_script(module, cls, ops):
    """Runs (method, args) steps on a new instance; records each result or
    the exception type and message, and the final state."""
    obj = getattr(module, cls)() if not isinstance(cls, tuple) else getattr(module, cls[0])(*cls[1:])
    out = []
    for name, *args in ops:
        try:
            if name == "len":
                r = len(obj)
            elif name == "repr":
                r = repr(obj)
            elif name == "iter":
                r = list(obj)
            elif name == "in":
                r = args[0] in obj
            elif name == "[]":
                r = obj[args[0]]
            elif name == "[]=":
                obj[args[0]] = args[1]
                r = None
            elif name == "bool":
                r = bool(obj)
            else:
                r = getattr(obj, name)(*args)
            if isinstance(r, (ref.DynamicArray, Qelvoria.DynamicArray)):
                r = ("array", type(r).__name__, r.items)
            out.append(("ok", r))
        except Exception as e:  # noqa: BLE001 - recorded for comparison
            out.append((type(e).__name__, str(e)))
    state = {k: v for k, v in vars(obj).items()}
    return out, state


SCRIPTS = {
    "stringlist": ("TStringList", [
        ("Add", "b", 1), ("Add", "a"), ("Objects", 1), ("Insert", 100, "z", "Z"), ("Insert", -1, "y"),
        ("Insert", -100, "x", "X"), ("IndexOf", "a"), ("IndexOf", "q"), ("Count",), ("len",), ("repr",),
        ("Sort",), ("iter",), ("Objects", 0), ("Objects", -1), ("Objects", slice(0, 2)),
        ("Delete", -1), ("Delete", 5), ("Delete", "x"), ("[]", 0), ("[]", 9), ("[]=", 0, "c"), ("Objects", 0),
        ("SetObject", 0, "new"), ("SetObject", 9, 1), ("in", "c"), ("in", "nope"), ("bool",), ("Clear",),
        ("len",), ("bool",), ("repr",), ("Sort",),
    ]),
    "stringlist-equal-keys": ("TStringList", [
        ("Add", "b", 1), ("Add", "a", 2), ("Add", "b", 3), ("Add", "a", 4), ("Sort",),
        ("Objects", slice(None)), ("Add", 5), ("Sort",), ("iter",),
    ]),
    "stringlist-uneven": ("TStringList", [
        ("Add", "b", 1), ("Add", "a", 2), ("Add", "c", 3), ("[]=", slice(0, 1), ["x", "y", "z"]),
        ("Sort",), ("iter",), ("Objects", slice(None)),
    ]),
    "tlist": ("TList", [
        ("Add", 1), ("Add", "a"), ("Add", None), ("Count",), ("repr",), ("[]", -1), ("[]", slice(0, 2)),
        ("[]", 7), ("[]", "x"), ("[]=", 0, 5), ("[]=", 9, 5), ("[]=", slice(0, 1), 3), ("[]=", slice(0, 1), [7, 8]),
        ("Delete", -1), ("Delete", 10), ("Delete", 1.0), ("iter",), ("in", 8), ("Clear",), ("Delete", 0),
        ("len",), ("repr",),
    ]),
    "array-worked-example": (("DynamicArray", [1, 2, 3]), [
        ("Length",), ("Add", 4), ("SetLength", 6, 0), ("ToList",), ("Delete", 1), ("Insert", 1, 99),
        ("IndexOf", 3), ("DeleteRange", 2, 3), ("AddRange", [7, 8, 9]), ("len",), ("repr",),
    ]),
    "array-insert": (("DynamicArray", [1, 2, 3]), [
        ("Insert", -1, 9), ("Insert", -10, 8), ("Insert", 100, 7), ("Insert", 6, 6), ("Insert", 5.0, 5),
        ("Insert", "a", 1), ("Insert", 1.5, 1), ("iter",),
    ]),
    "array-insertrange": (("DynamicArray", [1, 2, 3]), [
        ("InsertRange", 1, [7, 8]), ("InsertRange", -1, (5, 6)), ("InsertRange", 50, range(1)),
        ("InsertRange", 0, []), ("InsertRange", 0, 5), ("InsertRange", 99, 5), ("InsertRange", 2, "ab"), ("iter",),
    ]),
    "array-deleterange": (("DynamicArray", [1, 2, 3, 4, 5, 6]), [
        ("DeleteRange", 1, 2), ("DeleteRange", -2, 5), ("DeleteRange", 10, 2), ("DeleteRange", 0, 0),
        ("DeleteRange", "x", 0), ("DeleteRange", -10, 1), ("DeleteRange", 0, "x"), ("DeleteRange", 0.5, 1),
        ("iter",),
    ]),
    "array-setlength": (("DynamicArray",), [
        ("SetLength", -1), ("SetLength", 3), ("SetLength", 3), ("SetLength", 5, "x"), ("SetLength", 2),
        ("SetLength", "a"), ("SetLength", 2.5), ("SetLength", 0), ("iter",),
    ]),
    "array-misc": (("DynamicArray", "abcb"), [
        ("Pop",), ("Pop", 0), ("Pop", 9), ("IndexOf", "c"), ("IndexOf", "c", 2), ("IndexOf", "q"),
        ("IndexOf", "b", 100), ("IndexOf", "b", "x"), ("Contains", "c"), ("Contains", "q"), ("Swap", 0, -1),
        ("Swap", 0, 5), ("Reverse",), ("Sort",), ("Sort", None, True), ("Sort", len), ("Sort", 5),
        ("Copy",), ("FromList", [3, 1]), ("FromList", 3), ("ToList",), ("Clear",), ("Pop",), ("repr",), ("bool",),
    ]),
    "array-sort-mixed": (("DynamicArray", [1, "a"]), [("Sort",), ("iter",)]),
}


@pytest.mark.parametrize("name", sorted(SCRIPTS))
def test_behaviour_matches_python(name):
    cls, ops = SCRIPTS[name]
    assert run_script(Qelvoria, cls, ops) == run_script(ref, cls, ops)


def test_constructor_copies_and_rejects_non_iterables():
    src = [1, 2]
    a = Qelvoria.DynamicArray(src)
    src.append(3)
    assert a.items == [1, 2] and a.items is not src
    assert Qelvoria.DynamicArray(iter("xy")).items == ["x", "y"]
    for bad in (0, False):
        with pytest.raises(TypeError, match="not iterable"):
            Qelvoria.DynamicArray(bad)


def test_setlength_shares_one_default_and_keeps_the_list():
    a = Qelvoria.DynamicArray()
    a.SetLength(3, [])
    assert a.items[0] is a.items[1] is a.items[2] == []
    items = a.items
    a.SetLength(0)
    assert a.items is items and items == []


@pytest.mark.parametrize("make_values,expect", [
    (lambda a: a, [1, 2, 1, 2]),
    (lambda a: a.items, [1, 2, 1, 2]),
    (lambda a: iter(a.items), [1, 2, 1, 2]),
    (lambda a: iter(a), [1, 2, 1, 2]),
])
def test_addrange_of_itself_finishes(make_values, expect):
    a = Qelvoria.DynamicArray([1, 2])
    a.AddRange(make_values(a))
    assert a.items == expect
    b = Qelvoria.DynamicArray([1, 2])
    b.InsertRange(2, make_values(b))
    assert b.items == expect


@pytest.mark.parametrize("index,make_values,expect", [
    (0, lambda a: a, [1, 2, 1, 2]),
    (1, lambda a: a.items, [1, 1, 2, 2]),
    (-1, lambda a: iter(a), [1, 1, 2, 2]),
])
def test_insertrange_of_itself_finishes(index, make_values, expect):
    a = Qelvoria.DynamicArray([1, 2])
    a.InsertRange(index, make_values(a))
    assert a.items == expect


def test_insertrange_lets_other_threads_run_between_inserts():
    """Another thread waiting for the interpreter lock gets it between two
    inserts, and sees the array part-way through the insertion."""
    a = Qelvoria.DynamicArray([0])
    n = 200_000
    seen, started, done = set(), threading.Event(), threading.Event()

    def watch():
        started.set()
        while not done.is_set():
            seen.add(len(a.items))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    t = threading.Thread(target=watch)
    t.start()
    started.wait()
    try:
        a.InsertRange(0, range(n))
    finally:
        done.set()
        t.join()
        sys.setswitchinterval(interval)
    assert len(a) == n + 1
    assert any(1 < size < n + 1 for size in seen)


@pytest.mark.parametrize("method,args", [("AddRange", ()), ("InsertRange", (0,)), ("InsertRange", (9,))])
def test_values_failing_part_way_add_nothing(method, args):
    def values():
        yield 7
        raise KeyError("boom")
    a = Qelvoria.DynamicArray([1, 2])
    with pytest.raises(KeyError, match="boom"):
        getattr(a, method)(*args, values())
    assert a.items == [1, 2]


def test_fromlist_replaces_the_list():
    a = Qelvoria.DynamicArray([1, 2])
    old = a.items
    a.FromList(a)
    assert a.items == [1, 2] and a.items is not old
    with pytest.raises(TypeError):
        a.FromList(5)
    assert a.items == [1, 2]


def test_copy_uses_the_module_attribute_at_call_time():
    mod = fresh_module()

    class Sub(mod.DynamicArray):
        pass

    shared = []
    s = Sub([shared, 2])
    c = s.Copy()
    assert type(c) is mod.DynamicArray and c.items == s.items and c.items is not s.items
    assert c.items[0] is shared
    mod.DynamicArray = lambda items: ("rebound", items)
    assert s.Copy() == ("rebound", [shared, 2])
    del mod.DynamicArray
    with pytest.raises(NameError, match="^name 'DynamicArray' is not defined$"):
        s.Copy()
    # builtins are the fallback, like a Python function's globals
    import builtins
    builtins.DynamicArray = tuple
    try:
        assert s.Copy() == (shared, 2)
    finally:
        del builtins.DynamicArray


def test_sort_of_stringlist_puts_new_lists_and_keeps_old_on_error():
    s = Qelvoria.TStringList()
    for text, obj in [("b", 1), ("a", 2)]:
        s.Add(text, obj)
    items, objects = s.items, s._objects
    it = iter(s)
    s.Sort()
    assert s.items == ["a", "b"] and s._objects == [2, 1]
    assert items == ["b", "a"] and objects == [1, 2] and s.items is not items
    assert list(it) == ["b", "a"]
    s.Add(3)
    before = (s.items, s._objects)
    with pytest.raises(TypeError):
        s.Sort()
    assert (s.items, s._objects) == before and s.items is before[0]


def test_replaced_attributes_are_what_methods_use():
    a = Qelvoria.TList()
    a.items = (1, 2)
    assert a.Count() == 2 and list(a) == [1, 2]
    with pytest.raises(AttributeError):
        a.Add(3)
    del a.items
    with pytest.raises(AttributeError, match="items"):
        len(a)

    class Recording(list):
        def append(self, v):
            super().append(("seen", v))
    s = Qelvoria.TStringList()
    s.items = Recording()
    s.Add("x")
    assert s.items == [("seen", "x")]


def test_subclass_overrides_take_part():
    class Loud(Qelvoria.DynamicArray):
        def __init__(self):
            super().__init__([1])
            self.extra = True

        def __len__(self):
            return 42
    x = Loud()
    assert x.extra and x.items == [1] and len(x) == 42 and x.Length() == 1


def test_iterator_sees_appends_and_tlist_has_no_type_check():
    t = Qelvoria.TList[int]()
    t.Add(1)
    it = iter(t)
    assert next(it) == 1
    t.Add("s")
    assert next(it) == "s"


def test_exceptions_from_elements_pass_through():
    class Bad:
        def __eq__(self, other):
            raise KeyError("eq")
    a = Qelvoria.DynamicArray([Bad()])
    with pytest.raises(KeyError):
        a.IndexOf(1)
    with pytest.raises(KeyError):
        a.Contains(1)

    class BadValue:
        def __eq__(self, other):
            raise ValueError("eq")
    assert Qelvoria.DynamicArray([BadValue()]).IndexOf(1) == -1


# ---------------------------------------------------------------- loading

def fresh_module():
    saved = sys.modules.pop("Qelvoria")
    try:
        return importlib.import_module("Qelvoria")
    finally:
        sys.modules["Qelvoria"] = saved


def test_each_load_is_independent():
    other = fresh_module()
    assert other is not Qelvoria
    assert other.DynamicArray is not Qelvoria.DynamicArray and other.T is not Qelvoria.T
    assert other.DynamicArray.Add is not Qelvoria.DynamicArray.Add
    other.DynamicArray = None
    assert Qelvoria.DynamicArray([1]).Copy().items == [1]


def test_failed_load_leaves_no_module(monkeypatch):
    monkeypatch.delattr(typing, "Callable")
    saved = sys.modules.pop("Qelvoria")
    try:
        with pytest.raises(ImportError, match="cannot import name 'Callable' from 'typing'"):
            importlib.import_module("Qelvoria")
        assert "Qelvoria" not in sys.modules
    finally:
        sys.modules["Qelvoria"] = saved


# ---------------------------------------------------------------- memory

def test_long_loop_of_calls_leaves_memory_flat():
    a = Qelvoria.DynamicArray([1, 2, 3])
    s = Qelvoria.TStringList()

    def work():
        a.Add(4)
        a.Pop()
        a.Insert(-1, 5)
        a.Delete(-2)
        a.IndexOf(99)
        a.Sort(key=None, reverse=False)
        a.InsertRange(1, iter([1, 2]))
        a.DeleteRange(1, 2)
        a.SetLength(5, "x")
        a.SetLength(3)
        a.Copy()
        repr(a)
        s.Add("x", object())
        s.Sort()
        s.IndexOf("nope")
        s.Delete(0)
        for bad in (lambda: a.Pop(99), lambda: a.SetLength(-1), lambda: a.Add(),
                    lambda: a.Sort(1, 2, 3), lambda: a.Swap(i=0, k=1), lambda: s.Objects(5)):
            try:
                bad()
            except (IndexError, ValueError, TypeError):
                pass

    for _ in range(2000):
        work()
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        for _ in range(20000):
            work()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - base
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024, grown


@pytest.mark.parametrize("cls,calls", [
    ("DynamicArray", [("Add", 1), ("Insert", 0, 2), ("Insert", -1, 3), ("Insert", 9, 4), ("InsertRange", 1, [5, 6])]),
    ("TList", [("Add", 1)]),
    ("TStringList", [("Add", "a", 1)]),
])
def test_attribute_fetches_match_python_when_items_is_a_property(cls, calls):
    """`items` is fetched from the instance at every use: a subclass that
    makes it a property sees as many fetches as with the Python class."""
    def counting(module):
        class Counting(getattr(module, cls)):
            fetches = 0

            @property
            def items(self):
                type(self).fetches += 1
                return self.__dict__["items"]

            @items.setter
            def items(self, value):
                self.__dict__["items"] = value
        return Counting

    results = []
    for module in (Qelvoria, ref):
        c = counting(module)
        obj = c()
        out = [getattr(obj, name)(*args) for name, *args in calls]
        results.append((out, c.fetches, obj.__dict__["items"]))
    assert results[0] == results[1]


class _NoAdd:
    """An index that compares but cannot be added to."""
    def __lt__(self, other):
        return False

    __ge__ = __lt__


def _swap_items_then_yield(obj):
    obj.items = ["new"]
    yield 1


@pytest.mark.parametrize("cls,setup,call", [
    ("DynamicArray", lambda o: delattr(o, "items"), lambda o: o.AddRange(None)),
    ("DynamicArray", lambda o: None, lambda o: o.AddRange(_swap_items_then_yield(o))),
    ("DynamicArray", lambda o: setattr(o, "items", (1, 2)), lambda o: o.SetLength(2.5)),
    ("DynamicArray", lambda o: delattr(o, "items"), lambda o: o.Insert("x", 1)),
    ("DynamicArray", lambda o: setattr(o, "items", "ab"), lambda o: o.InsertRange(_NoAdd(), [1])),
    ("TStringList", lambda o: (setattr(o, "items", 5), delattr(o, "_objects")), lambda o: o.Sort()),
])
def test_operations_run_in_python_order(cls, setup, call):
    """`items` and its method are fetched before the arguments are worked
    out, as in the plain-Python methods: which error wins, and which list a
    call changes, follow from that order."""
    results = []
    for module in (Qelvoria, ref):
        obj = getattr(module, cls)()
        setup(obj)
        try:
            outcome = ("ok", call(obj))
        except Exception as e:  # noqa: BLE001 - compared below
            outcome = (type(e).__name__, str(e))
        results.append((outcome, vars(obj)))
    assert results[0] == results[1]


def test_a_discarded_module_is_freed():
    import weakref
    mod = fresh_module()
    arr = mod.DynamicArray([1])
    refs = [weakref.ref(mod), weakref.ref(mod.DynamicArray), weakref.ref(mod.DynamicArray.Add)]
    del mod, arr
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_protocol_methods_replaced_on_the_class_are_seen():
    mod = fresh_module()
    a = mod.DynamicArray([1, 2])
    assert a[0] == 1 and len(a) == 2 and repr(a) == "DynamicArray([1, 2])" and list(a) == [1, 2]
    mod.DynamicArray.__getitem__ = lambda self, i: ("patched", i)
    mod.DynamicArray.__len__ = lambda self: 7
    mod.DynamicArray.__iter__ = lambda self: iter("xy")
    mod.DynamicArray.__repr__ = lambda self: "R"
    assert a[0] == ("patched", 0) and len(a) == 7 and list(a) == ["x", "y"] and repr(a) == "R"
    del mod.DynamicArray.__len__
    with pytest.raises(TypeError, match="has no len"):
        len(a)


@pytest.mark.parametrize("call", [
    lambda m: m.DynamicArray(initial=[1]).items,
    lambda m: m.DynamicArray(x=1),
    lambda m: m.DynamicArray(1, 2),
    lambda m: m.DynamicArray([1], initial=[2]),
    lambda m: m.TList(1),
    lambda m: m.TStringList(**{"a": 1}),
])
def test_construction_binds_like_python(call):
    results = []
    for module in (Qelvoria, ref):
        try:
            results.append(("ok", call(module)))
        except TypeError as e:
            results.append(("TypeError", str(e)))
    assert results[0] == results[1]


def test_item_deletion_and_subclass_protocol_overrides_match_python():
    outcomes = []
    for module in (Qelvoria, ref):
        class Sub(module.DynamicArray):
            def __getitem__(self, i):
                return ("sub", super().__getitem__(i))

            def __len__(self):
                return super().__len__() + 100
        s = Sub([5])
        try:
            del s[0]
            deleted = "ok"
        except AttributeError as e:
            deleted = ("AttributeError", str(e))
        outcomes.append((s[0], len(s), deleted, list(iter(s))))
    assert outcomes[0] == outcomes[1]
