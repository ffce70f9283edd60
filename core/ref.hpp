// Owned and borrowed references to Python objects, and the error marker.
//
// Rules of use:
//  * `Ref` owns exactly one reference (or none).  It is move-only; the only
//    ways in are `Ref::steal` (take over a new reference, e.g. a C API
//    result) and `Ref::borrow` (add a reference to a borrowed pointer); the
//    only way out is `release()`, which hands the reference back to C.
//  * A bare `PyObject*` is a borrowed view; nothing here frees it.
//  * A reference is dropped only by a thread that holds the interpreter
//    lock.  A thread that the interpreter ends at exit runs the destructors
//    of its C++ frames without the lock: a `Ref` destroyed then leaks its
//    object instead of touching it (the exit rule, thread_exit.hpp).  This
//    is the only owning type; modules add none of their own.
//  * `PyErrSet` is thrown only on cold paths, and only when the Python error
//    indicator is already set.  Every entry point the interpreter calls
//    catches it (see `core::Guard`) and returns NULL/-1; no C++ exception
//    ever reaches the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

#include "thread_exit.hpp"

namespace core {

struct PyErrSet {};

// Drops one reference to `p` (NULL allowed), only on a thread that holds the
// interpreter lock.  Outside finalization the owner always holds it (a
// thread without it never reaches a destructor: the only unwind without the
// lock is the exit-time one).  Once finalization has begun, the out-of-line
// check decides.
inline void DropRef(PyObject* p) noexcept {
    if (!p) return;
    if (__builtin_expect(!Finalizing(), 1))
        Py_DECREF(p);
    else
        core_drop_ref_finalizing(p);
}

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            DropRef(old);
        }
        return *this;
    }
    ~Ref() { DropRef(p_); }

    // Takes over a new reference; NULL stays NULL (the error is the caller's).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept {
        PyObject* old = p_;
        p_ = nullptr;
        DropRef(old);
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Cold-path helpers: turn a failed C API result into the marker exception.
inline PyObject* Require(PyObject* p) {
    if (!p) throw PyErrSet{};
    return p;
}
inline Ref RequireRef(PyObject* p) {
    if (!p) throw PyErrSet{};
    return Ref::steal(p);
}
inline int Require(int rc) {
    if (rc < 0) throw PyErrSet{};
    return rc;
}
inline Py_ssize_t RequireSize(Py_ssize_t n) {
    if (n < 0 && PyErr_Occurred()) throw PyErrSet{};
    return n;
}

// Runs `fn` and converts a C++ failure into a pending Python exception:
// `PyErrSet` leaves the pending one (SystemError when none is set),
// `std::bad_alloc` becomes MemoryError, any other `std::exception`
// RuntimeError with its what().  `fail` is what the entry point returns on
// error (NULL or -1).  There is deliberately no catch-all: the forced
// unwind of a thread that the interpreter ends at exit must pass through
// (thread_exit.hpp), and it is none of these types.
template <typename R, typename F>
inline R Guard(R fail, F&& fn) {
    try {
        return fn();
    } catch (const PyErrSet&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return fail;
}

}  // namespace core
