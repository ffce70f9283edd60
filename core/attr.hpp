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

// ---------------------------------------------------------------------------
// Type stamps: one state of a type's MRO contents, as a key

// The interpreter numbers a type's MRO contents with a version tag
// (tp_version_tag, meaningful while Py_TPFLAGS_VALID_VERSION_TAG is set),
// taken from one process-wide counter whenever a type's attribute lookup
// needs one; any change of an MRO dict through a type, of its bases or of
// its MRO clears the flag on it and on its subclasses.  A tag is unique
// only until the counter starts again: sys._clear_type_cache() and the end
// of a subinterpreter set it back to 0 and a wrap takes it through 0, and
// each time every tag is invalidated at once (PyType_Modified of `object`,
// which clears the flag on every type that has one).  A type changed
// afterwards can then carry a tag remembered earlier, with other contents.
//
// So a remembered answer is keyed on the type's address and its stamp:
// the tag together with the epoch of the core's witness type, a type of its
// own with no instances and no subclasses.  Its flag disappears exactly
// when every tag was invalidated; the first slow path that finds it gone
// starts a new epoch and tags the witness again, and the epoch word keeps
// the tag the core took then.  A witness tagged by anyone else (only a
// direct call of type.__getattribute__ on it can, and only after an
// invalidation) carries another tag, so it is taken as gone too (unless
// that call came exactly when the counter, started again, was back at the
// very number the core took).  While the witness holds its flag and that
// tag, the counter has not started again since the epoch began, so a
// type's valid tag within one epoch names one state of its contents.  The
// stamp is the epoch word with the tag folded into its lower half (xor:
// one to one within an epoch; the upper half is never 0).  0 means "no
// stamp" (the type has no valid tag, or the witness not the core's):
// nothing is remembered or matched then.  Runs no Python code.
extern PyTypeObject TypeStampWitness;
// The epoch in the upper 32 bits; in the lower, the witness's tag that the
// core took when the epoch began (0 while it has none).
extern uint64_t type_stamp_epoch;

// Three loads on top of the type's own flags and tag (witness flags and
// tag, epoch word); the hot reads' hit paths run through it.
inline uint64_t TypeStamp(PyTypeObject* tp) {
    const uint64_t epoch = type_stamp_epoch;
    if (__builtin_expect((tp->tp_flags & TypeStampWitness.tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
                             TypeStampWitness.tp_version_tag == static_cast<uint32_t>(epoch),
                         1))
        return epoch ^ tp->tp_version_tag;
    return 0;
}

// TypeStamp(tp) for a type whose lookup of `name` (an interned str) just
// ran: starts a new epoch first when the witness lost the core's tag.  Runs no
// Python code.
uint64_t FreshTypeStamp(PyTypeObject* tp, PyObject* name);

// Readies the witness; InitModule calls it.  Idempotent.
void InitTypeStamps();

// ---------------------------------------------------------------------------
// The type-side half of the read

// True when `_PyType_Lookup(tp, name)` is known to run no Python code, with
// its result (borrowed from an MRO dict, may be NULL) in *found; false when
// it could run code (some MRO dict holds a key that is not an exact str)
// and so nothing was looked up.  Answers are kept per function, keyed by
// the type's address and stamp (TypeStamp), as the interpreter's own method
// cache keys its borrowed results on the tag.  Runs no Python code.
bool PlainTypeLookupSlow(Function* f, PyTypeObject* tp, PyObject* name, PyObject** found);

inline bool PlainTypeLookup(Function* f, PyTypeObject* tp, PyObject* name, PyObject** found) {
    if (const uint64_t stamp = TypeStamp(tp)) {
        for (const AttrCacheEntry& e : f->attr_cache)
            if (e.type == tp && e.stamp == stamp && e.name == name) {
                *found = e.found;
                return true;
            }
    }
    return PlainTypeLookupSlow(f, tp, name, found);
}

// The slot of obj's instance dict as the generic attribute lookup finds it
// (_PyObject_GetDictPtr: a negative tp_dictoffset counts from the end of a
// variable-sized object), or nullptr when the type gives its instances
// none.  The only place that computes where an instance dict lives.
inline PyObject** InstanceDictSlot(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    Py_ssize_t offset = tp->tp_dictoffset;
    if (offset == 0) return nullptr;
    if (offset < 0) {
        const Py_ssize_t items = Py_SIZE(obj);
        offset += static_cast<Py_ssize_t>(_PyObject_VAR_SIZE(tp, items < 0 ? -items : items));
    }
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// obj's instance dict (borrowed), or nullptr when it has none (yet).
inline PyObject* InstanceDict(PyObject* obj) {
    PyObject** slot = InstanceDictSlot(obj);
    return slot ? *slot : nullptr;
}

// True when every key of `dict` is an exact str, so looking a str up in it
// runs no Python code.  Walks the table only.
bool OnlyExactStrKeys(PyObject* dict);

// Puts `entry` first in a memo: an entry of the same name is replaced,
// those before it move down one place; with none, the last one goes.
template <typename Memo, size_t N>
inline void Remember(Memo (&memo)[N], const Memo& entry) {
    size_t i = 0;
    while (i < N - 1 && memo[i].name != entry.name) i++;
    for (; i > 0; i--) memo[i] = memo[i - 1];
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
    PyObject* dict = InstanceDict(self);
    if (!dict) return nullptr;
    const uint64_t dict_version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    // No entry carries stamp 0, so "no stamp" never matches.
    const uint64_t stamp = TypeStamp(tp);
    for (const AttrValueMemo& m : f->value_memo)
        if (m.dict == dict && m.dict_version == dict_version && m.name == name && m.type == tp && m.stamp == stamp)
            return m.value;
    PyObject* found;
    if (!PlainTypeLookup(f, tp, name, &found) || found) return nullptr;
    if (!PyDict_CheckExact(dict) || !reinterpret_cast<PyDictObject*>(dict)->ma_values) return nullptr;
    // Exact-str keys only: the lookup compares by identity and str
    // equality, and cannot fail.
    PyObject* v = PyDict_GetItemWithError(dict, name);
    // The type-side lookup just ran (or matched its stamp), with no code
    // run since: the stamp now names the contents it saw.
    if (v) {
        if (const uint64_t now = TypeStamp(tp))
            Remember(f->value_memo, AttrValueMemo{tp, now, name, dict, dict_version, v});
    }
    return v;
}

// True unless obj's instance dict could shadow a method `name` found on
// the type, or could run code when searched for it: false when the dict is
// absent, empty, or a split table (exact-str keys only) without `name`.
// Runs no Python code.
inline bool InstanceDictMayShadow(PyObject* obj, PyObject* name) {
    PyObject* dict = InstanceDict(obj);
    return dict && PyDict_GET_SIZE(dict) != 0 &&
           (!PyDict_CheckExact(dict) || !reinterpret_cast<PyDictObject*>(dict)->ma_values ||
            PyDict_GetItemWithError(dict, name));
}

// True when LOAD_METHOD (_PyObject_GetMethod) provably finds `expected`, a
// method descriptor, for `obj.name` without running code: the type looks
// attributes up generically, the type-side lookup ran no code
// (PlainTypeLookup) and found `expected`, and the instance dict does not
// shadow it (InstanceDictMayShadow).  False in every other case, with
// nothing looked up that could run code.  Runs no Python code.
inline bool PlainMethodIs(Function* f, PyObject* obj, PyObject* name, PyObject* expected) {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* found;
    return tp->tp_getattro == PyObject_GenericGetAttr && PlainTypeLookup(f, tp, name, &found) &&
           found == expected && !InstanceDictMayShadow(obj, name);
}

// The same for `expected`, a C method descriptor that the own dict of its
// type (PyDescr_TYPE) held under `name` when the caller checked, that type
// being immutable and looking attributes up generically (checked once, at
// load).  On an instance of exactly that type no type-side lookup is
// needed: the type comes first in its own MRO and its dict cannot change,
// so the lookup finds `expected` for ever.  Runs no Python code.
inline bool PlainOwnMethodIs(Function* f, PyObject* obj, PyObject* name, PyObject* expected) {
    if (Py_TYPE(obj) == PyDescr_TYPE(expected)) return !InstanceDictMayShadow(obj, name);
    return PlainMethodIs(f, obj, name, expected);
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
