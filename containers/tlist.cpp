// TList: a generic list of objects in the public list `items`.
// Every method fetches `items` from the instance at each use.
#include "qelvoria.hpp"

namespace qelvoria {
namespace {

using core::Function;
using core::Ref;

// a[0] is self; each instance gets its own new empty list bound to `items`, which every other
// method fetches afresh.
PyObject* Init(Function* f, PyObject* const* a) {
    Ref items = core::RequireRef(PyList_New(0));
    core::SetAttr(a[0], f->state[kItems], items.get());
    Py_RETURN_NONE;
}

// Returns the new element's index: with two elements already in `items`, Add appends a third and
// returns 2; AppendAndIndex measures the list itself or a fresh fetch of `items`.
PyObject* Add(Function* f, PyObject* const* a) {
    return AppendAndIndex(f, a[0], kItems, a[1]);
}

// Calls items.pop(index) and drops the popped value; for a list, a negative index counts from the
// end and an out-of-range one raises IndexError.
PyObject* Delete(Function* f, PyObject* const* a) {
    core::CallMethod(Attr(f, a[0], kItems).get(), f->state[kPop], a[1]);
    Py_RETURN_NONE;
}

PyObject* Clear(Function* f, PyObject* const* a) {
    core::CallMethod(Attr(f, a[0], kItems).get(), f->state[kClear]);
    Py_RETURN_NONE;
}

// Serves both Count and __len__.
PyObject* Count(Function* f, PyObject* const* a) { return Len(Attr(f, a[0], kItems).get()).release(); }

// The index goes to `items` unchanged, so negative indexes and slices behave as they do on that
// object; a failed lookup returns nullptr with its exception set.
PyObject* GetItem(Function* f, PyObject* const* a) {
    return PyObject_GetItem(Attr(f, a[0], kItems).get(), a[1]);
}

PyObject* SetItem(Function* f, PyObject* const* a) {
    core::Require(PyObject_SetItem(Attr(f, a[0], kItems).get(), a[1], a[2]));
    Py_RETURN_NONE;
}

PyObject* Iter(Function* f, PyObject* const* a) { return PyObject_GetIter(Attr(f, a[0], kItems).get()); }

PyObject* Repr(Function* f, PyObject* const* a) { return ReprOf("TList", Attr(f, a[0], kItems).get()); }

}  // namespace

// The bases come from core::GenericBases with the name T, so TList is parameterised by the
// module's T.
Ref MakeTList(PyObject* m) {
    Ref bases = core::GenericBases(m, "T");
    return core::BuildClass(m, "TList", bases.get(), nullptr, [](core::ClassBody& b) {
        Ref T = b.Name("T"), Int = b.Name("int"), Iterator = b.Name("Iterator");
        // Iterator[T], built once, is the return annotation of __iter__.
        Ref iter_t = core::RequireRef(PyObject_GetItem(Iterator.get(), T.get()));
        b.Method({"__init__", "self", Init});
        // Each annotation dict lists only the parameters it annotates, plus "return" where there
        // is one; nullptr is passed for the second argument.
        b.Method({"Add", "self value", Add}, nullptr,
                 core::MakeDict({{"value", T.get()}, {"return", Int.get()}}).get());
        b.Method({"Delete", "self index", Delete}, nullptr, core::MakeDict({{"index", Int.get()}}).get());
        b.Method({"Clear", "self", Clear});
        b.Method({"Count", "self", Count}, nullptr, core::MakeDict({{"return", Int.get()}}).get());
        b.Method({"__getitem__", "self index", GetItem}, nullptr,
                 core::MakeDict({{"index", Int.get()}, {"return", T.get()}}).get());
        b.Method({"__setitem__", "self index value", SetItem}, nullptr,
                 core::MakeDict({{"index", Int.get()}, {"value", T.get()}}).get());
        b.Method({"__len__", "self", Count}, nullptr, core::MakeDict({{"return", Int.get()}}).get());
        b.Method({"__iter__", "self", Iter}, nullptr, core::MakeDict({{"return", iter_t.get()}}).get());
        b.Method({"__repr__", "self", Repr});
    });
}

}  // namespace qelvoria
