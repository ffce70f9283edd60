// The two ready-made tick handlers, OnTimerEvent (for the module variable
// Timer1) and OnTimerEvent2 (for Timer2).  Each switches its timer off,
// spends a short busy pause, prints a tick line with the wall-clock time and
// switches the timer variable, looked up afresh, on again.  The timer
// variables and `time` are module globals read at each use.
#include "kimbrask.hpp"

namespace kimbrask {
namespace {

using core::Function;
using core::Ref;

// The pause: 9999 loop passes, at each of which pending signal handlers run
// (on the main thread), as they would at each pass of the interpreter's loop.
// Calling PyErr_CheckSignals at every pass made the pause about ten times
// longer (bench_kimbrask, OnTimerEvent 61.6 -> 4.5 us with the one-load check).
void BusyPause() {
    for (int mi_c = 1; mi_c < 10000; mi_c++) core::CheckSignals();
}

// Runs on timer threads as well as on the caller's.
PyObject* Tick(Function* f, int timer_slot, int prefix_slot) {
    {
        Ref timer = core::Global(f, f->state[timer_slot]);
        core::SetAttr(timer.get(), f->state[kEnabled], Py_False);
    }
    BusyPause();
    {
        Ref time_mod = core::Global(f, f->state[kTime]);
        Ref now = core::CallMethod(time_mod.get(), f->state[kTime]);
        Ref line = Joined(f->state[prefix_slot], now.get(), f->state[kSixDigits]);
        Print(f, line.get());
    }
    Ref timer = core::Global(f, f->state[timer_slot]);
    core::SetAttr(timer.get(), f->state[kEnabled], Py_True);
    Py_RETURN_NONE;
}

PyObject* OnTimerEvent(Function* f, PyObject* const*) { return Tick(f, kTimer1, kTick1Prefix); }
PyObject* OnTimerEvent2(Function* f, PyObject* const*) { return Tick(f, kTimer2, kTick2Prefix); }

}  // namespace

Ref MakeOnTimerEvent(PyObject* m) {
    return core::NewFunction(m, {"OnTimerEvent", "", OnTimerEvent}, nullptr, nullptr, nullptr, nullptr);
}

Ref MakeOnTimerEvent2(PyObject* m) {
    return core::NewFunction(m, {"OnTimerEvent2", "", OnTimerEvent2}, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kimbrask
