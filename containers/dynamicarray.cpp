// DynamicArray: a resizable array over the public list `items`.
//
// Comparisons, sums and max() below are the interpreter's own operations on
// the objects passed in, so an index of another type behaves exactly as it
// would in the equivalent Python expression (a float that compares past the
// end appends; a string raises the comparison's TypeError).  Every step
// fetches `items` from the instance again.
#include "qelvoria.hpp"

namespace qelvoria {
namespace {

using core::Function;
using core::Ref;

Ref Items(Function* f, PyObject* self) { return Attr(f, self, kItems); }

Ref Zero() { return core::Long(0); }

// max(0, x) as the built-in computes it: x wins only when x > 0.
Ref MaxZero(PyObject* x) {
    Ref zero = Zero();
    return core::Compare(x, zero.get(), Py_GT) ? Ref::borrow(x) : std::move(zero);
}

// A negative index counts from the end and stops at the front:
// index = max(0, len(items) + index) when index < 0.
Ref AdjustNegative(Function* f, PyObject* self, PyObject* index) {
    Ref zero = Zero();
    if (!core::Compare(index, zero.get(), Py_LT)) return Ref::borrow(index);
    Ref len = Len(Items(f, self).get());
    Ref sum = core::RequireRef(PyNumber_Add(len.get(), index));
    return MaxZero(sum.get());
}

// `values` as list.extend should see it: an exact list or tuple is passed on
// as it is; anything else (an iterator, the array itself, a subclass) is
// first taken into a new list, so that extending never walks the list it
// grows and a `values` that fails part-way adds nothing.
Ref Snapshot(PyObject* values) {
    if (PyList_CheckExact(values) || PyTuple_CheckExact(values)) return Ref::borrow(values);
    return core::RequireRef(PySequence_List(values));
}

// items.<name>, fetched as `self.items.<name>(...)` fetches it before the
// arguments are computed (LOAD_METHOD); may run Python code.
core::Method ItemsMethod(Function* f, PyObject* self, int name) {
    return core::Method(Items(f, self).get(), f->state[name]);
}

void Extend(Function* f, PyObject* self, PyObject* values) {
    core::Method extend = ItemsMethod(f, self, kExtend);
    Ref snap = Snapshot(values);
    extend(snap.get());
}

PyObject* Init(Function* f, PyObject* const* a) {
    Ref items = a[1] == Py_None ? core::RequireRef(PyList_New(0)) : core::RequireRef(PySequence_List(a[1]));
    core::SetAttr(a[0], f->state[kItems], items.get());
    Py_RETURN_NONE;
}

PyObject* Length(Function* f, PyObject* const* a) { return Len(Items(f, a[0]).get()).release(); }

PyObject* SetLength(Function* f, PyObject* const* a) {
    PyObject* new_length = a[1];
    Ref zero = Zero();
    if (core::Compare(new_length, zero.get(), Py_LT)) {
        PyErr_SetString(PyExc_ValueError, "new_length must be >= 0");
        return nullptr;
    }
    Ref cur = Len(Items(f, a[0]).get());
    if (core::Compare(new_length, cur.get(), Py_LT)) {
        Ref slice = core::RequireRef(PySlice_New(new_length, nullptr, nullptr));
        core::Require(PyObject_DelItem(Items(f, a[0]).get(), slice.get()));
    } else if (core::Compare(new_length, cur.get(), Py_GT)) {
        core::Method extend = ItemsMethod(f, a[0], kExtend);
        Ref one = core::RequireRef(PyList_New(1));
        PyList_SET_ITEM(one.get(), 0, Py_NewRef(a[2]));
        Ref count = core::RequireRef(PyNumber_Subtract(new_length, cur.get()));
        Ref fill = core::RequireRef(PyNumber_Multiply(one.get(), count.get()));
        extend(fill.get());
    }
    Py_RETURN_NONE;
}

PyObject* Add(Function* f, PyObject* const* a) {
    return AppendAndIndex(f, a[0], kItems, a[1]);
}

PyObject* AddRange(Function* f, PyObject* const* a) {
    Extend(f, a[0], a[1]);
    Py_RETURN_NONE;
}

PyObject* Insert(Function* f, PyObject* const* a) {
    Ref items;
    // Comparing an exact int with 0 runs no code and cannot fail, so for one
    // the first fetch of `items` may come before that comparison.
    bool plain = false;
    if (PyLong_CheckExact(a[1])) {
        core::AttrRead read = core::ReadAttr(f, a[0], f->state[kItems]);
        items = std::move(read.value);
        plain = read.plain;
    }
    if (plain && PyList_CheckExact(items.get())) {
        // A plain first read, an exact int index and an exact list: the
        // comparisons, len() and the later fetches of `items` run no code
        // and give the same list, so this is the same arithmetic on machine
        // integers, and list.insert/append run no code either.  (Shortcut
        // kept: Insert(-1, 1) takes 149 ns without it instead of 55,
        // bench_qelvoria.)
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(a[1], &overflow);
        if (!overflow) {
            Py_ssize_t n = PyList_GET_SIZE(items.get());
            if (i < 0) i = n + i > 0 ? n + i : 0;
            if (i >= n)
                core::Require(PyList_Append(items.get(), a[2]));
            else
                core::Require(PyList_Insert(items.get(), (Py_ssize_t)i, a[2]));
            Py_RETURN_NONE;
        }
    }
    // A fetch made above serves as the first of the steps below.
    Ref index = Ref::borrow(a[1]);
    Ref zero = Zero();
    if (core::Compare(index.get(), zero.get(), Py_LT)) {
        if (!items) items = Items(f, a[0]);
        Ref len = Len(items.get());
        Ref sum = core::RequireRef(PyNumber_Add(len.get(), index.get()));
        index = MaxZero(sum.get());
        items = Items(f, a[0]);
    } else if (!items) {
        items = Items(f, a[0]);
    }
    Ref len = Len(items.get());
    if (core::Compare(index.get(), len.get(), Py_GE)) {
        Append(f, Items(f, a[0]).get(), a[2]);
    } else {
        core::CallMethod(Items(f, a[0]).get(), f->state[kInsert], index.get(), a[2]);
    }
    Py_RETURN_NONE;
}

PyObject* InsertRange(Function* f, PyObject* const* a) {
    Ref index = AdjustNegative(f, a[0], a[1]);
    Ref len = Len(Items(f, a[0]).get());
    if (core::Compare(index.get(), len.get(), Py_GE)) {
        Extend(f, a[0], a[2]);
        Py_RETURN_NONE;
    }
    // Taken into a new list first: inserting while walking the array's own
    // list would never finish.
    Ref values = core::RequireRef(PySequence_List(a[2]));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
        Ref v = Ref::borrow(PyList_GET_ITEM(values.get(), i));
        core::Method insert = ItemsMethod(f, a[0], kInsert);
        Ref offset = core::Long(i);
        Ref at = core::RequireRef(PyNumber_Add(index.get(), offset.get()));
        insert(at.get(), v.get());
        // The periodic check the interpreter makes between two statements:
        // pending signal handlers run, and the interpreter lock is handed to
        // a thread that asked for it.  `values` is this call's own list, so
        // nothing here is touched while the lock is released.  Kept because
        // a long range would otherwise hold the lock throughout, where the
        // Python loop lets other threads in; like any wait for the lock it
        // is a place where the interpreter may end a daemon thread at exit,
        // and core::Ref leaves this frame's references alone then.
        core::Require(PyErr_CheckSignals());
        Py_BEGIN_ALLOW_THREADS
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyObject* Delete(Function* f, PyObject* const* a) {
    core::CallMethod(Items(f, a[0]).get(), f->state[kPop], a[1]);
    Py_RETURN_NONE;
}

PyObject* DeleteRange(Function* f, PyObject* const* a) {
    Ref zero = Zero();
    if (core::Compare(a[2], zero.get(), Py_LE)) Py_RETURN_NONE;
    Ref start = AdjustNegative(f, a[0], a[1]);
    Ref end = core::RequireRef(PyNumber_Add(start.get(), a[2]));
    Ref slice = core::RequireRef(PySlice_New(start.get(), end.get(), nullptr));
    core::Require(PyObject_DelItem(Items(f, a[0]).get(), slice.get()));
    Py_RETURN_NONE;
}

PyObject* Pop(Function* f, PyObject* const* a) {
    return core::CallMethod(Items(f, a[0]).get(), f->state[kPop], a[1]).release();
}

PyObject* Clear(Function* f, PyObject* const* a) {
    core::CallMethod(Items(f, a[0]).get(), f->state[kClear]);
    Py_RETURN_NONE;
}

PyObject* IndexOf(Function* f, PyObject* const* a) {
    return IndexOrMinusOne(f, Items(f, a[0]).get(), a[1], a[2]);
}

PyObject* Contains(Function* f, PyObject* const* a) {
    int r = PySequence_Contains(Items(f, a[0]).get(), a[1]);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

PyObject* ToList(Function* f, PyObject* const* a) { return PySequence_List(Items(f, a[0]).get()); }

PyObject* FromList(Function* f, PyObject* const* a) {
    Ref items = core::RequireRef(PySequence_List(a[1]));
    core::SetAttr(a[0], f->state[kItems], items.get());
    Py_RETURN_NONE;
}

PyObject* Copy(Function* f, PyObject* const* a) {
    Ref cls = core::Global(f, f->state[kDynamicArray]);
    Ref copy = core::CallMethod(Items(f, a[0]).get(), f->state[kCopy]);
    return core::Call(cls.get(), copy.get()).release();
}

PyObject* Swap(Function* f, PyObject* const* a) {
    Ref vj = core::RequireRef(PyObject_GetItem(Items(f, a[0]).get(), a[2]));
    Ref vi = core::RequireRef(PyObject_GetItem(Items(f, a[0]).get(), a[1]));
    core::Require(PyObject_SetItem(Items(f, a[0]).get(), a[1], vj.get()));
    core::Require(PyObject_SetItem(Items(f, a[0]).get(), a[2], vi.get()));
    Py_RETURN_NONE;
}

PyObject* Reverse(Function* f, PyObject* const* a) {
    core::CallMethod(Items(f, a[0]).get(), f->state[kReverse]);
    Py_RETURN_NONE;
}

PyObject* Sort(Function* f, PyObject* const* a) {
    core::CallMethodKw(Items(f, a[0]).get(), f->state[kSort], f->state[kKeyReverse], a[1], a[2]);
    Py_RETURN_NONE;
}

PyObject* GetItem(Function* f, PyObject* const* a) {
    Ref items = Items(f, a[0]);
    // An exact list and an int index in range: the element itself.
    if (PyList_CheckExact(items.get()) && PyLong_CheckExact(a[1])) {
        Py_ssize_t i = PyLong_AsSsize_t(a[1]);
        if (i == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        } else {
            Py_ssize_t n = PyList_GET_SIZE(items.get());
            if (i < 0) i += n;
            if (i >= 0 && i < n) return Py_NewRef(PyList_GET_ITEM(items.get(), i));
        }
    }
    return PyObject_GetItem(items.get(), a[1]);
}

PyObject* SetItem(Function* f, PyObject* const* a) {
    core::Require(PyObject_SetItem(Items(f, a[0]).get(), a[1], a[2]));
    Py_RETURN_NONE;
}

PyObject* Iter(Function* f, PyObject* const* a) { return PyObject_GetIter(Items(f, a[0]).get()); }

PyObject* Repr(Function* f, PyObject* const* a) { return ReprOf("DynamicArray", Items(f, a[0]).get()); }

const char kClassDoc[] =
    "\n    類似 Vantrel/Toskary DynamicArray 的實作。\n    提供 SetLength / Length 與常見的動態陣列操作。\n    ";

const char kSetLengthDoc[] =
    "\n        設定陣列長度（類似 Toskary SetLength）。\n"
    "        - new_length < current -> 截斷\n"
    "        - new_length > current -> 以 default 填充新元素（若 default 為 None，則填 None）\n        ";

}  // namespace

Ref MakeDynamicArray(PyObject* m) {
    Ref bases = core::GenericBases(m, "T");
    return core::BuildClass(m, "DynamicArray", bases.get(), kClassDoc, [](core::ClassBody& b) {
        Ref T = b.Name("T"), Int = b.Name("int"), Bool = b.Name("bool"), Str = b.Name("str");
        Ref Optional = b.Name("Optional"), Iterable = b.Name("Iterable"), List = b.Name("List");
        Ref Iterator = b.Name("Iterator"), Callable = b.Name("Callable"), Any = b.Name("Any");
        auto sub = [](const Ref& o, PyObject* k) { return core::RequireRef(PyObject_GetItem(o.get(), k)); };
        PyObject* None = Py_None;
        using core::MakeDict;

        Ref iterable_t = sub(Iterable, T.get());
        Ref opt_iterable_t = sub(Optional, iterable_t.get());
        b.Method({"__init__", "self initial", Init}, core::MakeTuple({None}).get(),
                 MakeDict({{"initial", opt_iterable_t.get()}}).get());
        b.Method({"Length", "self", Length, "回傳目前元素個數（和 len(self) 一致）"}, nullptr,
                 MakeDict({{"return", Int.get()}}).get());
        Ref opt_t = sub(Optional, T.get());
        b.Method({"SetLength", "self new_length default", SetLength, kSetLengthDoc},
                 core::MakeTuple({None}).get(),
                 MakeDict({{"new_length", Int.get()}, {"default", opt_t.get()}, {"return", None}}).get());
        b.Method({"Add", "self value", Add, "加入到尾端，回傳新增項目的 index（和 Vantrel Add 行為相符）"}, nullptr,
                 MakeDict({{"value", T.get()}, {"return", Int.get()}}).get());
        Ref iterable_t2 = sub(Iterable, T.get());
        b.Method({"AddRange", "self values", AddRange, "加入一組值到尾端"}, nullptr,
                 MakeDict({{"values", iterable_t2.get()}, {"return", None}}).get());
        b.Method({"Insert", "self index value", Insert, "在 index 位置插入（支援負索引）。若 index 大於長度則 append。"},
                 nullptr, MakeDict({{"index", Int.get()}, {"value", T.get()}, {"return", None}}).get());
        Ref iterable_t3 = sub(Iterable, T.get());
        b.Method({"InsertRange", "self index values", InsertRange, "在 index 插入多個值"}, nullptr,
                 MakeDict({{"index", Int.get()}, {"values", iterable_t3.get()}, {"return", None}}).get());
        b.Method({"Delete", "self index", Delete, "刪除 index 的元素（支援負索引）"}, nullptr,
                 MakeDict({{"index", Int.get()}, {"return", None}}).get());
        b.Method({"DeleteRange", "self start count", DeleteRange, "從 start 刪除 count 個元素（count <= 0 等同無動作）"},
                 nullptr, MakeDict({{"start", Int.get()}, {"count", Int.get()}, {"return", None}}).get());
        Ref minus_one = core::Long(-1);
        b.Method({"Pop", "self index", Pop, "彈出（並回傳）指定索引或預設最後一個元素"},
                 core::MakeTuple({minus_one.get()}).get(),
                 MakeDict({{"index", Int.get()}, {"return", T.get()}}).get());
        b.Method({"Clear", "self", Clear, "清空陣列"}, nullptr, MakeDict({{"return", None}}).get());
        Ref zero = core::Long(0);
        b.Method({"IndexOf", "self value start", IndexOf, "找 value 的索引，找不到回傳 -1（支援 start）"},
                 core::MakeTuple({zero.get()}).get(),
                 MakeDict({{"value", T.get()}, {"start", Int.get()}, {"return", Int.get()}}).get());
        b.Method({"Contains", "self value", Contains}, nullptr,
                 MakeDict({{"value", T.get()}, {"return", Bool.get()}}).get());
        Ref list_t = sub(List, T.get());
        b.Method({"ToList", "self", ToList, "回傳標準 list 的淺複本"}, nullptr,
                 MakeDict({{"return", list_t.get()}}).get());
        Ref iterable_t4 = sub(Iterable, T.get());
        b.Method({"FromList", "self src", FromList, "以 src 取代目前內容"}, nullptr,
                 MakeDict({{"src", iterable_t4.get()}, {"return", None}}).get());
        Ref copy_ret = core::Str("DynamicArray[T]");
        b.Method({"Copy", "self", Copy, "回傳一個淺複本的 DynamicArray"}, nullptr,
                 MakeDict({{"return", copy_ret.get()}}).get());
        b.Method({"Swap", "self i j", Swap, "交換兩個 index 的值"}, nullptr,
                 MakeDict({{"i", Int.get()}, {"j", Int.get()}, {"return", None}}).get());
        b.Method({"Reverse", "self", Reverse, "反轉內容（in-place）"}, nullptr, MakeDict({{"return", None}}).get());
        // Optional[Callable[[T], Any]]
        Ref t_list = core::RequireRef(PyList_New(1));
        PyList_SET_ITEM(t_list.get(), 0, Py_NewRef(T.get()));
        Ref callable_args = core::MakeTuple({t_list.get(), Any.get()});
        Ref callable_t = sub(Callable, callable_args.get());
        Ref opt_callable = sub(Optional, callable_t.get());
        b.Method({"Sort", "self key reverse", Sort, "依 key 排序（in-place）"},
                 core::MakeTuple({None, Py_False}).get(),
                 MakeDict({{"key", opt_callable.get()}, {"reverse", Bool.get()}, {"return", None}}).get());
        b.Method({"__getitem__", "self index", GetItem}, nullptr,
                 MakeDict({{"index", Int.get()}, {"return", T.get()}}).get());
        b.Method({"__setitem__", "self index value", SetItem}, nullptr,
                 MakeDict({{"index", Int.get()}, {"value", T.get()}, {"return", None}}).get());
        b.Method({"__len__", "self", Length}, nullptr, MakeDict({{"return", Int.get()}}).get());
        Ref iter_t = sub(Iterator, T.get());
        b.Method({"__iter__", "self", Iter}, nullptr, MakeDict({{"return", iter_t.get()}}).get());
        b.Method({"__repr__", "self", Repr}, nullptr, MakeDict({{"return", Str.get()}}).get());
    });
}

}  // namespace qelvoria
