"""Kimbrask benchmark: a timer at Interval 1 ms with a trivial callback.

For the C++ TTimer and the same class written in plain Python, measures over
a few seconds of ticking:
  * CPU seconds used per wall-clock second (the main thread only sleeps, so
    this is the timer thread's cost);
  * tick lateness: how long after its scheduled time each callback ran
    (tick k is scheduled at t0 + k * period, t0 being the first callback).

Run:  PYTHONPATH=<build lib> python bench/bench_kimbrask.py [seconds] [repeats]
"""
import os
import sys
import time
import types

import Kimbrask


def plain_python_timer():
    """The same timer in plain Python: the module the tests compare against."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from test_kimbrask import REFERENCE
    module = types.ModuleType("kimbrask_ref")
    exec(REFERENCE, module.__dict__)
    return module.TTimer


TTimer = plain_python_timer()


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
        "cpu": cpu / wall,
        "ticks": len(stamps) / wall,
        "late_mean": sum(late) / len(late) * 1e3,
        "late_max": max(late) * 1e3,
    }


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    runs = {"C++ Kimbrask.TTimer": [], "plain Python TTimer": []}
    for _ in range(repeats):  # alternate, so drift in machine load hits both
        runs["C++ Kimbrask.TTimer"].append(measure(Kimbrask.TTimer, seconds))
        runs["plain Python TTimer"].append(measure(TTimer, seconds))
    best = {name: {k: min(r[k] for r in rs) for k in rs[0]} for name, rs in runs.items()}
    for name, rs in runs.items():
        best[name]["ticks"] = max(r["ticks"] for r in rs)
    print(f"Interval 1 ms, trivial callback, {seconds:g} s per run, best of {repeats}")
    print(f"{'implementation':<22}{'CPU s/s':>10}{'ticks/s':>10}{'late mean ms':>14}{'late max ms':>13}")
    for name, b in best.items():
        print(f"{name:<22}{b['cpu']:>10.4f}{b['ticks']:>10.1f}{b['late_mean']:>14.4f}{b['late_max']:>13.4f}")
    ours, py = best["C++ Kimbrask.TTimer"], best["plain Python TTimer"]
    print(f"ratio C++/Python: CPU {ours['cpu'] / py['cpu']:.3f}, "
          f"late mean {ours['late_mean'] / py['late_mean']:.3f}, "
          f"late max {ours['late_max'] / py['late_max']:.3f}")


if __name__ == "__main__":
    main()
