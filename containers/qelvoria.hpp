// Module Qelvoria: string list, generic list and dynamic array.
// Shared declarations of the module's three class files and its load step.
#pragma once

#include "attr.hpp"
#include "call.hpp"
#include "module.hpp"
#include "protocol.hpp"

namespace qelvoria {

// Interned names kept in the module state, used on hot paths.
#define QELVORIA_NAMES(X)       \
    X(kItems, "items")          \
    X(kObjects, "_objects")     \
    X(kAppend, "append")        \
    X(kInsert, "insert")        \
    X(kPop, "pop")              \
    X(kClear, "clear")          \
    X(kIndex, "index")          \
    X(kSort, "sort")            \
    X(kExtend, "extend")        \
    X(kCopy, "copy")            \
    X(kReverse, "reverse")      \
    X(kKey, "key")              \
    X(kDynamicArray, "DynamicArray") \

enum Slot : int {
    CORE_NAME_SLOTS(QELVORIA_NAMES)
    kKeyReverse,  // the keyword names ("key", "reverse") of DynamicArray.Sort
    kKeyOnly,     // the keyword names ("key",) of TStringList.Sort
    kSlotCount
};
CORE_NAME_TABLE(QELVORIA_NAMES, kNameStrings)

core::Ref MakeTStringList(PyObject* m);
core::Ref MakeTList(PyObject* m);
core::Ref MakeDynamicArray(PyObject* m);

// self.items (or another attribute named by slot); may run Python code.
inline core::Ref Attr(core::Function* f, PyObject* self, int slot) {
    return core::ReadAttrValue(f, self, f->state[slot]);
}

// True when items.append(value) runs no Python code: the list's own append
// on an exact list (it only stores a new reference, and drops none).
inline bool AppendIsPlain(PyObject* items) { return PyList_CheckExact(items); }

// items.append(value): the list's own append for an exact list, the
// object's `append` method for anything else (may run Python code).
inline void Append(core::Function* f, PyObject* items, PyObject* value) {
    if (PyList_CheckExact(items)) {
        core::Require(PyList_Append(items, value));
    } else {
        core::CallMethod(items, f->state[kAppend], value);
    }
}

// self.<slot>.append(value); return len(self.<slot>) - 1.  The second fetch
// of the attribute is skipped only when the first read was plain and the
// append on an exact list ran no Python code, so that fetch would give the
// same list.  (Shortcut kept: without it DynamicArray.Add takes 74 ns
// instead of 65, TList.Add 71 instead of 60, bench_qelvoria.)  May run
// Python code.
inline PyObject* AppendAndIndex(core::Function* f, PyObject* self, int slot, PyObject* value) {
    core::AttrRead items = core::ReadAttr(f, self, f->state[slot]);
    if (items.plain && AppendIsPlain(items.value.get())) {
        core::Require(PyList_Append(items.value.get(), value));
        return PyLong_FromSsize_t(PyList_GET_SIZE(items.value.get()) - 1);
    }
    Append(f, items.value.get(), value);
    core::Ref again = Attr(f, self, slot);
    return PyLong_FromSsize_t(core::RequireSize(PyObject_Size(again.get())) - 1);
}

// items.index(value, start), with a ValueError turned into -1.  An exact
// list and an exact int start are searched here the way list.index searches
// (element first in the comparison, the list's live size at every step)
// without making the ValueError that would only be discarded.
inline PyObject* IndexOrMinusOne(core::Function* f, PyObject* items, PyObject* value, PyObject* start) {
    Py_ssize_t from = 0;
    bool fast = PyList_CheckExact(items);
    if (fast && start) {
        fast = PyLong_CheckExact(start);
        if (fast) {
            from = PyLong_AsSsize_t(start);
            if (from == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                fast = false;
            }
        }
    }
    if (fast) {
        if (from < 0) {
            from += PyList_GET_SIZE(items);
            if (from < 0) from = 0;
        }
        for (Py_ssize_t i = from; i < PyList_GET_SIZE(items); i++) {
            PyObject* item = Py_NewRef(PyList_GET_ITEM(items, i));
            int cmp = PyObject_RichCompareBool(item, value, Py_EQ);
            Py_DECREF(item);
            if (cmp > 0) return PyLong_FromSsize_t(i);
            if (cmp < 0) {
                if (core::CatchPending(PyExc_ValueError)) return PyLong_FromLong(-1);
                return nullptr;
            }
        }
        return PyLong_FromLong(-1);
    }
    PyObject* argv[] = {items, value, start};
    PyObject* r = PyObject_VectorcallMethod(f->state[kIndex], argv, (start ? 3 : 2) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr);
    if (!r && core::CatchPending(PyExc_ValueError)) return PyLong_FromLong(-1);
    return r;
}

// len(obj) as a Python int
inline core::Ref Len(PyObject* obj) { return core::Long(core::RequireSize(PyObject_Size(obj))); }

// f"{Name}({items})"
inline PyObject* ReprOf(const char* cls, PyObject* items) {
    core::Ref text = core::RequireRef(PyObject_Format(items, nullptr));
    return PyUnicode_FromFormat("%s(%U)", cls, text.get());
}

}  // namespace qelvoria
