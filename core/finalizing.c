/* The address of the interpreter's "finalization has begun" flag, for the
   owning reference type's drop rule (ref.hpp).  The flag lives in the
   runtime state, whose layout only the interpreter's internal headers give;
   this file alone is compiled against them, in C, which they are written
   for.  Reading the flag through this pointer is one load, where the public
   _Py_IsFinalizing() is a call into the interpreter's library on every
   dropped reference. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

#include <stdint.h>

const volatile uintptr_t* const core_finalizing_flag =
    (const volatile uintptr_t*)&_PyRuntime._finalizing._value;

/* The thread holding the interpreter lock is the one whose state the
   interpreter records as current; PyGILState_Check is no help here, as it
   answers 1 for every thread once a subinterpreter exists. */
int core_thread_holds_lock(void) {
    PyThreadState* holder = _PyThreadState_UncheckedGet();
    return holder && holder->thread_id == PyThread_get_thread_ident();
}

void core_drop_ref_finalizing(PyObject* p) {
    if (core_thread_holds_lock()) Py_DECREF(p);
}
