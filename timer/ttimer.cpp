// TTimer: a fixed-rate millisecond timer whose callback runs on a daemon
// thread that each started timer owns.
//
// State lives in the instance's __dict__ and is read by name at each use:
// Interval, Enabled, OnTimer, _thread, _stop_event, _callback_lock.  The
// module globals `threading` and `time` are looked up at each use too.
//
// At interpreter exit a daemon thread (a timer thread, or any other thread
// in these methods) that asks for the interpreter lock is ended with
// pthread_exit, whose unwind runs the destructors of these frames without
// the lock.  The core's owning reference leaves its object alone then, in
// every module's frames on any thread (core/ref.hpp); nothing here stops
// that unwind.  Each release of the lock is a place where it may start, so
// the lock is released only where a thread must let others run: the sleeps,
// Handover and the start guard's wait.
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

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
// that thread is one step for each timer: the decision reads _thread,
// is_alive() and the stop event, and the start runs Thread(...) and start(),
// all of it code that may let another thread run in between, which could
// then decide the same and start a second thread.  The timer's guard is held
// across the step.  It lives outside the instance (the __dict__ holds the
// timer's state only), in one table for the process keyed by the timer's
// address: an entry exists only while some thread holds or waits for the
// guard, each such thread holds the timer through its call, so no other
// object can take that address meanwhile; and a timer has the one guard
// whichever module object's Start is called on it.
//
// Why it cannot deadlock:
//  * A thread waits for a guard with the interpreter lock released, and the
//    table's mutex is held only around a few lines of C++ (never while
//    taking the interpreter lock or running Python code), so the holder can
//    always go on.
//  * Nothing waits while holding a guard, except Thread.start(), which waits
//    only until the new thread has begun, before it runs its loop.  Start
//    gives the guard back before waiting for a stopping thread to end: that
//    thread's callback may be restarting its timer and need the guard.
//  * The holder may take its guard again: code run by the step (a property,
//    a finaliser, a signal handler) may call Start on the same timer from
//    the same thread, and that call runs as it would in the plain class
//    instead of waiting for itself.  Such a nested Start is the one case
//    the guard does not make a single step with the outer one.
//  * A thread ended at exit gives its guard back as it unwinds, touching no
//    Python object, so Start at exit does not wait for a thread that is gone.
class StartGuard {
public:
    // May release the interpreter lock while it waits.
    explicit StartGuard(PyObject* timer);
    ~StartGuard() { Leave(); }
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;

private:
    struct Entry {
        unsigned long holder = 0;  // the holding thread, while depth > 0
        int depth = 0;             // holds by `holder`, nested ones included
        int users = 0;             // threads holding or waiting
        std::condition_variable freed;
    };
    struct Table {
        std::mutex mutex;
        std::unordered_map<PyObject*, Entry> entries;
    };
    // Never destroyed: at process exit, threads may still be waiting on it.
    static Table& Timers() {
        static Table* table = new Table;
        return *table;
    }
    void Leave() noexcept;

    PyObject* timer_;
    Entry* entry_ = nullptr;
    bool held_ = false;
};

StartGuard::StartGuard(PyObject* timer) : timer_(timer) {
    unsigned long me = PyThread_get_thread_ident();
    Table& table = Timers();
    std::unique_lock<std::mutex> lock(table.mutex);
    entry_ = &table.entries[timer];
    entry_->users++;
    if (entry_->depth == 0 || entry_->holder == me) {
        entry_->holder = me;
        entry_->depth++;
        held_ = true;
        return;
    }
    lock.unlock();
    try {
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> wait(table.mutex);
            entry_->freed.wait(wait, [this] { return entry_->depth == 0; });
            entry_->holder = me;
            entry_->depth = 1;
            held_ = true;
        }
        Py_END_ALLOW_THREADS
    } catch (...) {
        // Only the exit-time unwind comes here, out of taking the
        // interpreter lock back; it passes on once the guard is given back.
        Leave();
        throw;
    }
}

void StartGuard::Leave() noexcept {
    Table& table = Timers();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (held_ && --entry_->depth == 0) entry_->freed.notify_all();
    held_ = false;
    if (--entry_->users == 0) table.entries.erase(timer_);
}

// One decide-and-start step, run with the timer's guard held.  A timer whose
// thread is alive keeps that thread and only has Enabled set.  In the
// Stopping state (stop event set, thread not yet ended) the timer must still
// tick after Start returns, with never two live threads:
//  * on the timer's own thread (Start from inside the callback), clearing
//    the event lets that thread carry on;
//  * on any other thread, the old thread is returned: Start waits, with the
//    guard given back, until it has ended or until the event was cleared
//    meanwhile by the callback restarting its own timer, and then takes
//    the step again.
// Returns nothing when the timer runs.
Ref StartStep(Function* f, PyObject* self) {
    Ref thread = Attr(f, self, kThreadAttr);
    if (Truth(thread.get())) {
        thread = Attr(f, self, kThreadAttr);
        bool alive;
        {
            Ref r = core::CallMethod(thread.get(), f->state[kIsAlive]);
            alive = Truth(r.get());
        }
        if (alive) {
            core::SetAttr(self, f->state[kEnabled], Py_True);
            Ref event = Attr(f, self, kStopEvent);
            {
                Ref set = core::CallMethod(event.get(), f->state[kIsSet]);
                if (!Truth(set.get())) return Ref();
            }
            if (OnThread(f, thread.get())) {
                Ref r = core::CallMethod(event.get(), f->state[kClear]);
                return Ref();
            }
            return thread;
        }
    }
    core::SetAttr(self, f->state[kEnabled], Py_True);
    {
        Ref event = Attr(f, self, kStopEvent);
        Ref r = core::CallMethod(event.get(), f->state[kClear]);
    }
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
    thread = Attr(f, self, kThreadAttr);
    Ref r = core::CallMethod(thread.get(), f->state[kStartThread]);
    return Ref();
}

void StartBody(Function* f, PyObject* self) {
    for (;;) {
        Ref stopping;
        {
            StartGuard guard(self);
            stopping = StartStep(f, self);
        }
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
// Only the error marker is caught: the exit-time unwind passes through.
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
