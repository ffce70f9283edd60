"""Kimbrask at work: two timers driving the ready-made tick handlers, a
callback counting fixed-rate ticks, a failing callback, then Stop."""
import time

import Kimbrask


def main():
    # The handlers act on the module variables Timer1 and Timer2.
    Kimbrask.Timer1 = Kimbrask.TTimer(400, False, Kimbrask.OnTimerEvent)
    Kimbrask.Timer2 = Kimbrask.TTimer(600, False, Kimbrask.OnTimerEvent2)
    Kimbrask.Timer1.Start()
    Kimbrask.Timer2.Start()

    ticks = []
    counter = Kimbrask.TTimer(10, True, lambda: ticks.append(time.perf_counter()))

    def broken():
        raise ValueError("callback failed, the timer goes on")

    failing = Kimbrask.TTimer(500, True, broken)

    time.sleep(1.3)
    for t in (Kimbrask.Timer1, Kimbrask.Timer2, counter, failing):
        t.Stop()
    span = ticks[-1] - ticks[0]
    print(f"10 ms timer: {len(ticks)} callbacks in {span:.3f} s "
          f"(fixed rate: {span / (len(ticks) - 1) * 1000:.2f} ms apart on average)")
    print("Enabled after Stop:", counter.Enabled)


if __name__ == "__main__":
    main()
