// Module Kimbrask: a fixed-rate millisecond timer on a daemon thread, and
// two ready-made tick handlers.  Shared declarations of the class file, the
// handler file and the load step.
#pragma once

#include <new>

#include "call.hpp"
#include "module.hpp"

namespace kimbrask {

// Interned names kept in the module state.
#define KIMBRASK_NAMES(X)                    \
    X(kInterval, "Interval")                 \
    X(kEnabled, "Enabled")                   \
    X(kOnTimer, "OnTimer")                   \
    X(kThreadAttr, "_thread")                \
    X(kStopEvent, "_stop_event")             \
    X(kCallbackLock, "_callback_lock")       \
    X(kStart, "Start")                       \
    X(kStop, "Stop")                         \
    X(kRun, "_run")                          \
    X(kThreading, "threading")               \
    X(kTime, "time")                         \
    X(kTimer1, "Timer1")                     \
    X(kTimer2, "Timer2")                     \
    X(kTTimer, "TTimer")                     \
    X(kAnnotations, "__annotations__")       \
    X(kPrint, "print")                       \
    X(kThread, "Thread")                     \
    X(kEvent, "Event")                       \
    X(kLock, "Lock")                         \
    X(kCurrentThread, "current_thread")      \
    X(kIsAlive, "is_alive")                  \
    X(kIsSet, "is_set")                      \
    X(kSet, "set")                           \
    X(kClear, "clear")                       \
    X(kStartThread, "start")                 \
    X(kAcquire, "acquire")                   \
    X(kRelease, "release")                   \
    X(kPerfCounter, "perf_counter")          \
    X(kSleep, "sleep")                       \
    X(kTarget, "target")                     \
    X(kDaemon, "daemon")                     \
    X(kBlocking, "blocking")                 \
    X(kErrorPrefix, "[TTimer Error] ")       \
    X(kMainLoopErrorPrefix, "[TTimer MainLoop Error] ") \
    X(kRunningLine, "TTimer is running... Press Ctrl+C to stop.") \
    X(kStoppedLine, "TTimer stopped.")       \
    X(kTick1Prefix, "[1] Tick: ")            \
    X(kTick2Prefix, "[2] Tick: ")            \
    X(kSixDigits, ".6f")

enum Slot : int {
    kFirst_ = core::kFirstModuleSlot - 1,
#define X(id, text) id,
    KIMBRASK_NAMES(X)
#undef X
    kPollSleep,       // the float 0.0005: the timer thread's poll sleep, in seconds
    kMainLoopSleep,   // the float 0.1: Execute's sleep, in seconds
    kThousand,        // the float 1000.0: milliseconds per second
    kThreadKwnames,   // ("target", "daemon"): Thread(target=..., daemon=True)
    kBlockingKwnames, // ("blocking",): acquire(blocking=False)
    kLockType,        // type(threading.Lock()) at load: its acquire takes `blocking` positionally too
    kSlotCount
};

core::Ref MakeTTimer(PyObject* m);
core::Ref MakeOnTimerEvent(PyObject* m);
core::Ref MakeOnTimerEvent2(PyObject* m);

// Writes one line through the interpreter's own print (looked up among the
// builtins at each use, never in the module): print(line).
inline void Print(core::Function* f, PyObject* line) {
    PyObject* print = PyDict_GetItemWithError(f->state[core::kSlotBuiltins], f->state[kPrint]);
    if (!print) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", f->state[kPrint]);
        throw core::PyErrSet{};
    }
    core::Ref keep = core::Ref::borrow(print);  // print() may run code that rebinds builtins
    core::Ref result = core::Call(keep.get(), line);
}

// f"{prefix}{value}" and f"{prefix}{value:<format>}"
inline core::Ref Joined(PyObject* prefix, PyObject* value, PyObject* format = nullptr) {
    core::Ref text = core::RequireRef(PyObject_Format(value, format));
    return core::RequireRef(PyUnicode_Concat(prefix, text.get()));
}

// Runs `fn` with the pending exception moved into sys.exc_info(), as an
// `except` or `finally` block sees it, and restores the previous
// exc_info afterwards.  An exception raised inside gets the handled one as
// its __context__, as the interpreter's own blocks give it.  `fn` returns
// false with an error set on failure; the handled exception is then dropped.
// On success the handled exception is handed back through the out pointers
// (new references), so that a `finally` can re-raise it.
template <typename F>
bool WithHandled(PyObject** type, PyObject** value, PyObject** tb, F&& fn) {
    PyObject *otype, *ovalue, *otb;
    PyErr_GetExcInfo(&otype, &ovalue, &otb);
    Py_XINCREF(*type);
    Py_XINCREF(*value);
    Py_XINCREF(*tb);
    PyErr_SetExcInfo(*type, *value, *tb);
    // Only the error marker is caught here: a thread being torn down by the
    // interpreter at exit unwinds through this frame and must not be stopped.
    bool ok;
    try {
        ok = fn();
    } catch (const core::PyErrSet&) {
        ok = false;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        ok = false;
    }
    PyErr_SetExcInfo(otype, ovalue, otb);
    if (!ok) {
        Py_CLEAR(*type);
        Py_CLEAR(*value);
        Py_CLEAR(*tb);
    }
    return ok;
}

// Takes the pending exception, normalized and with its traceback attached,
// as `except ... as e` binds it.
inline void FetchNormalized(PyObject** type, PyObject** value, PyObject** tb) {
    PyErr_Fetch(type, value, tb);
    PyErr_NormalizeException(type, value, tb);
    if (*tb && *value) PyException_SetTraceback(*value, *tb);
}

}  // namespace kimbrask
