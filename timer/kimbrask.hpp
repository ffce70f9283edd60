// Module Kimbrask: a fixed-rate millisecond timer on a daemon thread, and
// two ready-made tick handlers.  Shared declarations of the class file, the
// handler file and the load step.
#pragma once

#include "protocol.hpp"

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
    X(kIdent, "ident")                       \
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
    CORE_NAME_SLOTS(KIMBRASK_NAMES)
    kPollSleep,       // the float 0.0005: the timer thread's poll sleep, in seconds
    kMainLoopSleep,   // the float 0.1: Execute's sleep, in seconds
    kThousand,        // the float 1000.0: milliseconds per second
    kThreadKwnames,   // ("target", "daemon"): Thread(target=..., daemon=True)
    kBlockingKwnames, // ("blocking",): acquire(blocking=False)
    kLockType,        // type(threading.Lock()) at load: its acquire takes `blocking` positionally too
    kSlotCount
};
CORE_NAME_TABLE(KIMBRASK_NAMES, kNameStrings)

core::Ref MakeTTimer(PyObject* m);
core::Ref MakeOnTimerEvent(PyObject* m);
core::Ref MakeOnTimerEvent2(PyObject* m);

// Writes one line through the interpreter's own print (looked up among the
// builtins at each use, never in the module): print(line).  The reference
// taken keeps print alive while it runs code that may rebind the builtins.
inline void Print(core::Function* f, PyObject* line) {
    core::Ref print = core::Builtin(f, f->state[kPrint]);
    core::Ref result = core::Call(print.get(), line);
}

// f"{prefix}{value}" and f"{prefix}{value:<format>}"
inline core::Ref Joined(PyObject* prefix, PyObject* value, PyObject* format = nullptr) {
    core::Ref text = core::RequireRef(PyObject_Format(value, format));
    return core::RequireRef(PyUnicode_Concat(prefix, text.get()));
}

}  // namespace kimbrask
