// TTimer: a fixed-rate millisecond timer whose callback runs on a daemon
// thread that each started timer owns.
//
// State lives in the instance's __dict__ and is read by name at each use:
// Interval, Enabled, OnTimer, _thread, _stop_event, _callback_lock.  The
// module globals `threading` and `time` are looked up at each use too.
//
// Threads at exit follow the core's exit rule (core/thread_exit.hpp): a
// thread in these methods that asks for the interpreter lock once
// finalization has begun is ended there, and its unwind passes through
// these frames without the lock; nothing here stops it.  Each release of
// the lock is a place where it may start, so the lock is released only
// where a thread must let others run: the sleeps (the wait for a stopping
// thread among them) and Handover.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "kimbrask.hpp"

namespace kimbrask {
namespace {

using core::Function;
using core::Ref;
using core::Truth;

inline Ref Attr(Function* f, PyObject* self, int slot) { return core::GetAttr(self, f->state[slot]); }

// Lets other threads run on a pass that does not sleep, as the interpreter's
// own loop would at the jump back to the loop's head: pending signal
// handlers run (on the main thread), and the interpreter lock is released
// and taken again, which hands it over to a thread that has asked for it.
// Such a pass may run no bytecode at all (a stop event whose is_set is not
// Python code), and then nothing else would ever give the lock up: without
// this release a thread waiting for the lock starves for as long as the
// timer stays disabled.  The release is also a point where the exit-time
// unwind may start (see the note at the top of the file).
void Handover() {
    if (PyErr_CheckSignals() < 0) throw core::PyErrSet{};
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
}

// Sleeps until `seconds` after `deadline` (a CLOCK_MONOTONIC reading) with
// the interpreter lock released (a sleep holding it would stop every other
// thread, the one being waited for included); a signal interrupts the sleep
// only to run its handlers, as in time.sleep.
void SleepUntil(struct timespec deadline, double seconds) {
    long ns = deadline.tv_nsec + (long)(seconds * 1e9);
    deadline.tv_sec += ns / 1000000000L;
    deadline.tv_nsec = ns % 1000000000L;
    for (;;) {
        int rc;
        Py_BEGIN_ALLOW_THREADS
        rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        Py_END_ALLOW_THREADS
        if (rc != EINTR) return;
        if (PyErr_CheckSignals() < 0) throw core::PyErrSet{};
    }
}

void SleepReleased(double seconds) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    SleepUntil(now, seconds);
}

// ---------------------------------------------------------------------------
// Construction, Start, Stop

PyObject* Init(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    core::SetAttr(self, f->state[kInterval], a[1]);
    core::SetAttr(self, f->state[kEnabled], a[2]);
    core::SetAttr(self, f->state[kOnTimer], a[3]);
    core::SetAttr(self, f->state[kThreadAttr], Py_None);
    {
        Ref threading = core::Global(f, f->state[kThreading]);
        Ref event = core::CallMethod(threading.get(), f->state[kEvent]);
        core::SetAttr(self, f->state[kStopEvent], event.get());
    }
    {
        Ref threading = core::Global(f, f->state[kThreading]);
        Ref lock = core::CallMethod(threading.get(), f->state[kLock]);
        core::SetAttr(self, f->state[kCallbackLock], lock.get());
    }
    bool enabled;
    {
        Ref value = Attr(f, self, kEnabled);
        enabled = Truth(value.get());
    }
    if (enabled) Ref r = core::CallMethod(self, f->state[kStart]);
    Py_RETURN_NONE;
}

// Start steps.  Deciding whether a timer needs a new thread and starting
// that thread is one step: the decision reads _thread, is_alive() and the
// stop event, the start runs Thread(...) and start(), all of it code that
// may let another thread run Start in between (or a signal handler or a
// finaliser on this one), which could then decide the same and start a
// second thread.  So one Start at a time takes a timer's step, and no Start
// ever waits for another.
//
// A step in progress is recorded by value in one table for the process:
// the timer's address (only compared, never followed; the step holds a
// reference to the timer, so the address is not reused while it is
// recorded), the thread taking the step, and whether it is to decide again.
// The table is read and written only with the interpreter lock held: it
// needs no lock of its own, and nothing ever waits for a record.
//  * Start on a timer with no step recorded records one and takes it:
//    decide, then start a thread or wait for a stopping one; it decides
//    again after a wait and whenever asked to, and then removes its record.
//  * Start on a timer with a step recorded, on any thread (this one
//    included: a signal handler or a finaliser run inside the step) takes
//    the plain steps as far as they start nothing (the reads, Enabled =
//    True; in the Stopping state see below), asks the step to decide again
//    and returns.  Only a recorded step starts a thread, so a timer never
//    has two.  Unlike the plain steps, where no thread is alive such a Start
//    returns before the event is cleared and the thread started, which the
//    step in progress does; should that step end with an exception (its
//    caller gets it), nothing is started.
//  * Stopping (the event set, the old thread alive).  A Start on the old
//    thread itself (from its callback) clears the event and that thread
//    carries on.  So does a Start on any other thread while the old thread
//    is inside a Start of its own (it has a step recorded): it runs code
//    that its loop called (a callback, a property, a finaliser) and checks
//    the event when that returns.  Otherwise the step waits until the old
//    thread has ended, with the interpreter lock released, signal handlers
//    run and Ctrl+C ending the wait, and then decides again.
//
// Why Start always returns:
//  * Timers starting each other, and Python code in a step that waits for
//    another thread (a setter that takes _callback_lock while the callback
//    holds it; Thread.start(), waiting for a new thread on which the
//    collector runs a finaliser).  A step itself waits only for a new
//    thread to begin and for a stopping thread that is inside no Start;
//    the waiting thread keeps its step recorded, so no step waits for a
//    thread that waits, and no chain of waits closes (two stopping timers
//    whose callbacks start each other).  The other thread's Start, on any
//    timer, finds a record and returns, or takes a step that ends.
//  * The same timer, nested: the nested Start finds the record and returns.
//  * fork.  In a child only the forking thread lives on: a hook run in the
//    child drops the records of every other thread; the forking thread's own
//    steps go on in the child.
//  * Exit (the rule is core/thread_exit.hpp's).  A record is removed only on
//    a return or a Python exception, with the lock held; the exit-time
//    unwind passes without removing it, and a parked thread never comes
//    back.  Once finalization has begun only the finalizing thread runs
//    Python code, and any other thread has been ended or parked, or will be
//    as it asks for the lock: a record of another thread is stale, and
//    Start takes it over.  Nor does Start then start a thread, which could
//    never begin (the interpreter ends it as it first asks for the lock) and
//    for which Thread.start() would wait for ever: Enabled and the event are
//    set as the plain steps set them, and no thread is made.  Nor does it
//    wait for a stopping thread: the timer's thread counts as ended, though
//    its is_alive() answers true until the interpreter has let go of its
//    state, one thread after another, running finalisers as it goes.

// One step in progress.
struct StepRecord {
    PyObject* timer;      // compared only
    unsigned long owner;  // PyThread_get_thread_ident() of the thread taking the step
    bool again;           // another Start asks the step to decide again
};

// The steps in progress; made with the first one and never freed (a thread
// ended at exit leaves its record).  At most one record per timer.
std::vector<StepRecord>* steps;

StepRecord* FindStep(PyObject* timer) {
    if (!steps) return nullptr;
    for (StepRecord& r : *steps)
        if (r.timer == timer) return &r;
    return nullptr;
}

bool HasStep(unsigned long thread) {
    if (!steps) return false;
    for (const StepRecord& r : *steps)
        if (r.owner == thread) return true;
    return false;
}

// Clears the step's request to decide again, and tells whether there was one.
bool TakeAgain(PyObject* timer) {
    StepRecord* r = FindStep(timer);
    if (!r) return false;
    return std::exchange(r->again, false);
}

void EndStep(PyObject* timer) {
    StepRecord* r = FindStep(timer);
    if (!r) return;
    *r = steps->back();
    steps->pop_back();
}

// The at-fork hook for the child, run inside fork(): no Python code, no
// allocation.
void DropOtherThreadsSteps() {
    if (!steps) return;
    const unsigned long me = PyThread_get_thread_ident();
    steps->erase(std::remove_if(steps->begin(), steps->end(),
                                [me](const StepRecord& r) { return r.owner != me; }),
                 steps->end());
}

// Whether `thread` is inside a Start: it is this thread, or it has a step
// recorded.  Reads thread.ident.
bool InStart(Function* f, PyObject* thread) {
    Ref ident = core::GetAttr(thread, f->state[kIdent]);
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (id == (unsigned long)-1 && PyErr_Occurred()) throw core::PyErrSet{};
    return id == PyThread_get_thread_ident() || HasStep(id);
}

// Waits, with the interpreter lock released between checks, while `thread`
// is alive and the timer's stop event is still set.
void WaitWhileStopping(Function* f, PyObject* self, PyObject* thread) {
    for (;;) {
        {
            Ref alive = core::CallMethod(thread, f->state[kIsAlive]);
            if (!Truth(alive.get())) return;
        }
        Ref event = Attr(f, self, kStopEvent);
        Ref set = core::CallMethod(event.get(), f->state[kIsSet]);
        if (!Truth(set.get())) return;
        SleepReleased(0.0005);
    }
}

enum class Need { kNothing, kThread, kWait };

// The deciding half of a step:
//     if self._thread and self._thread.is_alive(): self.Enabled = True
// A timer whose thread is alive keeps that thread.  In the Stopping state
// (stop event set, thread not yet ended) the timer must still tick after
// Start returns: when that thread is inside a Start, clearing the event lets
// it carry on; otherwise the step must wait until it has ended (kWait, with
// the thread in `stopping`).  kThread: no live thread.  Once finalization
// has begun no thread but this one runs again, whatever is_alive() answers.
Need Decide(Function* f, PyObject* self, Ref* stopping) {
    Ref thread = Attr(f, self, kThreadAttr);
    if (!Truth(thread.get())) return Need::kThread;
    thread = Attr(f, self, kThreadAttr);
    {
        Ref alive = core::CallMethod(thread.get(), f->state[kIsAlive]);
        if (!Truth(alive.get()) || core::Finalizing()) return Need::kThread;
    }
    core::SetAttr(self, f->state[kEnabled], Py_True);
    Ref event = Attr(f, self, kStopEvent);
    {
        Ref set = core::CallMethod(event.get(), f->state[kIsSet]);
        if (!Truth(set.get())) return Need::kNothing;
    }
    if (InStart(f, thread.get())) {
        Ref r = core::CallMethod(event.get(), f->state[kClear]);
        return Need::kNothing;
    }
    *stopping = std::move(thread);
    return Need::kWait;
}

// The starting half:
//     self.Enabled = True
//     self._stop_event.clear()
//     self._thread = threading.Thread(target=self._run, daemon=True)
//     self._thread.start()
// Once finalization has begun, it ends before the thread.
void StartThread(Function* f, PyObject* self) {
    core::SetAttr(self, f->state[kEnabled], Py_True);
    {
        Ref event = Attr(f, self, kStopEvent);
        Ref r = core::CallMethod(event.get(), f->state[kClear]);
    }
    if (core::Finalizing()) return;
    {
        Ref threading = core::Global(f, f->state[kThreading]);
        Ref thread_type = core::GetAttr(threading.get(), f->state[kThread]);
        Ref run = Attr(f, self, kRun);
        PyObject* argv[] = {nullptr, run.get(), Py_True};
        Ref made = core::RequireRef(PyObject_Vectorcall(thread_type.get(), argv + 1,
                                                        PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                        f->state[kThreadKwnames]));
        core::SetAttr(self, f->state[kThreadAttr], made.get());
    }
    Ref thread = Attr(f, self, kThreadAttr);
    Ref r = core::CallMethod(thread.get(), f->state[kStartThread]);
}

// The recorded step of this timer, taken again after a wait and as long as
// another Start asks for it.  Between the last test of the request and the
// removal of the record no Python code runs, so no request is lost.
void TakeSteps(Function* f, PyObject* self) {
    for (;;) {
        Need need;
        {
            Ref stopping;
            need = Decide(f, self, &stopping);
            if (need == Need::kThread)
                StartThread(f, self);
            else if (need == Need::kWait)
                WaitWhileStopping(f, self, stopping.get());
        }  // `stopping` is dropped here, where its drop may run code, not after the test below
        if (!TakeAgain(self) && need != Need::kWait) return;
    }
}

void StartBody(Function* f, PyObject* self) {
    const unsigned long me = PyThread_get_thread_ident();
    StepRecord* step = FindStep(self);
    if (step && (step->owner == me || !core::Finalizing())) {
        step->again = true;
        Ref stopping;
        if (Decide(f, self, &stopping) == Need::kThread) core::SetAttr(self, f->state[kEnabled], Py_True);
        return;
    }
    Ref hold = Ref::borrow(self);  // keeps the address unused; dropped after the record is gone
    if (step) {
        *step = StepRecord{self, me, false};  // stale: its thread was ended or parked at exit
    } else {
        if (!steps) steps = new std::vector<StepRecord>;
        steps->push_back(StepRecord{self, me, false});
    }
    try {
        TakeSteps(f, self);
    } catch (const core::PyErrSet&) {
        EndStep(self);
        throw;
    } catch (const std::exception&) {
        EndStep(self);
        throw;
    }
    EndStep(self);
}

PyObject* Start(Function* f, PyObject* const* a) {
    StartBody(f, a[0]);
    Py_RETURN_NONE;
}

PyObject* Stop(Function* f, PyObject* const* a) {
    core::SetAttr(a[0], f->state[kEnabled], Py_False);
    Ref event = Attr(f, a[0], kStopEvent);
    Ref r = core::CallMethod(event.get(), f->state[kSet]);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The timer thread

// time.perf_counter(), `time` looked up in the module.
Ref Clock(Function* f) {
    Ref time_mod = core::Global(f, f->state[kTime]);
    return core::CallMethod(time_mod.get(), f->state[kPerfCounter]);
}

// now >= next_time; exact floats are compared directly.
bool Due(PyObject* now, PyObject* next_time) {
    if (PyFloat_CheckExact(now) && PyFloat_CheckExact(next_time))
        return PyFloat_AS_DOUBLE(now) >= PyFloat_AS_DOUBLE(next_time);
    Ref r = core::RequireRef(PyObject_RichCompare(now, next_time, Py_GE));
    return Truth(r.get());
}

// next_time += interval
Ref Advance(PyObject* next_time, PyObject* interval) {
    if (PyFloat_CheckExact(next_time) && PyFloat_CheckExact(interval))
        return core::RequireRef(PyFloat_FromDouble(PyFloat_AS_DOUBLE(next_time) + PyFloat_AS_DOUBLE(interval)));
    return core::RequireRef(PyNumber_InPlaceAdd(next_time, interval));
}

// self._callback_lock.release()
void ReleaseCallbackLock(Function* f, PyObject* self) {
    Ref lock = Attr(f, self, kCallbackLock);
    Ref r = core::CallMethod(lock.get(), f->state[kRelease]);
}

// One due tick with `_callback_lock` held:
//     try:
//         if self.OnTimer: self.OnTimer()
//     except Exception as e:
//         print(f"[TTimer Error] {e}")
//     finally:
//         self._callback_lock.release()
// Each block runs with its exception as sys.exc_info() (core::Handling).
// Only the error marker is caught: the exit-time unwind (core/thread_exit.hpp)
// passes through.
void CallBack(Function* f, PyObject* self) {
    try {
        try {
            Ref callback = Attr(f, self, kOnTimer);
            if (Truth(callback.get())) {
                callback = Attr(f, self, kOnTimer);
                Ref result = core::Call(callback.get());
            }
        } catch (const core::PyErrSet&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            core::Handling e;
            e.Run([&] {
                Ref line = Joined(f->state[kErrorPrefix], e.value());
                Print(f, line.get());
            });
        }
    } catch (const core::PyErrSet&) {
        // The exception passes on after the release; one raised by the
        // release takes its place, with the first as its context.
        core::Handling pending;
        pending.Run([&] { ReleaseCallbackLock(f, self); });
        pending.Reraise();
    }
    ReleaseCallbackLock(f, self);
}

// The poll sleep: time.sleep(0.0005), `time` looked up in the module.
void PollSleep(Function* f) {
    Ref time_mod = core::Global(f, f->state[kTime]);
    Ref r = core::CallMethod(time_mod.get(), f->state[kSleep], f->state[kPollSleep]);
}

// The loop; see Run.
void RunLoop(Function* f, PyObject* self) {
    Ref interval;
    {
        Ref ms = Attr(f, self, kInterval);
        interval = core::RequireRef(PyNumber_TrueDivide(ms.get(), f->state[kThousand]));
    }
    Ref next_time = Clock(f);
    for (;;) {
        {
            Ref event = Attr(f, self, kStopEvent);
            Ref set = core::CallMethod(event.get(), f->state[kIsSet]);
            if (Truth(set.get())) return;
        }
        bool due;
        {
            Ref now = Clock(f);
            due = Due(now.get(), next_time.get());
        }
        if (due) {
            // From here on the tick counts as handled, whatever follows.
            next_time = Advance(next_time.get(), interval.get());
            bool enabled;
            {
                Ref value = Attr(f, self, kEnabled);
                enabled = Truth(value.get());
            }
            if (!enabled) {
                Handover();
                continue;
            }
            bool acquired;
            {
                Ref lock = Attr(f, self, kCallbackLock);
                PyObject* argv[] = {lock.get(), Py_False};
                // The standard lock takes `blocking` by position as well,
                // which spares the keyword dict its argument parser builds.
                bool standard = (PyObject*)Py_TYPE(lock.get()) == f->state[kLockType];
                Ref r = core::RequireRef(PyObject_VectorcallMethod(
                    f->state[kAcquire], argv, (standard ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                    standard ? nullptr : f->state[kBlockingKwnames]));
                acquired = Truth(r.get());
            }
            if (!acquired) {
                Handover();
                continue;
            }
            CallBack(f, self);
        }
        PollSleep(f);
    }
}

// The timer thread's body: a fixed-rate schedule on time.perf_counter.
// Ticks fall due at T0, T0 + interval, ...; each pass handles at most one
// tick.  A pass with a due tick and the timer disabled, or the lock held
// elsewhere, consumes the tick without sleeping (no backlog); every other
// pass ends with the 0.5 ms poll sleep.  The thread ends when it finds the
// stop event set at the start of a pass, or on an exception that is not an
// instance of Exception (or any exception outside the callback).
PyObject* Run(Function* f, PyObject* const* a) {
    RunLoop(f, a[0]);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Execute and the finaliser

//     print("TTimer is running... Press Ctrl+C to stop.")
//     try:
//         while True: time.sleep(0.1)
//     except KeyboardInterrupt:
//         self.Stop(); print("TTimer stopped.")
//     except Exception as e:
//         self.Stop(); print(f"[TTimer MainLoop Error] {e}")
//     finally:
//         self.Stop()
PyObject* Execute(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Print(f, f->state[kRunningLine]);
    try {
        try {
            for (;;) {
                Ref time_mod = core::Global(f, f->state[kTime]);
                core::CallMethod(time_mod.get(), f->state[kSleep], f->state[kMainLoopSleep]);
                if (PyErr_CheckSignals() < 0) throw core::PyErrSet{};
            }
        } catch (const core::PyErrSet&) {
            bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
            if (!interrupted && !PyErr_ExceptionMatches(PyExc_Exception)) throw;
            core::Handling e;
            e.Run([&] {
                core::CallMethod(self, f->state[kStop]);
                if (interrupted)
                    Print(f, f->state[kStoppedLine]);
                else
                    Print(f, Joined(f->state[kMainLoopErrorPrefix], e.value()).get());
            });
        }
    } catch (const core::PyErrSet&) {
        // The final Stop runs with the pending exception as the handled
        // one, and it passes on unless the Stop raises.
        core::Handling pending;
        pending.Run([&] { core::CallMethod(self, f->state[kStop]); });
        pending.Reraise();
    }
    core::CallMethod(self, f->state[kStop]);
    Py_RETURN_NONE;
}

PyObject* Del(Function* f, PyObject* const* a) {
    core::CallMethod(a[0], f->state[kStop]);
    Py_RETURN_NONE;
}

}  // namespace

Ref MakeTTimer(PyObject* m) {
    // The step table's fork hook, once per process (loads hold the
    // interpreter lock); pthread_atfork fails only for want of memory.
    static bool hooked = false;
    if (!hooked) {
        if (pthread_atfork(nullptr, nullptr, DropOtherThreadsSteps) != 0) throw std::bad_alloc();
        hooked = true;
    }
    return core::BuildClass(m, "TTimer", nullptr, nullptr, [](core::ClassBody& b) {
        Ref thousand = core::Long(1000);
        b.Method({"__init__", "self Interval Enabled OnTimer", Init,
                  "\n"
                  "        Interval : 觸發間隔ms.（毫秒）\n"
                  "        Enabled  : 是否啟動定時器\n"
                  "        OnTimer  : 事件回呼函式 (void func())\n"
                  "        "},
                 core::MakeTuple({thousand.get(), Py_False, Py_None}).get());
        b.Method({"Start", "self", Start, "啟動定時器"});
        b.Method({"Stop", "self", Stop, "停止定時器"});
        b.Method({"_run", "self", Run, "內部執行迴圈"});
        b.Method({"Execute", "self", Execute, "封裝主程式迴圈（模擬應用程式主執行緒）"});
        b.Method({"__del__", "self", Del});
    });
}

}  // namespace kimbrask
