"""A context manager standing in for what the built-in open() returned, for
the tests of `with` blocks that the native methods run."""
import sys


class ExitRecorder:
    """What open() returned, as a context manager whose __exit__ notes what
    sys.exc_info() holds while it runs, closes the file, then passes the
    exception on, suppresses it or raises its own."""

    def __init__(self, file, seen, action):
        self.file, self.seen, self.action = file, seen, action
        self.__enter__ = self.__exit__ = None  # a with statement looks both up on the type only

    def __enter__(self):
        return self.file.__enter__()

    def __exit__(self, *args):
        info = sys.exc_info()
        self.seen.append((info[0], info[1] is args[1], info[2] is args[2], args[0]))
        self.file.__exit__(*args)
        if self.action == "raise":
            raise RuntimeError("from __exit__")
        return self.action == "suppress"
