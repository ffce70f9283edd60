"""Kimbrask: TTimer and the tick handlers.

The C++ module is compared with the same module written in plain Python
(REFERENCE below): metadata, and the timer loop run against a scripted clock.
Timing tests use real threads with generous margins; every timer a test
starts is stopped and its thread joined by the `timers` fixture.
"""
import builtins
import gc
import importlib
import inspect
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import Kimbrask
from timer_hooks import HookedTimer, timer_threads

SANITIZED = bool(os.environ.get("SANITIZED_BUILD"))
SLOW = 4.0 if SANITIZED else 1.0  # time margins scale under the sanitizer

REFERENCE = '''
import threading
import time


class TTimer:
    def __init__(self, Interval=1000, Enabled=False, OnTimer=None):
        """
        Interval : 觸發間隔ms.（毫秒）
        Enabled  : 是否啟動定時器
        OnTimer  : 事件回呼函式 (void func())
        """
        self.Interval = Interval
        self.Enabled = Enabled
        self.OnTimer = OnTimer
        self._thread = None
        self._stop_event = threading.Event()
        self._callback_lock = threading.Lock()
        if self.Enabled:
            self.Start()

    def Start(self):
        """啟動定時器"""
        if self._thread and self._thread.is_alive():
            self.Enabled = True
            return
        self.Enabled = True
        self._stop_event.clear()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def Stop(self):
        """停止定時器"""
        self.Enabled = False
        self._stop_event.set()

    def _run(self):
        """內部執行迴圈"""
        interval = self.Interval / 1000.0
        next_time = time.perf_counter()
        while not self._stop_event.is_set():
            now = time.perf_counter()
            if now >= next_time:
                next_time += interval
                if not self.Enabled:
                    continue
                if not self._callback_lock.acquire(blocking=False):
                    continue
                try:
                    if self.OnTimer:
                        self.OnTimer()
                except Exception as e:
                    print(f"[TTimer Error] {e}")
                finally:
                    self._callback_lock.release()
            time.sleep(0.0005)

    def Execute(self):
        """封裝主程式迴圈（模擬應用程式主執行緒）"""
        print("TTimer is running... Press Ctrl+C to stop.")
        try:
            while True:
                time.sleep(0.1)
        except KeyboardInterrupt:
            self.Stop()
            print("TTimer stopped.")
        except Exception as e:
            self.Stop()
            print(f"[TTimer MainLoop Error] {e}")
        finally:
            self.Stop()

    def __del__(self):
        self.Stop()


import time

Timer1: TTimer
Timer2: TTimer


def OnTimerEvent():
    Timer1.Enabled = False
    for mi_c in range(1, 10000, 1):
        pass
    print(f"[1] Tick: {time.time():.6f}")
    Timer1.Enabled = True


def OnTimerEvent2():
    Timer2.Enabled = False
    for mi_c in range(1, 10000, 1):
        pass
    print(f"[2] Tick: {time.time():.6f}")
    Timer2.Enabled = True
'''

TICK_LINE = re.compile(r"^\[(\d)\] Tick: \d+\.\d{6}$")


@pytest.fixture(scope="module")
def ref(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ref")
    (folder / "kimbrask_ref.py").write_text(REFERENCE, encoding="utf-8")
    sys.path.insert(0, str(folder))
    try:
        yield importlib.import_module("kimbrask_ref")
    finally:
        sys.path.remove(str(folder))
        sys.modules.pop("kimbrask_ref", None)


@pytest.fixture(params=["cpp", "py"])
def mod(request, ref):
    """Each behaviour test runs on the C++ module and on the reference."""
    return Kimbrask if request.param == "cpp" else ref


@pytest.fixture
def timers(capsys):
    """Registers timers; stops them all and joins their threads at the end
    (before the captured output is released)."""
    made = []

    def register(timer):
        made.append(timer)
        return timer

    yield register
    for t in made:
        t.Stop()
    for t in made:
        if t._thread is not None:
            t._thread.join(10 * SLOW)
            assert not t._thread.is_alive()


def wait_for(cond, timeout=5.0):
    deadline = time.monotonic() + timeout * SLOW
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def run_python(code, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout * SLOW, env=env)


# ---------------------------------------------------------------------------
# Surface and metadata

LOADER_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                "__cached__", "__builtins__"}


def test_module_surface(ref):
    names = [n for n in vars(Kimbrask) if n not in LOADER_NAMES]
    assert names == [n for n in vars(ref) if n not in LOADER_NAMES]
    assert Kimbrask.__doc__ is None
    assert Kimbrask.threading is threading and Kimbrask.time is time
    ann = Kimbrask.__annotations__
    assert list(ann) == ["Timer1", "Timer2"]
    assert all(v is Kimbrask.TTimer for v in ann.values())
    assert not hasattr(Kimbrask, "Timer1") and not hasattr(Kimbrask, "Timer2")


def test_fresh_load_starts_and_prints_nothing():
    r = run_python("""
        import threading
        before = threading.active_count()
        import Kimbrask
        assert threading.active_count() == before
        assert Kimbrask.OnTimerEvent.__module__ == "Kimbrask"
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""


def test_each_load_gets_its_own_objects():
    saved = sys.modules.pop("Kimbrask")
    try:
        again = importlib.import_module("Kimbrask")
        assert again.TTimer is not saved.TTimer
        assert again.__annotations__["Timer1"] is again.TTimer
    finally:
        sys.modules["Kimbrask"] = saved


def test_class_matches_reference(ref):
    cls, rcls = Kimbrask.TTimer, ref.TTimer
    assert list(vars(cls)) == list(vars(rcls))
    assert (cls.__qualname__, cls.__doc__, cls.__module__, cls.__bases__) == \
        (rcls.__qualname__, rcls.__doc__, "Kimbrask", (object,))
    assert type(cls) is type


FUNCTIONS = ["TTimer.__init__", "TTimer.Start", "TTimer.Stop", "TTimer._run", "TTimer.Execute",
             "TTimer.__del__", "OnTimerEvent", "OnTimerEvent2"]


@pytest.mark.parametrize("path", FUNCTIONS)
def test_function_metadata(ref, path):
    def get(m):
        obj = m
        for part in path.split("."):
            obj = getattr(obj, part)
        return obj

    ours, theirs = get(Kimbrask), get(ref)
    for attr in ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__",
                 "__annotations__"):
        assert getattr(ours, attr) == getattr(theirs, attr), attr
    assert ours.__module__ == "Kimbrask"
    assert str(inspect.signature(ours)) == str(inspect.signature(theirs))
    if ours.__defaults__:
        assert [type(d) for d in ours.__defaults__] == [type(d) for d in theirs.__defaults__]


def test_init_docstring_blanks():
    doc = Kimbrask.TTimer.__init__.__doc__
    assert doc.splitlines()[1:] == ["        Interval : 觸發間隔ms.（毫秒）",
                                    "        Enabled  : 是否啟動定時器",
                                    "        OnTimer  : 事件回呼函式 (void func())", "        "]


# ---------------------------------------------------------------------------
# Construction and the state table


def test_new_timer(mod, timers):
    t = timers(mod.TTimer())
    assert list(vars(t)) == ["Interval", "Enabled", "OnTimer", "_thread", "_stop_event",
                             "_callback_lock"]
    assert (t.Interval, t.Enabled, t.OnTimer, t._thread) == (1000, False, None, None)
    assert type(t._stop_event) is threading.Event and not t._stop_event.is_set()
    assert type(t._callback_lock) is type(threading.Lock()) and not t._callback_lock.locked()


def test_enabled_truthy_starts_from_constructor(mod, timers):
    calls = []
    t = timers(mod.TTimer(5, 1, lambda: calls.append(threading.get_ident())))
    assert t.Enabled is True
    assert t._thread.daemon and t._thread.is_alive()
    assert wait_for(lambda: calls)
    assert calls[0] == t._thread.ident


def test_state_transitions(mod, timers):
    t = timers(mod.TTimer(5))
    t.Stop()  # New: only Enabled and the event change
    assert t.Enabled is False and t._stop_event.is_set() and t._thread is None
    t.Start()  # New -> Running
    first = t._thread
    assert not t._stop_event.is_set() and first.is_alive() and t.Enabled is True
    t.Enabled = False
    t.Start()  # Running: Enabled again, same thread
    assert t._thread is first and t.Enabled is True
    t.Stop()  # Running -> Stopping -> Ended
    first.join(5 * SLOW)
    assert not first.is_alive() and t._thread is first
    t.Interval = 7
    t.Start()  # Ended -> Running, new thread
    assert t._thread is not first and t._thread.is_alive() and not t._stop_event.is_set()


def test_interval_read_at_thread_start(mod, timers):
    calls = []
    t = timers(mod.TTimer(20, True, lambda: calls.append(time.perf_counter())))
    t.Interval = 1  # no effect on the running thread
    time.sleep(0.3)
    n = len(calls)
    assert n <= 0.3 / 0.02 + 3


# ---------------------------------------------------------------------------
# The loop against a scripted clock: identical to the plain-Python class.


class ScriptedTime:
    """Stands in for the `time` module: a clock that only sleeps move."""

    def __init__(self, stop_at):
        self.now = 100.0
        self.stop_at = stop_at
        self.timer = None
        self.log = []
        self.at = None  # (time, action): run by the first sleep that reaches it

    def perf_counter(self):
        return self.now

    def sleep(self, seconds):
        self.log.append(("sleep", seconds))
        self.now += seconds
        if self.at is not None and self.now >= self.at[0]:
            action, self.at = self.at[1], None
            action()
        if self.now >= self.stop_at:
            self.timer._stop_event.set()

    def time(self):
        return 1700000000.0


def run_scripted(module, monkeypatch, interval, script, stop_after=0.02, setup=None):
    """Runs _run on this thread with a scripted clock.  `script(clock, k,
    timer)` is the callback body for the k-th call, `setup(clock, timer)` runs
    before the loop; returns the log, the exception and the timer."""
    clock = ScriptedTime(100.0 + stop_after)
    monkeypatch.setattr(module, "time", clock)
    count = [0]

    def callback():
        clock.log.append(("call", round(clock.now - 100.0, 6)))
        count[0] += 1
        script(clock, count[0], timer)

    timer = module.TTimer(interval, False, callback)
    clock.timer = timer
    timer.Enabled = True
    if setup:
        setup(clock, timer)
    try:
        timer._run()
        result = None
    except BaseException as e:  # noqa: B902 - compared between implementations
        result = (type(e), str(e))
    return [(k, round(v, 6)) for k, v in clock.log], result, timer


def no_op(clock, k, timer):
    pass


def slow_second(clock, k, timer):
    if k == 2:
        clock.now += 0.0032  # a callback taking 3.2 periods of 1 ms


def disable_window(clock, k, timer):
    if k == 2:
        timer.Enabled = False
        clock.at = (clock.now + 0.0042, lambda: setattr(timer, "Enabled", True))


def raises_value_error(clock, k, timer):
    raise ValueError("bad tick %d" % k)


def raises_empty(clock, k, timer):
    raise KeyError()


def raises_system_exit(clock, k, timer):
    if k == 3:
        raise SystemExit(3)


def stops_itself(clock, k, timer):
    if k == 2:
        timer.Stop()


def hold_lock(clock, timer):
    timer._callback_lock.acquire()
    clock.at = (100.0061, timer._callback_lock.release)


SCRIPTS = [
    ("interval 1", 1, no_op, None),
    ("interval 2.5", 2.5, no_op, None),
    ("interval 0", 0, no_op, None),
    ("negative", -1, no_op, None),
    ("slow callback", 1, slow_second, None),
    ("disabled", 1, disable_window, None),
    ("lock held", 1, no_op, hold_lock),
    ("value error", 1, raises_value_error, None),
    ("empty error", 1, raises_empty, None),
    ("system exit", 1, raises_system_exit, None),
    ("stops itself", 1, stops_itself, None),
    ("interval None", None, no_op, None),
    ("interval str", "5", no_op, None),
]


@pytest.mark.parametrize("name,interval,script,setup", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_loop_matches_reference(ref, monkeypatch, capsys, name, interval, script, setup):
    ours = run_scripted(Kimbrask, monkeypatch, interval, script, setup=setup)
    out_ours = capsys.readouterr()
    theirs = run_scripted(ref, monkeypatch, interval, script, setup=setup)
    out_theirs = capsys.readouterr()
    assert ours[:2] == theirs[:2]
    assert out_ours.out == out_theirs.out
    assert ours[2].Enabled == theirs[2].Enabled
    assert not ours[2]._callback_lock.locked()


class RecordingLock:
    """A callback lock whose release notes sys.exc_info() and may fail."""

    def __init__(self, note, fail=None):
        self.lock = threading.Lock()
        self.note = note
        self.fail = fail  # None, or makes the exception that release raises

    def acquire(self, blocking=True):
        return self.lock.acquire(blocking)

    def release(self):
        self.lock.release()
        self.note("release")
        if self.fail:
            raise self.fail()


def run_handling(module, monkeypatch, callback_raises, print_fails, release_fails):
    """Runs _run (scripted clock, two ticks) inside an `except` block, with
    print and the callback lock replaced by recorders of sys.exc_info().
    Returns the events, each with what sys.exc_info() held, labelled by
    where the exception came from, and the ending."""
    outer = LookupError("outer")
    made = {}  # id -> label of every exception the test raised
    events = []

    def note(event, *args):
        t, v, tb = sys.exc_info()
        events.append((event, args, v, tb is (v.__traceback__ if v is not None else None)))

    def raised(exc, label):
        made[id(exc)] = label
        return exc

    def fake_print(*args, **kwargs):
        note("print", *args)
        if print_fails:
            raise raised(RuntimeError("print failed"), "print")

    count = [0]

    def callback():
        count[0] += 1
        note("call")
        if callback_raises:
            raise raised(callback_raises("tick %d" % count[0]), "callback %d" % count[0])

    clock = ScriptedTime(100.0022)
    monkeypatch.setattr(module, "time", clock)
    timer = module.TTimer(1, False, callback)
    clock.timer = timer
    timer.Enabled = True
    timer._callback_lock = RecordingLock(
        note, release_fails and (lambda: raised(RuntimeError("release failed"), "release")))
    made[id(outer)] = "outer"
    monkeypatch.setattr(builtins, "print", fake_print)
    try:
        raise outer
    except LookupError:
        try:
            timer._run()
            ending = None
        except BaseException as e:  # noqa: B902 - compared between implementations
            ending = e
        after = sys.exc_info()[1]
    monkeypatch.undo()

    def label(exc):
        return None if exc is None else made.get(id(exc), repr(exc))

    return ([(event, args, label(v), tb_ok) for event, args, v, tb_ok in events],
            ending and (label(ending), label(ending.__context__)), label(after))


@pytest.mark.parametrize("callback_raises,print_fails,release_fails", [
    (None, False, False),
    (ValueError, False, False),
    (ValueError, True, False),
    (ValueError, False, True),
    (ValueError, True, True),
    (SystemExit, False, False),
    (SystemExit, False, True),
], ids=["no error", "error printed", "print fails", "release fails", "print and release fail",
        "base exception", "base exception, release fails"])
def test_callback_exception_is_handled_as_python_handles_it(ref, monkeypatch, callback_raises,
                                                            print_fails, release_fails):
    """`except Exception as e` and `finally` see their exception in
    sys.exc_info(), exceptions raised there are chained to it, and the
    exc_info of the caller is back after each tick."""
    ours = run_handling(Kimbrask, monkeypatch, callback_raises, print_fails, release_fails)
    theirs = run_handling(ref, monkeypatch, callback_raises, print_fails, release_fails)
    assert ours == theirs
    events, ending, after = ours
    assert after == "outer"
    # Each error line is printed while the callback's exception, with its
    # traceback, is the one being handled; each tick starts with the
    # caller's exc_info back.
    printed = [(label, tb_ok) for event, _, label, tb_ok in events if event == "print"]
    calls = [label for event, _, label, _ in events if event == "call"]
    if callback_raises is ValueError:
        assert printed == [("callback %d" % k, True) for k in range(1, len(printed) + 1)]
        assert printed
    else:
        assert printed == []
    assert calls and set(calls) == {"outer"}


def test_scripted_schedule_catches_up_without_drift(monkeypatch):
    log, result, _ = run_scripted(Kimbrask, monkeypatch, 1, slow_second, stop_after=0.012)
    calls = [t for k, t in log if k == "call"]
    assert result is None
    # Tick k is due at k ms; the slow second call makes ticks 2..4 overdue:
    # they follow one poll sleep apart, then the schedule resumes.
    late = [round(c - k * 0.001, 6) for k, c in enumerate(calls)]
    assert all(x >= 0 for x in late)
    catch_up = [round(b - a, 6) for a, b in zip(calls[1:5], calls[2:6])]
    assert catch_up[1:] == [0.0005, 0.0005, 0.0005]
    assert max(late[6:]) < 0.001  # back on schedule, no drift


# ---------------------------------------------------------------------------
# Real threads


def test_fixed_rate_with_real_clock(timers):
    period = 0.02
    calls = []

    def cb():
        calls.append(time.perf_counter())
        if len(calls) == 2:
            time.sleep(3.2 * period)

    t = timers(Kimbrask.TTimer(period * 1000, True, cb))
    assert wait_for(lambda: len(calls) >= 12)
    t.Stop()
    t0 = calls[0]
    # Ticks 2..4 follow the slow call closely; later ones are back on the grid.
    assert calls[4] - calls[2] < 1.5 * period
    for k in range(6, 12):
        assert abs(calls[k] - (t0 + k * period)) < 0.5 * period * SLOW


@pytest.mark.parametrize("pause", ["disabled", "lock held"])
def test_paused_ticks_leave_no_backlog(timers, pause):
    period = 0.01
    calls = []
    t = timers(Kimbrask.TTimer(period * 1000, True, lambda: calls.append(time.perf_counter())))
    assert wait_for(lambda: len(calls) >= 3)
    if pause == "disabled":
        t.Enabled = False
    else:
        assert t._callback_lock.acquire()
    time.sleep(0.02)
    n = len(calls)
    time.sleep(0.2)
    assert len(calls) == n and t._thread.is_alive()
    resumed = time.perf_counter()
    if pause == "disabled":
        t.Enabled = True
    else:
        t._callback_lock.release()
    assert wait_for(lambda: len(calls) >= n + 3)
    # No burst: the ticks of the pause were consumed, not queued.
    assert not [c for c in calls[n:] if c - resumed < period * 0.5][1:]


@pytest.mark.parametrize("exc,line", [(ValueError("x"), "[TTimer Error] x"),
                                      (ValueError(), "[TTimer Error] "),
                                      (KeyError("k"), "[TTimer Error] 'k'")])
def test_error_line_and_timer_goes_on(timers, capsys, exc, line):
    def cb():
        raise exc

    t = timers(Kimbrask.TTimer(5, True, cb))
    lines = []
    assert wait_for(lambda: lines.extend(capsys.readouterr().out.splitlines()) or len(lines) >= 3)
    assert t._thread.is_alive()
    t.Stop()  # and wait, so that no line is printed outside the capture
    t._thread.join(5 * SLOW)
    lines.extend(capsys.readouterr().out.splitlines())
    assert set(lines) == {line} and not t._callback_lock.locked()


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("exc", [SystemExit, GeneratorExit])
def test_base_exception_ends_thread(timers, exc):
    calls = []

    def cb():
        calls.append(1)
        raise exc()

    t = timers(Kimbrask.TTimer(5, True, cb))
    first = t._thread
    first.join(5 * SLOW)
    assert not first.is_alive() and calls == [1]
    assert t.Enabled is True and not t._stop_event.is_set()
    assert not t._callback_lock.locked()
    t.Start()
    assert t._thread is not first and wait_for(lambda: len(calls) >= 2)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_bad_interval_ends_thread_before_any_tick(timers):
    calls = []
    t = timers(Kimbrask.TTimer(None, True, lambda: calls.append(1)))
    t._thread.join(5 * SLOW)
    assert not t._thread.is_alive() and calls == []


def test_callback_stopping_its_timer(timers):
    calls = []

    def cb():
        calls.append(1)
        t.Stop()

    t = timers(Kimbrask.TTimer(5, False, cb))
    t.Start()
    t._thread.join(5 * SLOW)
    assert not t._thread.is_alive() and calls == [1] and not t._callback_lock.locked()


def test_idle_thread_polls_every_half_millisecond(mod, timers):
    # No tick falls due for 10 s: the thread passes, checking its stop event,
    # once per 0.5 ms poll sleep, so a stop is seen within one poll.
    stamps = []

    class Event(threading.Event):
        def is_set(self):
            stamps.append(time.perf_counter())
            return super().is_set()

    t = timers(mod.TTimer(10000))
    t._stop_event = Event()
    t.Start()
    time.sleep(0.2)
    t.Stop()
    t._thread.join(5 * SLOW)
    gaps = sorted(b - a for a, b in zip(stamps[2:], stamps[3:]))
    assert len(gaps) > 20 and gaps[len(gaps) // 4] < 0.0008


# ---------------------------------------------------------------------------
# Start while Stopping (Stop done, the old thread not yet ended)


def test_stop_then_start_keeps_ticking_with_one_thread(timers):
    idents = []
    t = timers(Kimbrask.TTimer(2, True, lambda: idents.append(threading.get_ident())))
    assert wait_for(lambda: idents)
    for _ in range(20):
        old = t._thread
        t.Stop()
        t.Start()
        assert t._thread.is_alive() and not t._stop_event.is_set() and t.Enabled is True
        assert t._thread is old or not old.is_alive()
    n = len(idents)
    assert wait_for(lambda: len(idents) >= n + 5)
    assert idents[-1] == t._thread.ident


def test_callback_restarting_its_own_timer(timers):
    idents = []

    def cb():
        idents.append(threading.get_ident())
        if len(idents) == 2:
            t.Stop()
            t.Start()

    t = timers(Kimbrask.TTimer(5, True, cb))
    assert wait_for(lambda: len(idents) >= 5)
    assert set(idents) == {t._thread.ident}


def test_start_waits_for_a_slow_stopping_thread(timers):
    entered = threading.Event()
    idents = []

    def cb():
        idents.append(threading.get_ident())
        if len(idents) == 1:
            entered.set()
            time.sleep(0.2)

    t = timers(Kimbrask.TTimer(5, True, cb))
    assert entered.wait(5 * SLOW)
    old = t._thread
    t.Stop()
    t.Start()  # returns once the old thread has ended
    assert not old.is_alive() and t._thread is not old and t._thread.is_alive()
    assert wait_for(lambda: len(idents) >= 3)
    assert idents[-1] == t._thread.ident


# ---------------------------------------------------------------------------
# One timer thread per timer, whatever the interleaving of Start and Stop


def ticks_in(calls, seconds):
    n = len(calls)
    time.sleep(seconds)
    return len(calls) - n


@pytest.mark.parametrize("starters", [2, 8])
def test_simultaneous_starts_start_one_thread(timers, starters):
    for _ in range(20):
        t = timers(Kimbrask.TTimer(1))
        barrier = threading.Barrier(starters)
        workers = [threading.Thread(target=lambda: (barrier.wait(), t.Start()))
                   for _ in range(starters)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(10 * SLOW)
        assert timer_threads(t) == [t._thread]
        t.Stop()


def test_callback_restarts_while_another_start_waits(timers):
    # Another thread's Start waits for the stopping thread, whose callback
    # then restarts its own timer: both Starts return, one thread ticks.
    stopped, restarted = threading.Event(), threading.Event()
    idents = []

    def cb():
        idents.append(threading.get_ident())
        if len(idents) == 1:
            t.Stop()
            stopped.set()
            time.sleep(0.1)  # the other Start is waiting meanwhile
            t.Start()
            restarted.set()

    t = timers(Kimbrask.TTimer(5, False, cb))
    t.Start()
    first = t._thread
    assert stopped.wait(5 * SLOW)
    starter = threading.Thread(target=t.Start, daemon=True)
    starter.start()
    starter.join(5 * SLOW)
    assert not starter.is_alive() and restarted.is_set()
    assert t._thread is first and timer_threads(t) == [first]
    assert wait_for(lambda: len(idents) >= 3) and set(idents) == {first.ident}


def test_start_stop_storm_never_runs_two_threads(timers):
    calls = []
    storming = [True]

    def cb():
        calls.append(threading.get_ident())
        # The timer's own thread joins in: Start from inside the callback,
        # alone and right after a Stop.
        if storming[0] and len(calls) % 3 == 0:
            t.Start()
        elif storming[0] and len(calls) % 3 == 1:
            t.Stop()
            t.Start()

    t = timers(Kimbrask.TTimer(10, False, cb))
    seen = []  # the largest count of live timer threads each worker saw
    deadline = time.monotonic() + 2.0

    def worker(seed):
        import random
        pick = random.Random(seed)
        most = 0
        while time.monotonic() < deadline:
            (t.Start if pick.random() < 0.6 else t.Stop)()
            most = max(most, len(timer_threads(t)))
        seen.append(most)

    workers = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for w in workers:
        w.start()
    watched = 0
    while any(w.is_alive() for w in workers):
        watched = max(watched, len(timer_threads(t)))
    for w in workers:
        w.join(30 * SLOW)
        assert not w.is_alive()
    assert len(seen) == 8 and max(seen) <= 1 and watched <= 1
    storming[0] = False
    t.Start()
    assert timer_threads(t) == [t._thread]
    assert list(vars(t)) == ["Interval", "Enabled", "OnTimer", "_thread", "_stop_event",
                             "_callback_lock"]
    # About 100 ticks a second at Interval 10; two threads would give twice that.
    ticks_in(calls, 0.1)
    n = ticks_in(calls, 1.0)
    assert 100 / (2 * SLOW) <= n <= 130
    assert set(calls[-n:]) == {t._thread.ident}


def paired_timers(where):
    """Two timers, each of which starts the other from inside its own Start:
    from its Enabled setter as Enabled turns true, or from its stop event's
    clear the first time that runs."""

    class Paired(HookedTimer):
        partner = None

        def hook(self, value, was):
            if where == "Enabled setter" and value and not was and self.partner is not None:
                self.partner.Start()

    class PairedEvent(threading.Event):
        def __init__(self, timer):
            super().__init__()
            self.timer, self.fired = timer, False

        def clear(self):
            super().clear()
            if not self.fired:
                self.fired = True
                self.timer.partner.Start()

    a, b = Paired(1000), Paired(1000)
    a.partner, b.partner = b, a
    if where == "stop event clear":
        a._stop_event, b._stop_event = PairedEvent(a), PairedEvent(b)
    return a, b


@pytest.mark.parametrize("where", ["Enabled setter", "stop event clear"])
def test_paired_timers_started_from_two_threads(where):
    # Each thread's Start runs the other timer's Start; both return, and
    # each timer has one thread.
    for _ in range(50):
        a, b = paired_timers(where)
        barrier = threading.Barrier(2)
        starters = [threading.Thread(target=lambda t=t: (barrier.wait(), t.Start()), daemon=True)
                    for t in (a, b)]
        for s in starters:
            s.start()
        for s in starters:
            s.join(10 * SLOW)
        assert not any(s.is_alive() for s in starters), "a Start never returned"
        assert timer_threads(a) == [a._thread] and timer_threads(b) == [b._thread]
        assert list(vars(a)) == ["Interval", "Enabled", "OnTimer", "_thread", "_stop_event",
                                 "_callback_lock", "partner"]
        for t in (a, b):
            t.Stop()
            t._thread.join(5 * SLOW)


def test_signal_handler_starting_the_timer_during_start():
    # SIGALRM arrives every 0.5 ms; the first one to come while the main
    # thread is inside Start calls Start on the same timer.  After each round
    # the timer runs, on one thread.  A nested Start that took a whole step
    # of its own would leave two threads in about one round in ten.
    r = run_python("""
        import signal, threading, Kimbrask
        from timer_hooks import timer_threads
        timer, inside, fired = None, False, False

        def handler(signum, frame):
            global fired
            if inside and not fired:
                fired = True
                timer.Start()

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
        bad = 0
        try:
            for _ in range(300):
                timer = Kimbrask.TTimer(100000)
                inside, fired = True, False
                timer.Start()
                inside = False
                mine = timer_threads(timer)
                bad += mine != [timer._thread] or timer._stop_event.is_set() or not timer.Enabled
                timer.Stop()
                for t in mine:
                    t.join()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, signal.SIG_IGN)
        print(bad)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0"]


def test_fork_while_another_thread_is_inside_start():
    # A thread is inside Start (held in the Enabled setter) when the main
    # thread forks; in the child, where that thread does not exist, Start on
    # the same timer returns and starts one thread.
    r = run_python("""
        import os, threading, time
        from timer_hooks import HeldTimer, timer_threads

        t = HeldTimer(100000)
        starter = HeldTimer.holder = threading.Thread(target=t.Start)
        starter.start()
        HeldTimer.inside.wait()
        pid = os.fork()
        if pid == 0:
            t.Start()
            os._exit(0 if timer_threads(t) == [t._thread] and t._thread.is_alive() else 1)
        deadline = time.monotonic() + 20
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                print("hung")
                break
            time.sleep(0.01)
        HeldTimer.release.set()
        starter.join()
        t.Stop()
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0"]


@pytest.mark.parametrize("case", ["Ctrl+C", "handler starts timers"])
def test_signal_while_start_waits_for_a_stopping_thread(case):
    # The main thread's Start waits for the timer's stopping thread, held in
    # its callback.  Ctrl+C ends that wait with KeyboardInterrupt at once.  A
    # handler run during the wait starts the same timer and another one:
    # both its Starts return while the old thread still runs, and the
    # waiting Start returns once that thread has ended.  Afterwards each
    # timer runs on one new thread.
    r = run_python(f"""
        import faulthandler, os, signal, threading, time, Kimbrask
        from timer_hooks import timer_threads
        faulthandler.dump_traceback_later(30, exit=True)
        case = {case!r}
        inside, release, handled = threading.Event(), threading.Event(), threading.Event()

        def held():
            if not release.is_set():
                inside.set()
                release.wait()

        t, other = Kimbrask.TTimer(100000, True, held), Kimbrask.TTimer(100000)
        inside.wait()
        old = t._thread
        t.Stop()

        def handler(signum, frame):
            if case == "Ctrl+C":
                handled.set()
                signal.default_int_handler(signum, frame)
            t.Start()
            other.Start()
            handled.set()

        def signal_then_release():
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)
            handled.wait()
            if case != "Ctrl+C":
                time.sleep(0.1)
                release.set()

        signal.signal(signal.SIGINT, handler)
        threading.Thread(target=signal_then_release).start()
        try:
            t.Start()
            print("returned", release.is_set(), old.is_alive())
        except KeyboardInterrupt:
            print("interrupted", release.is_set(), old.is_alive())
        release.set()
        old.join()
        t.Start()
        started = [t] + ([other] if case != "Ctrl+C" else [])
        bad = sum(timer_threads(x) != [x._thread] or not x._thread.is_alive() or x._thread is old
                  for x in started)
        print(bad, other._thread is None)
    """)
    assert r.returncode == 0, r.stderr
    if case == "Ctrl+C":
        assert r.stdout.split() == ["interrupted", "False", "True", "0", "True"]
    else:
        assert r.stdout.split() == ["returned", "True", "False", "0", "False"]


def test_stop_and_start_during_another_threads_step():
    # Another thread's Start on a running timer has made its last read (the
    # stop event, clear) when this thread stops and starts the timer.  That
    # Start returns at once, the other still inside; the step in progress
    # then decides again, waits for the old thread and starts a new one.
    r = run_python("""
        import faulthandler, threading, Kimbrask
        from timer_hooks import timer_threads
        faulthandler.dump_traceback_later(30, exit=True)
        holder, decided, asked = None, threading.Event(), threading.Event()

        class Event(threading.Event):
            def is_set(self):
                result = super().is_set()
                if threading.current_thread() is holder and not asked.is_set():
                    decided.set()
                    asked.wait()
                return result

        t = Kimbrask.TTimer(100000)
        t._stop_event = Event()
        t.Start()
        old = t._thread
        holder = threading.Thread(target=t.Start)
        holder.start()
        decided.wait()
        t.Stop()
        t.Start()
        print(holder.is_alive())
        asked.set()
        holder.join()
        print(timer_threads(t) == [t._thread], t._thread is not old, t._stop_event.is_set(),
              t.Enabled)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "True", "False", "True"]


# Python code inside a Start that waits for another thread, which starts a
# timer meanwhile; and two stopping timers whose callbacks start each other
# (a Start in the Stopping state waits for the old thread).  The plain class
# never waits for another Start there and returns; ours must too, with one
# thread for each timer.  Each program ends with `timers` to count threads.
WAITING_STARTS = {
    "setter waits for the callback, which starts another timer": """
        other = TTimer(100000)
        entered, waiting = threading.Event(), threading.Event()

        class Synced(hooked(TTimer)):
            # Enabled changes wait for a callback in progress.
            def hook(self, value, was):
                if entered.is_set() and threading.current_thread() is threading.main_thread():
                    waiting.set()
                    with self._callback_lock:
                        pass

        def cb():
            if not entered.is_set():
                entered.set()
                waiting.wait()
                other.Start()

        a = Synced(100000, True, cb)
        entered.wait()
        a.Start()
        timers = [a, other]
    """,
    **{f"setter waits for a thread that starts {which}": """
        other = TTimer(100000)

        class Waits(hooked(TTimer)):
            def hook(self, value, was):
                if value and not was:
                    starter = threading.Thread(target=%s.Start)
                    starter.start()
                    starter.join()

        a = Waits(100000)
        a.Start()
        timers = [%s]
    """ % started for which, started in [("the same timer", ("a", "a")),
                                        ("another timer", ("other", "a, other"))]},
    "the collector on a thread being started starts another timer": """
        other, a, hits = TTimer(100000), TTimer(100000), []

        def collecting(phase, info):
            # On the new thread, before Thread.start() on the main thread has
            # seen it begin.
            if (phase == "start" and not hits and threading.current_thread() is not main
                    and not a._thread._started.is_set()):
                hits.append(1)
                other.Start()

        main = threading.main_thread()
        gc.callbacks.append(collecting)
        gc.set_threshold(1)
        while not hits:
            a.Start()
            a.Stop()
            a._thread.join()
        gc.set_threshold(700)
        gc.callbacks.remove(collecting)
        timers = [other]
    """,
    "two stopping timers whose callbacks start each other": """
        both, stopped, returned = threading.Barrier(3), threading.Event(), []

        def starts_partner(k):
            def cb():
                if k not in returned:
                    both.wait()
                    stopped.wait()
                    timers[1 - k].Start()
                    returned.append(k)
            return cb

        timers = [TTimer(100000, True, starts_partner(k)) for k in range(2)]
        both.wait()
        for t in timers:
            t.Stop()
        stopped.set()
        while len(returned) < 2:
            time.sleep(0.01)
    """,
}


@pytest.mark.parametrize("scenario", WAITING_STARTS)
def test_start_returns_when_code_inside_it_waits_for_another_thread(ref, scenario):
    outputs = {}
    for module in ("kimbrask_ref", "Kimbrask"):
        r = run_python("\n".join([
            "import faulthandler, gc, importlib, threading, time",
            "from timer_hooks import hooked, timer_threads",
            "faulthandler.dump_traceback_later(30, exit=True)",
            f"TTimer = importlib.import_module({module!r}).TTimer",
            textwrap.dedent(WAITING_STARTS[scenario]),
            "print(*[len(timer_threads(t)) for t in timers])"]))
        assert r.returncode == 0, (module, r.stderr)
        outputs[module] = r.stdout.split()
    assert outputs["kimbrask_ref"], "the plain class returned"
    assert outputs["Kimbrask"] == ["1"] * len(outputs["kimbrask_ref"])


# ---------------------------------------------------------------------------
# The interpreter lock and the main thread


@pytest.mark.parametrize("setup", ["t.Enabled = False", "t._callback_lock.acquire()"])
def test_main_thread_stays_responsive(setup):
    r = run_python(f"""
        import time, Kimbrask
        t = Kimbrask.TTimer(0)
        t.Start()
        {setup}
        start = time.perf_counter()
        for _ in range(20):
            time.sleep(0.001)
        elapsed = time.perf_counter() - start
        t.Stop()
        t._thread.join(10)
        print(round(elapsed, 3), t._thread.is_alive())
    """, timeout=60)
    assert r.returncode == 0, r.stderr
    elapsed, alive = r.stdout.split()
    assert float(elapsed) < 5 * SLOW and alive == "False"


def test_exit_with_running_timers_is_clean():
    # Line-buffered output makes every tick line and error line a write that
    # releases the interpreter lock, so the exit often ends a timer thread
    # inside a handler or inside the error line; the churning daemon thread
    # is often ended inside Start, which waits for the new thread to start.
    code = """
        import sys, threading, time, Kimbrask
        sys.stdout.reconfigure(line_buffering=True)
        def bad():
            raise ValueError("x")
        def churn():
            while True:
                Kimbrask.TTimer(1000, True).Stop()
        threading.Thread(target=churn, daemon=True).start()
        Kimbrask.Timer1 = Kimbrask.TTimer(1, True, Kimbrask.OnTimerEvent)
        handlers = [Kimbrask.TTimer(0, True, Kimbrask.OnTimerEvent) for _ in range(4)]
        failing = [Kimbrask.TTimer(0, True, bad) for _ in range(3)]
        busy = Kimbrask.TTimer(0, True, lambda: print("x", end=""))
        idle = Kimbrask.TTimer(0)
        idle.Start()
        idle.Enabled = False
        time.sleep(0.05)
    """
    for _ in range(5):
        r = run_python(code)
        assert r.returncode == 0, r.stderr[-2000:]
        assert r.stderr == ""


# ---------------------------------------------------------------------------
# Execute and the finaliser


def test_execute_interrupted_by_ctrl_c():
    r = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import Kimbrask
            stops = []
            class T(Kimbrask.TTimer):
                def Stop(self):
                    stops.append(1)
                    super().Stop()
            t = T(10, True)
            result = t.Execute()
            print(result, len(stops), t.Enabled, t._stop_event.is_set())
        """)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        first = r.stdout.readline()
        assert first == "TTimer is running... Press Ctrl+C to stop.\n"
        time.sleep(0.2)
        r.send_signal(signal.SIGINT)
        out, err = r.communicate(timeout=30 * SLOW)
    finally:
        if r.poll() is None:
            r.kill()
            r.wait()
    assert r.returncode == 0, err
    assert out.splitlines() == ["TTimer stopped.", "None 2 False True"]


class FailingSleep:
    def __init__(self, exc):
        self.exc = exc

    def sleep(self, seconds):
        raise self.exc


# The exception each Stop call sees in sys.exc_info(): the handler's Stop
# runs with it in hand, the final one only when it still passes on.
@pytest.mark.parametrize("exc,lines,seen", [
    (ValueError("boom"), ["[TTimer MainLoop Error] boom"], [ValueError, None]),
    (KeyboardInterrupt(), ["TTimer stopped."], [KeyboardInterrupt, None]),
    (SystemExit(5), [], [SystemExit]),
])
def test_execute_endings(mod, monkeypatch, capsys, exc, lines, seen):
    monkeypatch.setattr(mod, "time", FailingSleep(exc))
    calls = []

    class T(mod.TTimer):
        def Stop(self):
            calls.append(sys.exc_info()[0])
            super().Stop()

    t = T()
    if isinstance(exc, Exception) or isinstance(exc, KeyboardInterrupt):
        assert t.Execute() is None
    else:
        with pytest.raises(type(exc)):
            t.Execute()
    out = capsys.readouterr().out.splitlines()
    assert out == ["TTimer is running... Press Ctrl+C to stop."] + lines
    assert calls == seen
    assert t._stop_event.is_set()


def test_del_calls_stop(mod):
    stopped = []

    class T(mod.TTimer):
        def Stop(self):
            stopped.append(1)

    T()
    gc.collect()
    assert stopped == [1]


def test_module_names_read_at_each_use(monkeypatch):
    made = []

    class FakeThreading:
        def Event(self):
            made.append("Event")
            return threading.Event()

        def Lock(self):
            made.append("Lock")
            return threading.Lock()

    monkeypatch.setattr(Kimbrask, "threading", FakeThreading())
    Kimbrask.TTimer()
    assert made == ["Event", "Lock"]


# ---------------------------------------------------------------------------
# Tick handlers


@pytest.mark.parametrize("name,var,prefix", [("OnTimerEvent", "Timer1", "1"),
                                             ("OnTimerEvent2", "Timer2", "2")])
def test_handler_unbound_timer(monkeypatch, capsys, name, var, prefix):
    monkeypatch.delattr(Kimbrask, var, raising=False)
    with pytest.raises(NameError, match=f"name '{var}' is not defined"):
        getattr(Kimbrask, name)()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name,var,prefix", [("OnTimerEvent", "Timer1", "1"),
                                             ("OnTimerEvent2", "Timer2", "2")])
def test_handler_tick_line(monkeypatch, capsys, name, var, prefix):
    seen = []

    class Target:
        def __setattr__(self, key, value):
            seen.append((key, value))

    monkeypatch.setattr(Kimbrask, var, Target(), raising=False)
    monkeypatch.setattr(Kimbrask, "print", lambda *a: pytest.fail("module print used"),
                        raising=False)
    before = time.time()
    assert getattr(Kimbrask, name)() is None
    line = capsys.readouterr().out.splitlines()
    assert len(line) == 1 and TICK_LINE.match(line[0]) and line[0][1] == prefix
    assert before - 1 <= float(line[0].split(": ")[1]) <= time.time() + 1
    assert seen == [("Enabled", False), ("Enabled", True)]
    with pytest.raises(TypeError):
        getattr(Kimbrask, name)(1)


def test_handler_rebinding_enables_new_object(monkeypatch, capsys):
    first, second = types.SimpleNamespace(), types.SimpleNamespace()

    class Rebinder:
        def __setattr__(self, key, value):
            first.Enabled = value
            Kimbrask.Timer1 = second

    monkeypatch.setattr(Kimbrask, "Timer1", Rebinder(), raising=False)
    Kimbrask.OnTimerEvent()
    assert first.Enabled is False and second.Enabled is True


def test_handler_pause_runs_a_signal_handler_that_arrived(monkeypatch, capsys, ref):
    """A signal that arrives as the timer is switched off, with no Python
    code run after it, has its handler run during the pause; its exception
    ends the handler there, before the tick line, as in the plain handler."""
    import ctypes
    import functools
    # Switching the timer off sends the signal from C (libc's kill through
    # ctypes, the extra arguments ignored), so no Python frame runs the
    # handler before the pause does.
    send = functools.partial(ctypes.CDLL(None).kill, os.getpid(), signal.SIGUSR1)
    Target = type("Target", (), {"__setattr__": send})

    def on_signal(signum, frame):
        raise ValueError("signal %d" % signum)

    outcomes = []
    for module in (Kimbrask, ref):
        # A clock made of C calls only (a Python one would run the handler
        # as its frame begins): a reading consumes its one value.
        clock = iter([1.0])
        previous = signal.signal(signal.SIGUSR1, on_signal)
        monkeypatch.setattr(module, "Timer1", Target(), raising=False)
        monkeypatch.setattr(module, "time", types.SimpleNamespace(time=functools.partial(next, clock)))
        try:
            with pytest.raises(ValueError) as caught:
                module.OnTimerEvent()
        finally:
            signal.signal(signal.SIGUSR1, previous)
        outcomes.append((str(caught.value), capsys.readouterr().out, list(clock)))
    # The clock was never read: the handler ran in the pause, not later.
    assert outcomes[0] == outcomes[1] == ("signal %d" % signal.SIGUSR1, "", [1.0])


def test_handler_time_lookup(monkeypatch, capsys):
    monkeypatch.setattr(Kimbrask, "Timer2", types.SimpleNamespace(), raising=False)
    monkeypatch.setattr(Kimbrask, "time", types.SimpleNamespace(time=lambda: 12.5))
    Kimbrask.OnTimerEvent2()
    assert capsys.readouterr().out == "[2] Tick: 12.500000\n"


def test_handler_as_timer_callback(monkeypatch, timers, capsys):
    t = timers(Kimbrask.TTimer(20, False, Kimbrask.OnTimerEvent))
    monkeypatch.setattr(Kimbrask, "Timer1", t, raising=False)
    t.Start()
    lines = []
    assert wait_for(lambda: lines.extend(capsys.readouterr().out.splitlines()) or len(lines) >= 4)
    t.Stop()
    t._thread.join(5 * SLOW)
    lines.extend(capsys.readouterr().out.splitlines())
    assert all(TICK_LINE.match(x) and x[1] == "1" for x in lines)
