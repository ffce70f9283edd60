/* The interpreter's "a signal waits for its handler" word, for loops that
   run pending signal handlers at every pass as the interpreter's own loop
   does (protocol.hpp, CheckSignals).  It lives in the runtime state, whose
   layout only the interpreter's internal headers give; this file alone is
   compiled against them for it.  The interpreter sets it when a signal
   arrives and clears it once the handlers have run; reading it is one load,
   where PyErr_CheckSignals is a call into the interpreter's library. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

const volatile int* const core_signals_pending = (const volatile int*)&_PyRuntime.ceval.signals_pending._value;
