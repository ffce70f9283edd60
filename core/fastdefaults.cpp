#include "fastdefaults.hpp"

namespace core {
namespace {

// The general entry point of function objects.  It is a C function pointer
// that is the same for every function object of this library, not Python
// state; it is captured when the path is first installed.
vectorcallfunc general_entry = nullptr;

constexpr Py_ssize_t kMaxStack = 8;

PyObject* DefaultsVectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = reinterpret_cast<Function*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* defaults = f->defaults;
    if (nargs < f->n_pos && f->n_pos <= kMaxStack && defaults &&
        (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
        Py_ssize_t first_default = f->n_pos - PyTuple_GET_SIZE(defaults);
        if (nargs >= first_default) {
            PyObject* full[kMaxStack];
            for (Py_ssize_t i = 0; i < nargs; i++) full[i] = args[i];
            for (Py_ssize_t i = nargs; i < f->n_pos; i++)
                full[i] = PyTuple_GET_ITEM(defaults, i - first_default);
            // The body may replace __defaults__: keep the tuple (and so the
            // values borrowed from it) alive for the call.
            Py_INCREF(defaults);
            PyObject* result = general_entry(callable, full, (size_t)f->n_pos, nullptr);
            Py_DECREF(defaults);
            return result;
        }
    }
    return general_entry(callable, args, nargsf, kwnames);
}

}  // namespace

void UseDefaultsFastPath(PyObject* function) {
    Function* f = reinterpret_cast<Function*>(function);
    if (!f->simple || f->vectorcall == DefaultsVectorcall) return;
    general_entry = f->vectorcall;
    f->vectorcall = DefaultsVectorcall;
}

}  // namespace core
