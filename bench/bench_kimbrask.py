"""Kimbrask benchmark: a timer at Interval 1 ms with a trivial callback.

For the C++ TTimer and the same class written in plain Python, measures over
a few seconds of ticking:
  * CPU seconds used per wall-clock second (the main thread only sleeps, so
    this is the timer thread's cost);
  * tick lateness: how long after its scheduled time each callback ran
    (tick k is scheduled at t0 + k * period, t0 being the first callback).

Run:  PYTHONPATH=<build lib> python bench/bench_kimbrask.py [seconds] [repeats]
"""
import sys
import threading
import time

import Kimbrask


class TTimer:
    """The same timer in plain Python."""

    def __init__(self, Interval=1000, Enabled=False, OnTimer=None):
        self.Interval = Interval
        self.Enabled = Enabled
        self.OnTimer = OnTimer
        self._thread = None
        self._stop_event = threading.Event()
        self._callback_lock = threading.Lock()
        if self.Enabled:
            self.Start()

    def Start(self):
        if self._thread and self._thread.is_alive():
            self.Enabled = True
            return
        self.Enabled = True
        self._stop_event.clear()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def Stop(self):
        self.Enabled = False
        self._stop_event.set()

    def _run(self):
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

    def __del__(self):
        self.Stop()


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
