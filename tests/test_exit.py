"""The interpreter's exit with threads at work in every module.

At exit the interpreter ends each daemon thread that asks for the
interpreter lock, inside whatever C++ frame it is in; the destructors of
those frames then run without the lock and must leave every reference alone.
The program below keeps timers (and one plain daemon thread) calling into
every module, lets them run briefly and simply ends.  A fault shows as a
crash at exit in a fraction of the runs, so each test runs the program many
times, in parallel processes.

A thread so ended inside a frame that may not be unwound is parked instead
of aborting the process; every other std::terminate at exit (another
library's, on any thread) aborts with its message as without these modules.
"""
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys

import pytest

SANITIZED = bool(os.environ.get("SANITIZED_BUILD"))
SLOW = 4.0 if SANITIZED else 1.0
RUNS = 20

PROGRAM = '''
import os, sys, threading, time
import Kimbrask, Ostravel, Pellucor, Qelvoria, Wendrith

folder = sys.argv[1]
db = sys.argv[2:]  # host port user password database, when the database part runs
counts = {}


def counted(name, work):
    def tick():
        work()
        counts[name] = counts.get(name, 0) + 1
    return tick


def containers():
    s = Qelvoria.TStringList()
    s.Add("pear", 3)
    s.Add("apple", [7])
    s.Sort()
    assert s.IndexOf("pear") == 1 and s.Objects(0) == [7]
    items = Qelvoria.TList()
    items.Add({"k": 1})
    items.Delete(0)
    a = Qelvoria.DynamicArray(list(range(20)))
    a.SetLength(25, 0)
    a.Insert(-1, "x")
    a.DeleteRange(1, 10)
    a.Sort(key=str, reverse=True)
    assert len(a.Copy().ToList()) == 16


def strings():
    s = Wendrith.AnsiString("test--\\u6e2c\\u8a661234")
    u = Wendrith.AnsiString("test--\\u6e2c\\u8a661234", "unicode")
    assert (s.Length(), u.Length()) == (14, 12)
    s.SubString(7, 2)
    s.Pos("1")
    s += "abc"
    t = s + u
    Wendrith.AnsiString.sprintf("%s=%d", "n", 3, encoding="unicode")
    str(t)


def stream(k):
    path = os.path.join(folder, "stream%d.bin" % k)

    def work():
        m = Pellucor.TMemoryStream()
        m.WriteBuffer(b"hello" * 200)
        m.SaveToFile(path)
        m.LoadFromFile(path)
        m.WriteObject({"k": k, "items": list(range(100))})
        assert m.ReadObject()["k"] == k
        m.Clear()
    return work


def ini(k):
    # Shared by several threads: each reads back some thread's write.
    f = Ostravel.TIniFile(os.path.join(folder, "app%d.ini" % k), "unicode")

    def work():
        n = threading.get_ident() % 1000 + 1
        f.WriteString("User", "Name", "\\u738b%d" % n)
        f.WriteInteger("User", "Count", n)
        assert f.ReadInteger("User", "Count", 0) >= 1
    return work


def timers(k):
    # Start and Stop another timer, and run a ready-made handler.
    other = Kimbrask.TTimer(1, False, lambda: None)

    def work():
        other.Start()
        other.Stop()
        Kimbrask.TTimer(1, True, lambda: None).Stop()
    return work


def database(k):
    import Drasmund
    host, port, user, password, name = db
    a = Drasmund.HyperDynamicArray(host, int(port), user, password, name,
                                   table_name="exit_%s_%d" % (os.path.basename(folder), k))

    def work():
        i = a.Add({"k": k, "data": b"x" * 100})
        a[i] = [k, i]
        assert a[i] == [k, i] and len(a) == i + 1
    return work


work = [("containers", containers), ("strings", strings)]
for k in range(2):
    work += [("streams", stream(k)), ("ini", ini(k)), ("timers", timers(k))]
if db:
    work += [("database", database(k)) for k in range(2)]
Kimbrask.Timer1 = Kimbrask.TTimer(1, False, Kimbrask.OnTimerEvent)
Kimbrask.Timer1.Start()
running = [Kimbrask.TTimer(1, True, counted(name, fn)) for name, fn in work]
running += [Kimbrask.TTimer(1, True, counted(name, fn)) for name, fn in work[:4]]


def churn():
    while True:
        for name, fn in work[:4]:
            fn()


threading.Thread(target=churn, daemon=True).start()
time.sleep(0.2 * float(os.environ.get("EXIT_TEST_SLOW", "1")))
with open(os.path.join(folder, "ran.txt"), "w") as out:
    out.write(" ".join(sorted(counts)))
'''


# Under the sanitizer, the unwind that ends a thread at exit starts in the
# interpreter's (uninstrumented) code and skips the epilogues of the
# instrumented frames it passes, whose stack redzones stay poisoned.  The
# first cleanup that runs then calls the sanitizer's no-return hook, whose own
# sigaltstack() call writes a local on that dead stack; its interceptor takes
# the stale poison for a stack overflow and fails an internal CHECK while
# describing it.  That report comes from the sanitizer's runtime only (nothing
# here calls sigaltstack), so it alone is suppressed.
SANITIZER_SUPPRESSIONS = "interceptor_name:sigaltstack\n"


def child_env(tmp_path):
    """The environment of a program run by these tests: this interpreter's
    path, and the sanitizer's suppressions in the sanitizer run."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), EXIT_TEST_SLOW=str(SLOW))
    if SANITIZED:
        suppressions = tmp_path / "asan.supp"
        suppressions.write_text(SANITIZER_SUPPRESSIONS)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "suppressions=%s" % suppressions]))
    return env


def run_many(tmp_path, db_args=(), program=PROGRAM):
    """Runs `program` RUNS times, as many at once as there are processors;
    returns each run's folder and completed process."""
    env = child_env(tmp_path)

    def one(k):
        folder = tmp_path / ("run%d" % k)
        folder.mkdir()
        return folder, subprocess.run([sys.executable, "-c", program, str(folder),
                                       *map(str, db_args)], capture_output=True, text=True,
                                      timeout=60 * SLOW, env=env)

    workers = max(2, (os.cpu_count() or 2) // (2 if SANITIZED else 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, range(RUNS)))


def check(results, modules):
    crashed = [(r.returncode, r.stderr[-3000:]) for _, r in results if r.returncode or r.stderr]
    assert not crashed, "%d of %d runs failed; first: %r" % (len(crashed), len(results), crashed[0])
    for folder, r in results:
        # Every kind of work ran, and none of it failed (a failing callback
        # prints an error line and the timer goes on).
        assert (folder / "ran.txt").read_text() == " ".join(sorted(modules))
        assert "[TTimer Error]" not in r.stdout


MODULES = ["containers", "strings", "streams", "ini", "timers"]


def test_exit_with_timers_in_every_module(tmp_path):
    check(run_many(tmp_path), MODULES)


def test_exit_with_timers_in_every_module_and_the_database(tmp_path, mysql_db):
    check(run_many(tmp_path, mysql_db.args), MODULES + ["database"])


# A daemon thread whose method drops the last reference to an object whose
# finalizer lets the interpreter lock go (here time.sleep in __del__; a file
# object closing its descriptor does the same): at exit the interpreter ends
# the thread right inside that destructor, a frame that may not be unwound.
DESTRUCTOR_PROGRAM = """
import threading, time, Qelvoria


class Items(list):
    def __del__(self):
        time.sleep(0)


class Array(Qelvoria.DynamicArray):
    @property
    def items(self):
        return Items([1, 2, 3])

    @items.setter
    def items(self, value):
        pass


a = Array()


def loop():
    while True:
        assert a.Length() == 3


for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
"""


def test_exit_inside_a_destructor_whose_finalizer_waits_for_the_lock(tmp_path):
    results = run_many(tmp_path, program=DESTRUCTOR_PROGRAM)
    crashed = [(r.returncode, r.stderr[-3000:]) for _, r in results if r.returncode or r.stderr]
    assert not crashed, "%d of %d runs failed; first: %r" % (len(crashed), len(results), crashed[0])


# Another C++ library, loaded with ctypes.  It fails through a frame that
# may not be unwound (an exception leaving a noexcept function): on the
# calling thread, on a thread of its own, or on a thread that waits at the
# library's gate with the interpreter lock released until it is let through.
EXIT_LIBRARY = r"""
#include <atomic>
#include <stdexcept>
#include <thread>
#include <unistd.h>

static void fail(const char* what) noexcept { throw std::runtime_error(what); }
static int gate[2];
static std::atomic<int> waiting{0}, through{0};

extern "C" void fail_here() { fail("failed on the calling thread"); }

extern "C" void fail_on_own_thread() {
    std::thread t([] { fail("failed on its own thread"); });
    t.join();
}

extern "C" int open_gate() { return pipe(gate); }
extern "C" int is_waiting() { return waiting; }

extern "C" void wait_at_gate() {
    char c;
    waiting = 1;
    if (read(gate[0], &c, 1) == 1) through = 1;
}

extern "C" void wait_then_fail() {
    wait_at_gate();
    fail("failed on a waiting thread");
}

// Lets the waiting thread through, then waits for the process to end.
extern "C" void let_through_and_pause() {
    if (write(gate[1], "x", 1) == 1)
        for (;;) pause();
}

// Lets the waiting thread through, and gives it a while to go on.
extern "C" void let_through() {
    if (write(gate[1], "x", 1) == 1) {
        while (!through) usleep(1000);
        usleep(300000);
    }
}
"""


@pytest.fixture(scope="module")
def exit_library(tmp_path_factory):
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler to build the test library with")
    folder = tmp_path_factory.mktemp("exit_library")
    (folder / "exit_library.cpp").write_text(EXIT_LIBRARY)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN", "UBSAN"))}
    subprocess.run([compiler, "-std=c++17", "-shared", "-fPIC", "-O1", "-w", "-pthread",
                    "-o", str(folder / "libexit.so"), str(folder / "exit_library.cpp")],
                   check=True, env=env)
    return folder / "libexit.so"


def run_once(tmp_path, program, *args):
    return subprocess.run([sys.executable, "-c", program, *map(str, args)], capture_output=True,
                          text=True, timeout=60 * SLOW, env=child_env(tmp_path))


# The library fails while the interpreter is finalizing, in a finalizer that
# runs as the main module is torn down: on the finalizing thread, with the
# lock released by the ctypes call; on the library's own thread; or on a
# daemon thread waiting in the library with the lock released.
FAILING_PROGRAM = """
import ctypes, sys, threading, time
if sys.argv[3] == "with":
    import Kimbrask, Ostravel, Pellucor, Qelvoria, Wendrith

lib = ctypes.CDLL(sys.argv[1])
case = sys.argv[2]
if case == "waiting thread":
    assert lib.open_gate() == 0
    threading.Thread(target=lib.wait_then_fail, daemon=True).start()
    while not lib.is_waiting():
        time.sleep(0.001)
    call = lib.let_through_and_pause
else:
    call = {"calling thread": lib.fail_here, "own thread": lib.fail_on_own_thread}[case]


class AtTeardown:
    def __del__(self):
        call()


at_teardown = AtTeardown()
"""


# Only a thread that the interpreter itself ends at exit, caught in a frame
# that may not be unwound, is kept from aborting the process.  Every other
# std::terminate at exit ends the process as it does without these modules:
# an abort with the library's message, not a clean exit with the message
# lost, nor a finalizing thread that never ends.
@pytest.mark.parametrize("case, message", [
    ("calling thread", "failed on the calling thread"),
    ("own thread", "failed on its own thread"),
    ("waiting thread", "failed on a waiting thread"),
])
def test_a_library_failing_at_exit_aborts_as_without_these_modules(
        tmp_path, exit_library, case, message):
    outcomes = {}
    for modules in ("without", "with"):
        r = run_once(tmp_path, FAILING_PROGRAM, exit_library, case, modules)
        outcomes[modules] = (r.returncode, "what():  " + message in r.stderr)
    assert outcomes["with"] == outcomes["without"] == (-signal.SIGABRT, True)


# The interpreter's last steps of finalization: it has let go of every
# thread's state when its last exit functions run.  A daemon thread that
# comes back for the lock only then, inside a destructor whose finalizer
# let the lock go, is still one the interpreter ends, and is parked.
LAST_STEPS_PROGRAM = """
import ctypes, sys, threading, time, Qelvoria

lib = ctypes.CDLL(sys.argv[1])
assert lib.open_gate() == 0
assert ctypes.pythonapi.Py_AtExit(ctypes.cast(lib.let_through, ctypes.c_void_p)) == 0
wait_at_gate = lib.wait_at_gate


class Items(list):
    def __del__(self):
        wait_at_gate()


class Array(Qelvoria.DynamicArray):
    items = property(lambda self: Items([1, 2, 3]), lambda self, value: None)


threading.Thread(target=Array().Length, daemon=True).start()
while not lib.is_waiting():
    time.sleep(0.001)
"""


def test_a_thread_ended_in_the_last_steps_of_finalization_is_parked(tmp_path, exit_library):
    r = run_once(tmp_path, LAST_STEPS_PROGRAM, exit_library)
    assert (r.returncode, r.stderr) == (0, "")


# A timer thread is inside Start when the program ends: its callback starts
# another timer, whose Start never returns (the Enabled setter waits for
# ever) or whose thread the interpreter ends inside a destructor (the stop
# event's clear returns an object whose finaliser sleeps on and on).  Or
# that timer is Stopping: its own thread, told to stop, is still in its
# callback.  The timer is stopped; then a finaliser run at teardown starts
# it: one that the collection at teardown runs, or one that runs as the
# interpreter lets go of a daemon thread's state, while it still counts the
# timer threads, whose states it lets go of later, as alive.  No thread but
# the finalizing one can run any more; Start returns all the same, having
# set Enabled and cleared the event as the plain steps do, and the process
# exits.
TEARDOWN_PROGRAM = """
import gc, os, sys, threading, time, Kimbrask
from timer_hooks import HookedTimer

inside = threading.Event()
how, when = sys.argv[1:3]


class Sleeper:
    def __del__(self):
        inside.set()
        while True:
            time.sleep(0.001)


class Event(threading.Event):
    def clear(self):
        super().clear()
        if threading.current_thread() is not threading.main_thread():
            return Sleeper()


class T(HookedTimer):
    def hook(self, value, was):
        if how == "waits" and threading.current_thread() is not threading.main_thread():
            inside.set()
            threading.Event().wait()


if how == "stopping":
    late = T(5, False, lambda: (inside.set(), time.sleep(1)))
    late.Start()
else:
    late = T(1000)
    late._stop_event = Event()
    caller = Kimbrask.TTimer(5, True, late.Start)
inside.wait()
late.Stop()


class Finaliser:
    def __del__(self):
        late.Start()
        os.write(1, b"%r %r" % (late.Enabled, late._stop_event.is_set()))


if when == "collection":
    # Collected only by the collection at teardown.
    gc.disable()
    f = Finaliser()
    f.cycle = f
    del f
else:
    # Freed as the interpreter lets go of this daemon thread's state, the
    # newest thread's first.
    ready, data = threading.Event(), threading.local()

    def keep():
        data.f = Finaliser()
        ready.set()
        threading.Event().wait()

    threading.Thread(target=keep, daemon=True).start()
    ready.wait()
"""


@pytest.mark.parametrize("when", ["collection", "thread state"])
@pytest.mark.parametrize("how", ["waits", "parked", "stopping"])
def test_start_at_teardown_after_a_thread_inside_start_was_ended(tmp_path, how, when):
    r = run_once(tmp_path, TEARDOWN_PROGRAM, how, when)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "True False"
