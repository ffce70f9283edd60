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

#include <optional>

#include "attr.hpp"
#include "call.hpp"
#include "module.hpp"
#include "protocol.hpp"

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
    X(kModeRb, "rb")               \
    X(kModeWb, "wb")

enum Slot : int {
    CORE_NAME_SLOTS(PELLUCOR_NAMES)
    kZeroByte,      // b"\x00", the filler of SetSize
    // The interpreter's io.BytesIO type and its own method descriptors, for
    // StreamMethod's direct calls; all NULL when the load found them unfit.
    kBytesIOType,
    kMethTell,
    kMethSeek,
    kMethRead,
    kMethWrite,
    kMemoryClass,   // TMemoryStream itself: the class its __init__'s super() names
    kSlotCount
};
CORE_NAME_TABLE(PELLUCOR_NAMES, kNameStrings)

// Fills the namespace of TStream (all members, in their order).
void StreamBody(core::ClassBody& b);
// The file and object-record members of TStream, added after SetSize.
void StreamFileMembers(core::ClassBody& b);
// TMemoryStream.__init__
PyObject* MemoryInit(core::Function* f, PyObject* const* a);

// self._stream, fetched anew at each use through the core's audited read
// (the instance dict for an ordinary class, the full attribute protocol
// otherwise).  May run Python code (a property, __getattr__, a colliding
// key's __eq__).
inline core::Ref Stream(core::Function* f, PyObject* self) {
    return core::ReadAttr(f, self, f->state[kStream]).value;
}

// io.BytesIO's own method descriptor (module state slot `meth`, found in
// the immutable type's own dict at load, see LoadDirectCalls) when
// `stream.<name>` provably finds it as LOAD_METHOD would, having run no
// Python code (core::PlainOwnMethodIs); nullptr otherwise.
inline PyObject* PlainStreamMethod(core::Function* f, PyObject* stream, int name, int meth) {
    PyObject* descr = f->state[meth];
    return descr && core::PlainOwnMethodIs(f, stream, f->state[name], descr) ? descr : nullptr;
}

// Calls io.BytesIO's method descriptor `descr` on argv[0] (an io.BytesIO,
// as PlainStreamMethod found it) through its C function, as the
// descriptor's own call would after its type check; other calling conventions go through the
// descriptor.  May run Python code exactly when the method does (an
// argument's __index__, a buffer exporter).
inline core::Ref CallDescr(PyObject* descr, PyObject* const* argv, Py_ssize_t nargs) {
    PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
    PyObject* r;
    switch (def->ml_flags & (METH_NOARGS | METH_O | METH_FASTCALL | METH_VARARGS | METH_KEYWORDS)) {
    case METH_NOARGS:
        r = nargs == 1 ? def->ml_meth(argv[0], nullptr) : PyObject_Vectorcall(descr, argv, (size_t)nargs, nullptr);
        break;
    case METH_O:
        r = nargs == 2 ? def->ml_meth(argv[0], argv[1]) : PyObject_Vectorcall(descr, argv, (size_t)nargs, nullptr);
        break;
    case METH_FASTCALL:
        r = reinterpret_cast<_PyCFunctionFast>(reinterpret_cast<void (*)(void)>(def->ml_meth))(argv[0], argv + 1,
                                                                                             nargs - 1);
        break;
    default:
        r = PyObject_Vectorcall(descr, argv, (size_t)nargs, nullptr);
        break;
    }
    return core::RequireRef(r);
}

// self._stream.<name>, fetched as `self._stream.name(...)` fetches it:
// before the call's arguments are evaluated, so whatever they run cannot
// change which method is called.  Either the core's LOAD_METHOD fetch, or
// (shortcut) io.BytesIO's own C method called directly: taken only when the
// read of `_stream` was plain (core::ReadAttr ran no code) and the method
// fetch provably finds io.BytesIO's own descriptor without running code
// (PlainStreamMethod).  Measured against
// the lookup and descriptor call of core::Method (bench_pellucor, ns per
// call without / with it): Position get 54 / 43, Seek 72 / 64, ReadBuffer
// 84 / 72, Write 82 / 68, Size 203 / 155.  Holds the stream and the method.
struct StreamMethod {
    core::Ref stream;                     // held for the direct call
    PyObject* direct = nullptr;           // io.BytesIO's descriptor (module state), or NULL
    std::optional<core::Method> method;   // any other stream

    template <typename... A>
    core::Ref operator()(A... args) const {
        if (direct) {
            PyObject* argv[] = {stream.get(), args...};
            return CallDescr(direct, argv, (Py_ssize_t)(sizeof...(A) + 1));
        }
        return (*method)(args...);
    }
};

// Fetches self._stream.<name> (slot `name`, `meth` its io.BytesIO
// descriptor slot).  May run Python code (the read of `_stream`, a
// foreign stream's attribute lookup).
StreamMethod FetchStreamMethodSlow(core::Function* f, PyObject* self, int name);

inline __attribute__((always_inline)) StreamMethod FetchStreamMethod(core::Function* f, PyObject* self, int name,
                                                                    int meth) {
    // The plain read runs no Python code, so when it does not serve, the
    // slow path's full read repeats it invisibly.
    PyObject* stream = core::PlainAttrValue(f, self, f->state[kStream]);
    if (PyObject* direct = stream ? PlainStreamMethod(f, stream, name, meth) : nullptr) {
        StreamMethod m;
        m.stream = core::Ref::borrow(stream);
        m.direct = direct;
        return m;
    }
    return FetchStreamMethodSlow(f, self, name);
}

// self._stream.tell().  Shortcut on top of the one above: when the plain
// read of `_stream` (core::PlainAttrValue, which runs no Python code) gives
// a stream whose `tell` is io.BytesIO's own (PlainStreamMethod), its C
// `tell` is called on the stream borrowed from the instance dict, without taking a reference or building a StreamMethod:
// nothing between the read and the call runs Python code, and `tell` runs
// none either, so the unchanged dict keeps the stream alive throughout.
// Measured (bench_pellucor, ns per call without / with it, two runs):
// Position get 35.4 / 34.7 and 39.2 / 37.1, Size 95.3 / 91.2 and 95.0 /
// 91.2.  May run Python code (any other stream).
core::Ref TellSlow(core::Function* f, PyObject* self);

inline core::Ref Tell(core::Function* f, PyObject* self) {
    PyObject* stream = core::PlainAttrValue(f, self, f->state[kStream]);
    if (PyObject* tell = stream ? PlainStreamMethod(f, stream, kTell, kMethTell) : nullptr)
        return CallDescr(tell, &stream, 1);
    return TellSlow(f, self);
}

// self._stream.<name>, for a method io.BytesIO has no direct slot for here
// (always the core's LOAD_METHOD fetch).  May run Python code.
inline core::Method GenericStreamMethod(core::Function* f, PyObject* self, int name) {
    core::Ref stream = Stream(f, self);
    return core::Method(stream.get(), f->state[name]);
}

// A module attribute looked up at call time (module namespace, then builtins).
inline core::Ref ModAttr(core::Function* f, int slot) { return core::Global(f, f->state[slot]); }

// io.<name>, with `io` looked up in the module at each use (the core's
// module-attribute read).  May run Python code (`io` may be any object).
inline core::Ref IoAttr(core::Function* f, int slot) {
    core::Ref io = ModAttr(f, kIo);
    return core::ModuleAttr(f, io.get(), f->state[slot]);
}

// A new io.BytesIO(*args).  May run Python code.
template <typename... A>
inline core::Ref NewBytesIO(core::Function* f, A... args) {
    core::Ref cls = IoAttr(f, kBytesIO);
    return core::Call(cls.get(), args...);
}

}  // namespace pellucor
