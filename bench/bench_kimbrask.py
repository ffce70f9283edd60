"""Kimbrask benchmark, for the C++ module (an earlier build and the current
one) and the same module in plain Python (`REFERENCE` in
tests/test_kimbrask.py) compiled by Cython 3 and as it is (see harness.py):

  * a timer at Interval 1 ms with a trivial callback, over a few seconds of
    ticking: CPU time used per wall-clock second (the main thread only
    sleeps, so this is the timer thread's cost) and tick lateness, how long
    after its scheduled time each callback ran (tick k is scheduled at
    t0 + k * period, t0 being the first callback);
  * time per call of the two methods that fit a per-call measure, TTimer's
    construction and OnTimerEvent (its output dropped), with the bare
    operations they make.

    scripts/bench [--before REV] kimbrask
    PYTHONPATH=<lib folder> [BENCH_BEFORE=<lib folder>] python bench/bench_kimbrask.py [--seconds S] [--repeats N]
"""
import threading
import time

import harness


def reference_source():
    from test_kimbrask import REFERENCE
    return REFERENCE


def measure(cls, seconds, period_ms=1):
    stamps = []
    clock = time.perf_counter
    timer = cls(period_ms, False, lambda: stamps.append(clock()))
    cpu0, wall0 = time.process_time(), time.perf_counter()
    timer.Start()
    time.sleep(seconds)
    timer.Stop()
    cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
    timer._thread.join()
    period = period_ms / 1000.0
    late = [s - (stamps[0] + k * period) for k, s in enumerate(stamps)]
    return {
        "CPU ms per s": cpu / wall * 1e3,
        "late mean us": sum(late) / len(late) * 1e6,
        "late max us": max(late) * 1e6,
        "ticks per s": len(stamps) / wall,
    }


def ticking(subjects, seconds, repeats):
    runs = {name: [] for name in subjects}

    def timer_of(name):
        def once(_round):
            runs[name].append(measure(subjects[name].TTimer, seconds))
            return 0.0
        return once
    harness.interleave({name: timer_of(name) for name in subjects}, repeats)
    table = harness.Table("Kimbrask.TTimer ticking", list(subjects), width=14, unit="")
    table.header(f"Interval 1 ms, trivial callback, {seconds:g} s per run, best of {repeats} interleaved runs")
    for metric in ("CPU ms per s", "late mean us", "late max us"):
        table.row(metric, {name: min(r[metric] for r in rs) for name, rs in runs.items()})
    table.footer()
    print("ticks per s (most of any run): " + ", ".join(
        f"{name} {max(r['ticks per s'] for r in rs):.1f}" for name, rs in runs.items()))


def on_timer_event(ns):
    """OnTimerEvent of the subject's module, with its Timer1 bound to a
    timer of the same kind (never started)."""
    ns._module.Timer1 = ns.TTimer(1000)
    return {"f": ns.OnTimerEvent}


LINES = [
    harness.Line("TTimer(1000)", "T(1000)", lambda ns: {"T": ns.TTimer},
                 "threading.Event(); threading.Lock()", lambda: {"threading": threading}, number=20_000),
    harness.Line("OnTimerEvent", "f()", on_timer_event,
                 "for mi_c in range(1, 10000, 1): pass\nprint(f'[1] Tick: {time.time():.6f}')",
                 lambda: {"time": time}, number=200, quiet=True),
]


def main():
    def more(parser):
        parser.add_argument("--seconds", type=float, default=3.0, help="seconds of ticking per run")
        parser.add_argument("--repeats", type=int, default=3, help="runs of each subject")
    args = harness.options(more)
    subjects = harness.load("Kimbrask", harness.Reference(
        ["TTimer", "OnTimerEvent", "OnTimerEvent2"], source=reference_source,
        where="REFERENCE in tests/test_kimbrask.py"), args)
    ticking(subjects, args.seconds, args.repeats)
    harness.run("Kimbrask", LINES, subjects, args, 1000, 15)


if __name__ == "__main__":
    main()
