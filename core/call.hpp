// Small call and attribute helpers over the C API, throwing the error marker
// on failure.  Names are expected to be interned (module state slots), so the
// interpreter's attribute lookups hit their pointer fast paths.
#pragma once

#include "ref.hpp"

namespace core {

// obj.name
inline Ref GetAttr(PyObject* obj, PyObject* name) { return RequireRef(PyObject_GetAttr(obj, name)); }

// obj.name = value
inline void SetAttr(PyObject* obj, PyObject* name, PyObject* value) {
    Require(PyObject_SetAttr(obj, name, value));
}

// obj.name(args...)
template <typename... A>
inline Ref CallMethod(PyObject* obj, PyObject* name, A... args) {
    PyObject* argv[] = {obj, args...};
    return RequireRef(PyObject_VectorcallMethod(
        name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(positional..., **{kwnames: values}) : the last PyTuple_GET_SIZE(kwnames)
// arguments are the keyword values.
template <typename... A>
inline Ref CallMethodKw(PyObject* obj, PyObject* name, PyObject* kwnames, A... args) {
    PyObject* argv[] = {obj, args...};
    size_t npos = sizeof...(A) + 1 - (size_t)PyTuple_GET_SIZE(kwnames);
    return RequireRef(PyObject_VectorcallMethod(name, argv, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// callable(args...)
template <typename... A>
inline Ref Call(PyObject* callable, A... args) {
    PyObject* argv[] = {nullptr, args...};
    return RequireRef(PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref Long(Py_ssize_t n) { return RequireRef(PyLong_FromSsize_t(n)); }
inline Ref Str(const char* s) { return RequireRef(PyUnicode_FromString(s)); }
inline Ref Bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline PyObject* NewNone() { Py_RETURN_NONE; }

// a < b etc. as a truth value
inline bool Compare(PyObject* a, PyObject* b, int op) { return Require(PyObject_RichCompareBool(a, b, op)) != 0; }

// True when the pending exception is an instance of `type`; false (error
// kept) otherwise.  Clears the exception when it matches.
inline bool CatchPending(PyObject* type) {
    if (!PyErr_ExceptionMatches(type)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace core
