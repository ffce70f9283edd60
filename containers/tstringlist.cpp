// TStringList: strings in `items` with a parallel list `_objects` of
// attached objects.  Methods that change both lists change `items` first and
// `_objects` second, in two separate list operations; nothing makes the pair
// atomic or undoes the first step when the second fails.
#include "qelvoria.hpp"

namespace qelvoria {
namespace {

using core::Function;
using core::Ref;

// Both lists start empty, so their indexes line up: `items[i]` and `_objects[i]` belong together.
PyObject* Init(Function* f, PyObject* const* a) {
    Ref items = core::RequireRef(PyList_New(0));
    core::SetAttr(a[0], f->state[kItems], items.get());
    Ref objects = core::RequireRef(PyList_New(0));
    core::SetAttr(a[0], f->state[kObjects], objects.get());
    Py_RETURN_NONE;
}

PyObject* Add(Function* f, PyObject* const* a) {
    // The length is taken from a second fetch of `items` unless nothing in
    // between could have run Python code: both reads plain and both appends
    // the exact lists' own.  (Shortcut kept: Add takes 81 ns without it
    // instead of 76, bench_qelvoria.)
    core::AttrRead items = core::ReadAttr(f, a[0], f->state[kItems]);
    // Appends the string first and the object second; a failure in the second append leaves
    // `items` one longer than `_objects`.
    Append(f, items.value.get(), a[1]);
    core::AttrRead objects = core::ReadAttr(f, a[0], f->state[kObjects]);
    Append(f, objects.value.get(), a[2]);
    // Moving items.value reuses the reference from the first read; otherwise `items` is fetched
    // again because an append may have rebound it.
    Ref counted = items.plain && AppendIsPlain(items.value.get()) && objects.plain &&
                          AppendIsPlain(objects.value.get())
                      ? std::move(items.value)
                      : Attr(f, a[0], kItems);
    // With two entries before the call, the list now has 3 and Add returns 2.
    return PyLong_FromSsize_t(core::RequireSize(PyObject_Size(counted.get())) - 1);
}

// Both lists get the same index; for lists, insert clamps an out-of-range index, so index 100 on
// two-entry lists appends to each.
PyObject* Insert(Function* f, PyObject* const* a) {
    core::CallMethod(Attr(f, a[0], kItems).get(), f->state[kInsert], a[1], a[2]);
    core::CallMethod(Attr(f, a[0], kObjects).get(), f->state[kInsert], a[1], a[3]);
    Py_RETURN_NONE;
}

// Pops the same index from both lists, so Delete(-1) drops the last string and its object.
PyObject* Delete(Function* f, PyObject* const* a) {
    core::CallMethod(Attr(f, a[0], kItems).get(), f->state[kPop], a[1]);
    core::CallMethod(Attr(f, a[0], kObjects).get(), f->state[kPop], a[1]);
    Py_RETURN_NONE;
}

// Empties `items` first, then `_objects`; each is fetched just before its own call.
PyObject* Clear(Function* f, PyObject* const* a) {
    core::CallMethod(Attr(f, a[0], kItems).get(), f->state[kClear]);
    core::CallMethod(Attr(f, a[0], kObjects).get(), f->state[kClear]);
    Py_RETURN_NONE;
}

// The sort key: a pair's first element (the string).
PyObject* PairKey(PyObject*, PyObject* pair) { return PySequence_GetItem(pair, 0); }
// Lives at namespace scope because the function object made from it on each Sort keeps a pointer
// to it.
PyMethodDef kPairKeyDef = {"<lambda>", PairKey, METH_O, nullptr};

// Pairs the two lists as zip() does (stopping at the shorter), sorts the
// pairs stably by string, and only then puts two new lists in place.
PyObject* Sort(Function* f, PyObject* const* a) {
    // The pairs as tuples, collected before anything is sorted or replaced.
    Ref zipped = core::RequireRef(PyList_New(0));
    {
        // zip(self.items, self._objects): both fetched, then both iterated.
        Ref items = Attr(f, a[0], kItems);
        Ref objects = Attr(f, a[0], kObjects);
        Ref it_items = core::RequireRef(PyObject_GetIter(items.get()));
        Ref it_objects = core::RequireRef(PyObject_GetIter(objects.get()));
        for (;;) {
            // The string is taken first: when `items` is longer, its extra element is fetched and
            // dropped; when shorter, `_objects` is not advanced further.
            Ref s = Ref::steal(PyIter_Next(it_items.get()));
            if (!s) break;
            Ref o = Ref::steal(PyIter_Next(it_objects.get()));
            if (!o) break;
            Ref pair = core::MakeTuple({s.get(), o.get()});
            core::Require(PyList_Append(zipped.get(), pair.get()));
        }
        // PyIter_Next returns null both at the end and on error; only a pending exception tells
        // them apart.
        if (PyErr_Occurred()) throw core::PyErrSet{};
    }
    Ref key = core::RequireRef(PyCFunction_New(&kPairKeyDef, nullptr));
    // Calls zipped.sort(key=...) with the keyword names from the state; keying on the string alone
    // means the attached objects are never compared, and equal strings keep their order.
    core::CallMethodKw(zipped.get(), f->state[kSort], f->state[kKeyOnly], key.get());
    // Example: items ["b","a","c"] and _objects [1,2] pair as ("b",1),("a",2), sort to
    // ("a",2),("b",1), and give items ["a","b"], _objects [2,1]; "c" is dropped.
    Py_ssize_t n = PyList_GET_SIZE(zipped.get());
    Ref items = core::RequireRef(PyList_New(n));
    Ref objects = core::RequireRef(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* pair = PyList_GET_ITEM(zipped.get(), i);
        // The new lists are filled through the unchecked macros, which is valid because each slot
        // is still empty and every pair is a two-element tuple.
        PyList_SET_ITEM(items.get(), i, Py_NewRef(PyTuple_GET_ITEM(pair, 0)));
        PyList_SET_ITEM(objects.get(), i, Py_NewRef(PyTuple_GET_ITEM(pair, 1)));
    }
    // The old lists are left as they were; new ones replace them as attributes.
    core::SetAttr(a[0], f->state[kItems], items.get());
    core::SetAttr(a[0], f->state[kObjects], objects.get());
    Py_RETURN_NONE;
}

// Searches from index 0 and gives -1 when the string is absent: for items ["a","b"], IndexOf("b")
// is 1 and IndexOf("c") is -1.
PyObject* IndexOf(Function* f, PyObject* const* a) {
    return IndexOrMinusOne(f, Attr(f, a[0], kItems).get(), a[1], nullptr);
}

PyObject* Count(Function* f, PyObject* const* a) { return Len(Attr(f, a[0], kItems).get()).release(); }

// Returns the object attached at the index, read from `_objects` the way __getitem__ reads
// `items`.
PyObject* Objects(Function* f, PyObject* const* a) {
    return PyObject_GetItem(Attr(f, a[0], kObjects).get(), a[1]);
}

// Replaces only the attached object; the string at that index is unchanged.
PyObject* SetObject(Function* f, PyObject* const* a) {
    core::Require(PyObject_SetItem(Attr(f, a[0], kObjects).get(), a[1], a[2]));
    Py_RETURN_NONE;
}

PyObject* GetItem(Function* f, PyObject* const* a) {
    return PyObject_GetItem(Attr(f, a[0], kItems).get(), a[1]);
}

PyObject* SetItem(Function* f, PyObject* const* a) {
    core::Require(PyObject_SetItem(Attr(f, a[0], kItems).get(), a[1], a[2]));
    Py_RETURN_NONE;
}

PyObject* Iter(Function* f, PyObject* const* a) { return PyObject_GetIter(Attr(f, a[0], kItems).get()); }

// Shows only the strings, as TStringList([...]); the attached objects are not included.
PyObject* Repr(Function* f, PyObject* const* a) {
    return ReprOf("TStringList", Attr(f, a[0], kItems).get());
}

}  // namespace

Ref MakeTStringList(PyObject* m) {
    return core::BuildClass(m, "TStringList", nullptr, nullptr, [](core::ClassBody& b) {
        Ref Str = b.Name("str"), Int = b.Name("int"), Any = b.Name("Any"), Iterator = b.Name("Iterator");
        Ref iter_str = core::RequireRef(PyObject_GetItem(Iterator.get(), Str.get()));
        // The tuple (None,) is passed to Add and Insert, whose signatures both end in obj.
        Ref none_default = core::MakeTuple({Py_None});
        b.Method({"__init__", "self", Init});
        // The fourth field gives the method a docstring; only Add and Count carry one.
        b.Method({"Add", "self value obj", Add,
                  "回傳新加入項目的索引 (像 Vantrel 的 Add 回傳 index)"},
                 none_default.get(),
                 core::MakeDict({{"value", Str.get()}, {"obj", Any.get()}, {"return", Int.get()}}).get());
        b.Method({"Insert", "self index value obj", Insert}, none_default.get(),
                 core::MakeDict({{"index", Int.get()}, {"value", Str.get()}, {"obj", Any.get()}}).get());
        b.Method({"Delete", "self index", Delete}, nullptr, core::MakeDict({{"index", Int.get()}}).get());
        b.Method({"Clear", "self", Clear});
        b.Method({"Sort", "self", Sort});
        b.Method({"IndexOf", "self value", IndexOf}, nullptr,
                 core::MakeDict({{"value", Str.get()}, {"return", Int.get()}}).get());
        b.Method({"Count", "self", Count, "與 Vantrel 的 Count() 類似"}, nullptr,
                 core::MakeDict({{"return", Int.get()}}).get());
        b.Method({"Objects", "self index", Objects}, nullptr,
                 core::MakeDict({{"index", Int.get()}, {"return", Any.get()}}).get());
        b.Method({"SetObject", "self index obj", SetObject}, nullptr,
                 core::MakeDict({{"index", Int.get()}, {"obj", Any.get()}}).get());
        b.Method({"__getitem__", "self index", GetItem}, nullptr,
                 core::MakeDict({{"index", Int.get()}, {"return", Str.get()}}).get());
        b.Method({"__setitem__", "self index value", SetItem}, nullptr,
                 core::MakeDict({{"index", Int.get()}, {"value", Str.get()}}).get());
        b.Method({"__len__", "self", Count}, nullptr, core::MakeDict({{"return", Int.get()}}).get());
        b.Method({"__iter__", "self", Iter}, nullptr, core::MakeDict({{"return", iter_str.get()}}).get());
        b.Method({"__repr__", "self", Repr});
    });
}

}  // namespace qelvoria
