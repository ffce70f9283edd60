"""The interpreter's exit with timer threads at work in every module.

At exit the interpreter ends each daemon thread that asks for the
interpreter lock, inside whatever C++ frame it is in; the destructors of
those frames then run without the lock and must leave every reference alone.
The program below keeps timers (and one plain daemon thread) calling into
every module, lets them run briefly and simply ends.  A fault shows as a
crash at exit in a fraction of the runs, so each test runs the program many
times, in parallel processes.
"""
import concurrent.futures
import os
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


def run_many(tmp_path, db_args=(), program=PROGRAM):
    """Runs `program` RUNS times, as many at once as there are processors;
    returns each run's folder and completed process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), EXIT_TEST_SLOW=str(SLOW))
    if SANITIZED:
        suppressions = tmp_path / "asan.supp"
        suppressions.write_text(SANITIZER_SUPPRESSIONS)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "suppressions=%s" % suppressions]))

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
