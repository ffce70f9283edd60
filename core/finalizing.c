/* The interpreter's state at exit, read for the exit rule (thread_exit.hpp).
   The words read here live in the runtime state, whose layout only the
   interpreter's internal headers give; this file alone is compiled against
   them, in C, which they are written for.

   Nothing here dereferences a thread state: once finalization has begun,
   the states of the other threads are freed (and at the very end the
   finalizing thread's own), while those threads may still be running.
   Thread states are only compared, as the interpreter itself compares the
   finalizing thread's state with the state of a thread asking for the lock
   before it ends that thread. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

#include <stdint.h>

/* Zero until finalization begins, then the finalizing thread's state.  Read
   through this pointer it is one load, where the public _Py_IsFinalizing()
   is a call into the interpreter's library on every dropped reference. */
const volatile uintptr_t* const core_finalizing_flag =
    (const volatile uintptr_t*)&_PyRuntime._finalizing._value;

/* This thread's own state, as the interpreter records it for each thread it
   knows (NULL for any other thread); a thread that asks for the lock asks
   with it.  May be freed: compared only. */
static PyThreadState* own_state(void) { return PyGILState_GetThisThreadState(); }

/* During finalization, this thread holds the lock: the state the
   interpreter records as current is this thread's own.  (PyGILState_Check
   is no help here: it answers 1 for every thread once a subinterpreter
   exists.)  In the last steps the interpreter forgets every thread's state
   (own_state() is NULL) while the current one is freed and then cleared:
   from then on no thread holds the lock, and no reference is dropped. */
static int holds_lock(void) {
    PyThreadState* current = _PyThreadState_UncheckedGet();
    return current != NULL && current == own_state();
}

void core_drop_ref_finalizing(PyObject* p) {
    if (holds_lock()) Py_DECREF(p);
}

/* The interpreter ends this thread when it asks for the lock: finalization
   has begun, and this is a thread the interpreter knows other than the
   finalizing one.  In the last steps of finalization the interpreter
   forgets which threads it knew; from then on every thread is taken for one
   it knew (the finalizing thread is never ended, so the caller, which asks
   only about a thread being unwound, is not misled by it). */
int core_interpreter_ends_thread(void) {
    uintptr_t finalizing = _Py_atomic_load_relaxed(&_PyRuntime._finalizing);
    if (!finalizing) return 0;
    PyThreadState* own = own_state();
    if (own) return (uintptr_t)own != finalizing;
    struct _gilstate_runtime_state* gilstate = &_PyRuntime.gilstate;
    return gilstate->autoInterpreterState == NULL || !gilstate->autoTSSkey._is_initialized;
}
