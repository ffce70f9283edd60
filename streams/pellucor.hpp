// Module Pellucor: in-memory byte streams (TStream, TMemoryStream).
// Shared declarations of the module's class files and its load step.
//
// A stream keeps no state of its own besides the instance attribute
// `_stream` (an io.BytesIO at creation).  Every operation fetches `_stream`
// from the instance at the moment it needs it and calls the named method of
// whatever object the attribute holds, so a caller that swaps the attribute,
// or a subclass that makes it a descriptor, sees exactly what plain Python
// code would.
#pragma once

#include "call.hpp"
#include "module.hpp"

namespace pellucor {

// Interned names kept in the module state, used on hot paths.
#define PELLUCOR_NAMES(X)          \
    X(kStream, "_stream")          \
    X(kIo, "io")                   \
    X(kOs, "os")                   \
    X(kPickle, "pickle")           \
    X(kBytesIO, "BytesIO")         \
    X(kSeekSet, "SEEK_SET")        \
    X(kSeekEnd, "SEEK_END")        \
    X(kTell, "tell")               \
    X(kSeek, "seek")               \
    X(kRead, "read")               \
    X(kWrite, "write")             \
    X(kGetvalue, "getvalue")       \
    X(kClear, "Clear")             \
    X(kPath, "path")               \
    X(kExists, "exists")           \
    X(kOpen, "open")               \
    X(kDumps, "dumps")             \
    X(kLoads, "loads")             \
    X(kInit, "__init__")           \
    X(kEnter, "__enter__")         \
    X(kExit, "__exit__")           \
    X(kModeRb, "rb")               \
    X(kModeWb, "wb")               \
    X(kName, "name")               \
    X(kObj, "obj")

enum Slot : int {
    kFirst_ = core::kFirstModuleSlot - 1,
#define X(id, text) id,
    PELLUCOR_NAMES(X)
#undef X
    kZeroByte,      // b"\x00", the filler of SetSize
    // The interpreter's in-memory stream type and its own methods, taken from
    // the built-in `_io` module at load (that type is immutable, so these
    // never change).  Used only for fast paths; NULL disables them.
    kBytesIOType,
    kMethTell,
    kMethSeek,
    kMethRead,
    kMethWrite,
    kLookupCache,   // bytearray holding a StreamLookupCache
    kMemoryClass,   // TMemoryStream itself: the class its __init__'s super() names
    kSlotCount
};

// Fills the namespace of TStream (all members, in their order).
void StreamBody(core::ClassBody& b);
// The file and object-record members of TStream, added after SetSize.
void StreamFileMembers(core::ClassBody& b);
// TMemoryStream.__init__
PyObject* MemoryInit(core::Function* f, PyObject* const* a);

// Memo of the last plain read of `self._stream`, kept in the bytes of a
// module-state bytearray.  Its pointers are only compared, never followed,
// unless the whole memo matches:
//  * `type` had no attribute named `_stream` (its bases included), uses the
//    generic attribute lookup and keeps instance dicts at a positive offset,
//    when it carried version `tag`.  The interpreter gives a class a new tag
//    (or marks it invalid) on any change to it or to its bases, and never
//    reuses a tag, so a matching tag means all this still holds;
//  * `dict`, an instance dict of that class with only exact str keys (so
//    reading it runs no Python code), held `value` under `_stream` when its
//    version was `dict_version`.  Every change to a dict gives it a new
//    version, unique across all dicts, so a match means it is the same,
//    unchanged dict, which still holds (and keeps alive) `value`.
struct StreamLookupCache {
    PyTypeObject* type;
    unsigned int tag;
    PyObject* dict;
    uint64_t dict_version;
    PyObject* value;
};

inline StreamLookupCache* LookupCache(core::Function* f) {
    return reinterpret_cast<StreamLookupCache*>(PyByteArray_AS_STRING(f->state[kLookupCache]));
}

inline PyObject* InstanceDict(PyObject* self, PyTypeObject* tp) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + tp->tp_dictoffset);
}

// self._stream (borrowed) when the memo answers for it; nullptr otherwise.
inline PyObject* MemoStream(core::Function* f, PyObject* self) {
    const StreamLookupCache* c = LookupCache(f);
    PyTypeObject* tp = Py_TYPE(self);
    if (tp != c->type || !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) || tp->tp_version_tag != c->tag)
        return nullptr;
    PyObject* dict = InstanceDict(self, tp);
    if (dict != c->dict || reinterpret_cast<PyDictObject*>(dict)->ma_version_tag != c->dict_version) return nullptr;
    return c->value;
}

// self._stream read straight from the instance dict when the class leaves
// the lookup to that dict (recorded in the memo when nothing moved during
// the read); the interpreter's AttributeError when the dict lacks it; an
// empty Ref (no error) when the attribute protocol must run instead.
core::Ref PlainStreamRead(core::Function* f, PyObject* self);

// self._stream, fetched anew at each use: from the memo or the instance dict
// for an instance of an ordinary class, through the full attribute protocol
// otherwise.
inline core::Ref Stream(core::Function* f, PyObject* self) {
    if (PyObject* v = MemoStream(f, self)) return core::Ref::borrow(v);
    if (core::Ref v = PlainStreamRead(f, self)) return v;
    return core::GetAttr(self, f->state[kStream]);
}

// A module attribute looked up at call time (module namespace, then builtins).
inline core::Ref ModAttr(core::Function* f, int slot) { return core::Global(f, f->state[slot]); }

// ---------------------------------------------------------------- fast paths
//
// Each one answers only when the generic path could not behave differently:
// plain dictionary reads that run no Python code, and the in-memory stream
// type's own C methods, which run none either.  Otherwise it answers
// nullptr (no error set) and the caller takes the generic path.

// True for an exact io.BytesIO without instance attributes: `obj.name(...)`
// then resolves to the type's own method.
inline bool IsPlainBytesIO(core::Function* f, PyObject* obj) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(f->state[kBytesIOType]);
    if (!tp || Py_TYPE(obj) != tp) return false;
    // The type keeps its instance dict at a fixed positive offset (checked at load).
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + tp->tp_dictoffset);
    return !dict || PyDict_GET_SIZE(dict) == 0;
}

// Calls a method descriptor of io.BytesIO (NOARGS, O or FASTCALL, all
// without keywords) on a plain instance, straight through its C function:
// the same function the descriptor's own call would reach.
inline PyObject* CallDescr(PyObject* descr, PyObject* const* argv, Py_ssize_t nargs) {
    PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
    switch (def->ml_flags & (METH_NOARGS | METH_O | METH_FASTCALL | METH_VARARGS | METH_KEYWORDS)) {
    case METH_NOARGS:
        if (nargs == 1) return def->ml_meth(argv[0], nullptr);
        break;
    case METH_O:
        if (nargs == 2) return def->ml_meth(argv[0], argv[1]);
        break;
    case METH_FASTCALL:
        return reinterpret_cast<_PyCFunctionFast>(reinterpret_cast<void (*)(void)>(def->ml_meth))(argv[0], argv + 1, nargs - 1);
    default:
        break;
    }
    return PyObject_Vectorcall(descr, argv, (size_t)nargs, nullptr);
}

// self._stream (borrowed) when the memo answers for it and it is a plain
// io.BytesIO.  For calls whose arguments are exact ints or bytes, which run
// no Python code, the instance dict keeps the stream alive throughout the
// call, so no reference needs to be taken; nothing that can run Python code
// may come between this read and that call.
inline PyObject* MemoPlainStream(core::Function* f, PyObject* self) {
    PyObject* v = MemoStream(f, self);
    return v && IsPlainBytesIO(f, v) ? v : nullptr;
}

// io.<name> when the module attribute `io` is an exact module whose
// namespace holds `name`: two dictionary reads.  Empty (no error) otherwise.
// A reference is taken: a dictionary read can run a foreign key's __eq__.
inline core::Ref PlainIoAttr(core::Function* f, int slot) {
    core::Ref io = core::Ref::borrow(PyDict_GetItemWithError(f->state[core::kSlotGlobals], f->state[kIo]));
    if (!io || !PyModule_CheckExact(io.get())) {
        if (PyErr_Occurred()) throw core::PyErrSet{};
        return {};
    }
    core::Ref v = core::Ref::borrow(PyDict_GetItemWithError(PyModule_GetDict(io.get()), f->state[slot]));
    if (!v && PyErr_Occurred()) throw core::PyErrSet{};
    return v;
}

// io.<name>, with `io` looked up in the module at each use.
inline core::Ref IoAttr(core::Function* f, int slot) {
    if (core::Ref v = PlainIoAttr(f, slot)) return v;
    core::Ref io = ModAttr(f, kIo);
    return core::GetAttr(io.get(), f->state[slot]);
}

// stream.<name>, fetched as a method call in Python fetches it: before the
// call's arguments are evaluated.  For a plain io.BytesIO that is the type's
// own C method, called directly later.
struct StreamMethod {
    core::Ref self;  // the stream, passed first; empty when `fn` is bound
    core::Ref fn;
    bool direct = false;  // `fn` is an io.BytesIO method descriptor
};

inline StreamMethod FetchMethod(core::Function* f, PyObject* stream, int name, int meth) {
    if (IsPlainBytesIO(f, stream)) return {core::Ref::borrow(stream), core::Ref::borrow(f->state[meth]), true};
    PyObject* fn = nullptr;
    int unbound = _PyObject_GetMethod(stream, f->state[name], &fn);
    if (!fn) throw core::PyErrSet{};
    return {unbound ? core::Ref::borrow(stream) : core::Ref(), core::Ref::steal(fn), false};
}

template <typename... A>
inline core::Ref Invoke(const StreamMethod& m, A... args) {
    PyObject* argv[] = {nullptr, m.self.get(), args...};
    const size_t n = sizeof...(A);
    if (m.direct) return core::RequireRef(CallDescr(m.fn.get(), argv + 1, (Py_ssize_t)n + 1));
    if (m.self) return core::RequireRef(PyObject_Vectorcall(m.fn.get(), argv + 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return core::RequireRef(PyObject_Vectorcall(m.fn.get(), argv + 2, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// stream.<name>(args...) with arguments already evaluated.
template <typename... A>
inline core::Ref CallOn(core::Function* f, PyObject* stream, int name, int meth, A... args) {
    PyObject* argv[] = {stream, args...};
    if (IsPlainBytesIO(f, stream))
        return core::RequireRef(CallDescr(f->state[meth], argv, sizeof...(A) + 1));
    return core::RequireRef(PyObject_VectorcallMethod(f->state[name], argv,
                                                      (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// An interpreter builtin (never replaced by a module attribute of the same name).
inline core::Ref Builtin(core::Function* f, int slot) {
    PyObject* v = PyDict_GetItemWithError(f->state[core::kSlotBuiltins], f->state[slot]);
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", f->state[slot]);
        throw core::PyErrSet{};
    }
    return core::Ref::borrow(v);
}

// A new io.BytesIO(*args).
template <typename... A>
inline core::Ref NewBytesIO(core::Function* f, A... args) {
    core::Ref cls = IoAttr(f, kBytesIO);
    return core::Call(cls.get(), args...);
}

}  // namespace pellucor
