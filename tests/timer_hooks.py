"""A timer whose Enabled setter runs a hook: Python code that runs inside
Start (and Stop, and the constructor) on whatever thread calls them."""
import threading

import Kimbrask


def hooked(base):
    """A subclass of the timer class `base` whose Enabled keeps its value in
    the instance dict, as the plain attribute does, and then calls
    hook(value, was), `was` being the value stored before."""

    class Hooked(base):
        def hook(self, value, was):
            pass

        @property
        def Enabled(self):
            return vars(self)["Enabled"]

        @Enabled.setter
        def Enabled(self, value):
            was = vars(self).get("Enabled")
            vars(self)["Enabled"] = value
            self.hook(value, was)

    return Hooked


HookedTimer = hooked(Kimbrask.TTimer)


class HeldTimer(HookedTimer):
    """Holds the thread `holder` inside the Enabled setter, and so inside
    Start, until `release` is set; `inside` is set once it is there."""

    holder = None
    inside = threading.Event()
    release = threading.Event()

    def hook(self, value, was):
        if threading.current_thread() is self.holder:
            self.inside.set()
            self.release.wait()


def timer_threads(t):
    """The threads started for `t` that have not yet left its loop: a thread
    keeps its target until its run() returns, and `t._run` compares equal to
    every bound `_run` of the same timer."""
    run = t._run
    return [th for th in threading.enumerate() if getattr(th, "_target", None) == run]
