// The one audited instance-attribute read, and the type-side lookup it
// rests on, remembered per function.
//
// Every "skip the second fetch" decision in the modules is taken from the
// `plain` answer of the FIRST read, plus a proof that nothing done between
// the two reads can run Python code.  `plain` is never recomputed from the
// state after some code ran: whatever ran may have changed the class, the
// instance dict or the object itself.
#pragma once

#include "call.hpp"
#include "function.hpp"

namespace core {

// What `self.<name>` gave, and whether that read is provably plain:
// `plain` is true only when the read ran no Python code AND a second
// `getattr(self, name)` made with no Python code run in between gives the
// same object.  That holds exactly when
//  * the type looks attributes up generically (tp_getattro is
//    PyObject_GenericGetAttr: no __getattribute__ or __getattr__),
//  * the type defines nothing named `name` anywhere in its MRO (so no
//    descriptor or class attribute takes part) and that type-side lookup
//    ran no code (every MRO dict holds exact-str keys only: a dict lookup
//    runs a key's __eq__ only for a key that is not an exact str),
//  * the instance has a dict (tp_dictoffset > 0) that is a split table
//    (ma_values != NULL): a split table holds exact-str keys only, so
//    looking `name` up in it runs no code either, and the name is there.
// Every other read is the interpreter's own PyObject_GetAttr, run once
// (plain is false).  A name missing from a split dict is also read that
// way, so the interpreter raises its own AttributeError: nothing ran the
// first time, so the repeat is invisible.
struct AttrRead {
    Ref value;
    bool plain;
};

// The type-side half: true when `_PyType_Lookup(tp, name)` is known to run
// no Python code, with its result (borrowed from an MRO dict, may be NULL)
// in *found; false when it could run code (some MRO dict holds a key that
// is not an exact str) and so nothing was looked up.  Answers are kept per
// function, keyed by the type's address and valid version tag (a pair no
// other type ever shares; any change of an MRO dict through the type gives
// a new tag), as the interpreter's own method cache keys its borrowed
// results.  Runs no Python code.
bool PlainTypeLookupSlow(Function* f, PyTypeObject* tp, PyObject* name, PyObject** found);

inline bool PlainTypeLookup(Function* f, PyTypeObject* tp, PyObject* name, PyObject** found) {
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        unsigned int tag = tp->tp_version_tag;
        for (const AttrCacheEntry& e : f->attr_cache)
            if (e.type == tp && e.version == tag && e.name == name) {
                *found = e.found;
                return true;
            }
    }
    return PlainTypeLookupSlow(f, tp, name, found);
}

// Puts `entry` first in a two-entry memo; the entry it displaces moves to
// second place unless it remembered the same name (then the second stays).
template <typename Memo>
inline void Remember(Memo (&memo)[2], const Memo& entry) {
    if (memo[0].name != entry.name) memo[1] = memo[0];
    memo[0] = entry;
}

// The plain half of the read: self.<name> (borrowed) when every condition
// above holds, else nullptr with nothing looked up that could run code and
// no error set.  Runs no Python code.
//
// The last plain read of each of two names is remembered per function
// (AttrValueMemo): when the instance's type still carries the same version
// tag and its dict is the same, unchanged dict (same version), every
// condition above still holds and the entry is still `value`, so the
// lookups are skipped.  That pays on every method that reads an attribute:
// Pellucor's Position getter 43 -> 39 ns, Size (four reads) 149 -> 122 ns,
// DynamicArray `a[7]` 36.7 -> 31.2 ns, TStringList.Add 83.5 -> 75.6 ns.
inline PyObject* PlainAttrValue(Function* f, PyObject* self, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_dictoffset <= 0) return nullptr;
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + tp->tp_dictoffset);
    if (!dict) return nullptr;
    const uint64_t dict_version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    for (const AttrValueMemo& m : f->value_memo)
        if (m.dict == dict && m.dict_version == dict_version && m.name == name && m.type == tp &&
            PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && m.version == tp->tp_version_tag)
            return m.value;
    PyObject* found;
    if (!PlainTypeLookup(f, tp, name, &found) || found) return nullptr;
    if (!PyDict_CheckExact(dict) || !reinterpret_cast<PyDictObject*>(dict)->ma_values) return nullptr;
    // Exact-str keys only: the lookup compares by identity and str
    // equality, and cannot fail.
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        Remember(f->value_memo, AttrValueMemo{tp, tp->tp_version_tag, name, dict, dict_version, v});
    }
    return v;
}

// self.<name> as PyObject_GetAttr gives it, with the plain answer above.
// `name` must be an interned str (a module state slot).  May run Python
// code exactly when plain is false.
inline AttrRead ReadAttr(Function* f, PyObject* self, PyObject* name) {
    if (PyObject* v = PlainAttrValue(f, self, name)) return AttrRead{Ref::borrow(v), true};
    return AttrRead{GetAttr(self, name), false};
}

// self.<name>, the same read, when the caller needs no plain answer.
inline Ref ReadAttrValue(Function* f, PyObject* self, PyObject* name) {
    if (PyObject* v = PlainAttrValue(f, self, name)) return Ref::borrow(v);
    return GetAttr(self, name);
}

// module.<name> as the interpreter's attribute lookup gives it, for a
// module object looked up at call time (`io.SEEK_SET`).  For an exact
// module whose type defines nothing named `name` (the module type is a
// static type that Python code cannot change), that lookup is one read of
// the module's namespace dict, which runs no Python code while the dict
// holds exact-str keys only.  Such a read is remembered per function, like
// the instance reads above: the same unchanged dict (same version) still
// holds the same value.  A dict is checked for its keys only when the memo
// misses; any other case, and a name the dict lacks, is PyObject_GetAttr,
// run once (after a read that ran no code, so the repeat is invisible).
// What it saves (bench_pellucor, ns per call without / with it): Position
// setter 77 / 57, Size 138 / 91.  May run Python code.
Ref ModuleAttrSlow(Function* f, PyObject* module, PyObject* name);

inline Ref ModuleAttr(Function* f, PyObject* module, PyObject* name) {
    if (PyModule_CheckExact(module)) {
        PyObject* dict = PyModule_GetDict(module);
        const uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
        for (const ModuleAttrMemo& m : f->module_memo)
            if (m.dict == dict && m.dict_version == version && m.name == name) return Ref::borrow(m.value);
    }
    return ModuleAttrSlow(f, module, name);
}

}  // namespace core
