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
// where a thread must let others run: the sleeps, Handover and the start
// guard's wait.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// threading.current_thread() is thread
bool OnThread(Function* f, PyObject* thread) {
    Ref threading = core::Global(f, f->state[kThreading]);
    Ref current = core::CallMethod(threading.get(), f->state[kCurrentThread]);
    return current.get() == thread;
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

// The start guard.  Deciding whether a timer needs a new thread and starting
// that thread is one step: the decision reads _thread, is_alive() and the
// stop event, the start runs Thread(...) and start(), all of it code that may
// let another thread run in between, which could then decide the same and
// start a second thread.  Every step holds the guard.
//
// There is one guard for the process, re-entrant per thread, and no lock
// besides the interpreter lock: the guard's state (the holding thread, the
// chain of its steps in progress, the turns) is read and written only with
// the interpreter lock held.  A thread that finds the guard held by another
// draws a turn and waits for it with the interpreter lock given up, looking
// again every half millisecond (Start is rare); turns keep a thread that
// starts timer after timer from taking the guard again and again before a
// waiting one.  Signal handlers run during that wait, and one that raises
// (Ctrl+C) ends it (see TakeStartGuard).  The state lives outside the
// instance, whose __dict__ holds the timer's own attributes only.
//
// Why a timer never has two threads, and when Start returns:
//  * Timers starting each other.  Code that a step runs (a property, the
//    stop event, Thread) may start other timers: on the holding thread that
//    Start is a step nested in the first, under the same guard.  There is
//    no second guard to wait for, so two threads starting two timers that
//    start each other cannot wait for each other.
//  * The same timer, nested.  A signal handler or a finaliser may call Start
//    on a timer whose step is in progress below it on the same thread.  The
//    nested Start decides as usual, but leaves starting a thread, or waiting
//    for a stopping one, to the step in progress, which decides again when
//    it is done: only one step at a time starts a timer's thread, and the
//    nested request is not lost, unless the step in progress ends with an
//    exception, which its caller gets.
//  * Waiting.  Nothing of ours waits while holding the guard but
//    Thread.start(), which waits only until the new thread has begun.  Start
//    in the Stopping state waits for the old thread with the guard given
//    back, as that thread's callback may be starting a timer itself; so only
//    a step that is not nested in another waits.  A nested one keeps what
//    the plain steps give there: Enabled is True, the old thread ends at its
//    next check, and a later Start starts a new one.
//  * What the guard cannot help.  The Python code that a step runs may
//    itself wait for another thread (a setter that takes the timer's
//    _callback_lock while the callback holds it; Thread.start() waiting for
//    a new thread on which the collector runs a finaliser before it has
//    begun).  If that thread then calls Start, on any timer, the two wait
//    for each other for ever, where the plain steps would not wait.  Ctrl+C
//    still ends such a wait on the main thread, whether it waits for the
//    guard or in the step for a lock or event.
//  * fork.  In a child only the forking thread lives on: a hook run in the
//    child frees the guard unless that thread held it (its steps then go on
//    in the child), and drops the other threads' turns.
//  * Exit (the rule is core/thread_exit.hpp's).  The guard is given back
//    only on paths that hold the interpreter lock, a return or a Python
//    exception: the exit-time unwind passes through without it, and a
//    parked thread never comes back.  Once finalization has begun only the
//    finalizing thread runs Python code, and any other holder has been
//    ended or parked, or will be as it asks for the lock: a Start then
//    takes the guard over at once, forgetting that holder's steps (never
//    read again: their frames may be gone) and the turns before its own.  Nor does it start a thread, which could never
//    begin (the interpreter ends it as it first asks for the lock) and for
//    which Thread.start() would wait for ever: Enabled and the event are set
//    as the plain steps set them, and no thread is made.  Nor does it wait
//    for a stopping thread: the timer's thread counts as ended, though its
//    is_alive() answers true until the interpreter has let go of its state,
//    one thread after another, running finalisers as it goes.

// A step in progress, on the stack of the thread holding the guard; its
// steps form a chain from the innermost outwards.
struct StartHold {
    PyObject* timer;    // borrowed: the Start call holds it
    StartHold* outer;   // the step this one is nested in, or null
    bool again;         // a nested Start of the same timer asks to decide again
};

// Read and written only with the interpreter lock held.
struct {
    unsigned long owner;    // the holding thread, while `innermost` is set
    StartHold* innermost;   // null: no step in progress
    uint64_t turn;          // the turn being served
    uint64_t next_turn;     // the turn the next thread draws
    // Turns that the guard passes over: given up by a wait that a signal
    // handler's exception ended, or set aside while their thread runs
    // signal handlers.  Each lies after `turn` and before `next_turn`, and
    // room for all of those is made before a turn is drawn, so setting one
    // aside never allocates.  Made as the first turn is drawn; never freed
    // (a thread may still be waiting as the process ends).
    std::vector<uint64_t>* passed_over;
} start_guard;

// The at-fork hook for the child, run inside fork(): no Python code.  The
// turns of threads that did not come along are dropped.
void StartGuardInChild() {
    if (start_guard.innermost && start_guard.owner == PyThread_get_thread_ident()) {
        start_guard.next_turn = start_guard.turn + 1;
    } else {
        start_guard.innermost = nullptr;
        start_guard.turn = start_guard.next_turn;
    }
    if (start_guard.passed_over) start_guard.passed_over->clear();
}

// Ends the turn being served: the next turn that is still wanted is served.
void PassOn() {
    ++start_guard.turn;
    std::vector<uint64_t>* passed = start_guard.passed_over;
    if (!passed) return;
    for (;;) {
        auto it = std::find(passed->begin(), passed->end(), start_guard.turn);
        if (it == passed->end()) return;
        passed->erase(it);
        ++start_guard.turn;
    }
}

// Half a millisecond with the interpreter lock released.
void Nap() {
    struct timespec pause = {0, 500000};
    Py_BEGIN_ALLOW_THREADS
    nanosleep(&pause, nullptr);
    Py_END_ALLOW_THREADS
}

// Makes this thread the holder, if it is not already; may release the
// interpreter lock while it waits for its turn.  Signal handlers run while
// it waits, as they do in a wait for a lock, with the turn set aside: a
// handler that starts a timer draws a turn of its own and does not wait for
// this one, which only this frame could take, and Ctrl+C (or any handler's
// exception) ends the wait, the turn given up.  A turn passed over while its
// handlers ran is drawn again, behind the others.
void TakeStartGuard(unsigned long me) {
    if (start_guard.innermost && start_guard.owner == me) return;
    for (;;) {
        if (!start_guard.passed_over) start_guard.passed_over = new std::vector<uint64_t>;
        std::vector<uint64_t>& passed = *start_guard.passed_over;
        passed.reserve(start_guard.next_turn - start_guard.turn + 1);
        const uint64_t mine = start_guard.next_turn++;
        for (;;) {
            if (start_guard.turn == mine) {
                start_guard.owner = me;
                return;
            }
            if (core::Finalizing()) {
                start_guard.turn = mine;
                start_guard.innermost = nullptr;
                passed.clear();
                start_guard.owner = me;
                return;
            }
            passed.push_back(mine);
            if (PyErr_CheckSignals() < 0) throw core::PyErrSet{};  // the turn stays given up
            auto it = std::find(passed.begin(), passed.end(), mine);
            if (it == passed.end()) break;  // passed over meanwhile
            passed.erase(it);
            Nap();
        }
    }
}

// Runs `step` as the innermost step of this thread (which holds the guard),
// and gives the guard back after the outermost one.  Only a return or a
// Python exception leaves here: the exit-time unwind passes without giving
// anything back.
template <typename Step>
auto Holding(StartHold& hold, Step step) -> decltype(step()) {
    hold.outer = start_guard.innermost;
    start_guard.innermost = &hold;
    auto leave = [&] {
        start_guard.innermost = hold.outer;
        if (!hold.outer) PassOn();
    };
    try {
        auto result = step();
        leave();
        return result;
    } catch (const core::PyErrSet&) {
        leave();
        throw;
    } catch (const std::exception&) {
        leave();
        throw;
    }
}

enum class Need { kNothing, kThread, kWait };

// The deciding half of a step:
//     if self._thread and self._thread.is_alive(): self.Enabled = True
// A timer whose thread is alive keeps that thread.  In the Stopping state
// (stop event set, thread not yet ended) the timer must still tick after
// Start returns: on the timer's own thread (Start from inside the callback)
// clearing the event lets that thread carry on; any other thread must wait
// until the old thread has ended (kWait, with that thread in `stopping`).
// kThread: no live thread.  Once finalization has begun no thread but this
// one runs again, whatever is_alive() answers (see the guard).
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
    if (OnThread(f, thread.get())) {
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
// Once finalization has begun, it ends before the thread (see the guard).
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

// The step of `hold`, taken again as long as a nested Start asks for it.
// Returns the thread to wait for when the timer is Stopping.
Ref Steps(Function* f, PyObject* self, StartHold& hold) {
    for (;;) {
        hold.again = false;
        Ref stopping;
        switch (Decide(f, self, &stopping)) {
        case Need::kThread:
            StartThread(f, self);
            break;
        case Need::kWait:
            if (!hold.outer) return stopping;
            stopping.reset();  // here, where its drop may run code, not after the test below
            break;
        case Need::kNothing:
            break;
        }
        if (!hold.again) return Ref();
    }
}

void StartBody(Function* f, PyObject* self) {
    const unsigned long me = PyThread_get_thread_ident();
    for (;;) {
        TakeStartGuard(me);
        for (StartHold* h = start_guard.innermost; h; h = h->outer) {
            if (h->timer != self) continue;
            Ref stopping;
            if (Decide(f, self, &stopping) != Need::kNothing) h->again = true;
            return;
        }
        StartHold hold{self, nullptr, false};
        Ref stopping = Holding(hold, [&] { return Steps(f, self, hold); });
        if (!stopping) return;
        WaitWhileStopping(f, self, stopping.get());
    }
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
    // The guard's fork hook, once per process (loads hold the interpreter
    // lock); pthread_atfork fails only for want of memory.
    static bool hooked = false;
    if (!hooked) {
        if (pthread_atfork(nullptr, nullptr, StartGuardInChild) != 0) throw std::bad_alloc();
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
