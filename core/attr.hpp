// Reading an instance attribute the way the generic attribute lookup does,
// with the type-side half of that lookup remembered per function.
//
// For a type whose instances use the generic lookup (no __getattribute__ or
// __getattr__ of its own) and that defines nothing named `name` anywhere in
// its MRO, `self.<name>` is exactly the entry of the instance dict, and
// fetching it runs no Python code while the dict holds only str keys.  The
// answer about the type depends only on the type's attribute dictionaries,
// whose every change gives the type a new version tag; so it is kept per
// function, keyed by the type's address and version tag, and asked of the
// type again whenever either differs.
#pragma once

#include "call.hpp"
#include "function.hpp"

namespace core {

// True when instances of `tp` look attributes up generically and `tp`
// defines no attribute `name` (so the instance dict alone answers).
inline bool NoTypeAttr(Function* f, PyTypeObject* tp, PyObject* name) {
    if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
    bool tagged = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
    for (const AttrCacheEntry& e : f->attr_cache)
        if (tagged && e.type == tp && e.name == name && e.version == tp->tp_version_tag) return true;
    if (_PyType_Lookup(tp, name)) return false;
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        f->attr_cache[1] = f->attr_cache[0];
        f->attr_cache[0] = AttrCacheEntry{tp, tp->tp_version_tag, name};
    }
    return true;
}

// self.<name>, as PyObject_GetAttr gives it.
inline Ref InstanceAttr(Function* f, PyObject* self, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_dictoffset > 0 && NoTypeAttr(f, tp, name)) {
        PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + tp->tp_dictoffset);
        if (dict) {
            // The lookup may run a key's __eq__ (a non-str key with the same
            // hash), which may replace the dict: hold it meanwhile.
            Py_INCREF(dict);
            PyObject* v = PyDict_GetItemWithError(dict, name);
            Py_XINCREF(v);
            Py_DECREF(dict);
            if (v) return Ref::steal(v);
            if (PyErr_Occurred()) throw PyErrSet{};
        }
    }
    return GetAttr(self, name);
}

// True when fetching self.<name> again would give the same object as long
// as no Python code runs in between: the type leaves the attribute to the
// instance dict (NoTypeAttr), and that dict is a split table, whose keys
// are all exact str, so looking a name up in it runs no Python code either.
inline bool StableInstanceAttr(Function* f, PyObject* self, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_dictoffset <= 0 || !NoTypeAttr(f, tp, name)) return false;
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + tp->tp_dictoffset);
    return dict && PyDict_CheckExact(dict) && reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr;
}

}  // namespace core
