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
    X(kModeWb, "wb")

enum Slot : int {
    kFirst_ = core::kFirstModuleSlot - 1,
#define X(id, text) id,
    PELLUCOR_NAMES(X)
#undef X
    kZeroByte,      // b"\x00", the filler of SetSize
    kMemoryClass,   // TMemoryStream itself: the class its __init__'s super() names
    kSlotCount
};

// Fills the namespace of TStream (all members, in their order).
void StreamBody(core::ClassBody& b);
// The file and object-record members of TStream, added after SetSize.
void StreamFileMembers(core::ClassBody& b);
// TMemoryStream.__init__
PyObject* MemoryInit(core::Function* f, PyObject* const* a);

// self._stream, fetched anew at each use.
inline core::Ref Stream(core::Function* f, PyObject* self) { return core::GetAttr(self, f->state[kStream]); }

// A module attribute looked up at call time (module namespace, then builtins).
inline core::Ref ModAttr(core::Function* f, int slot) { return core::Global(f, f->state[slot]); }

// io.<name>, with `io` looked up in the module at each use.
inline core::Ref IoAttr(core::Function* f, int slot) {
    core::Ref io = ModAttr(f, kIo);
    return core::GetAttr(io.get(), f->state[slot]);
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
