"""What every benchmark in this folder shares: the subjects a hot method is
timed on, their side-by-side timing and the table that shows the result.

Subjects, in the order of the columns:

  before  the extension module of an earlier build (BENCH_BEFORE=<lib folder>
          or --before <lib folder>); left out when none is named
  after   the extension module `import <Module>` finds (PYTHONPATH), or the
          one in BENCH_AFTER / --after <lib folder>
  cython  the plain-Python classes the tests compare against, compiled by
          Cython 3 in pure Python mode (cached in build/bench-cython/ by a
          hash of their source); left out with --no-cython or without Cython 3
  python  the same plain-Python classes, as the tests use them
  bare    the built-in operation the method wraps, written out inline

Each line is timed on every subject in turn, round after round (the order
rotating from one round to the next), and each subject keeps its best round:
a slow patch of the machine then hits all of them alike.

Both builds of a module live in one process: the earlier one is loaded from
its .so file by its own ExtensionFileLoader and kept out of sys.modules.
The modules use multi-phase initialisation, so a second module object of the
same name is allowed, and a different file path gives a library of its own
(their internal symbols are hidden, so the two copies never bind to each
other).

The Cython column compiles the reference classes with annotation_typing off:
an annotation such as `Default: float` would otherwise become a C double and
change what the class accepts, and the yardstick must behave exactly as the
plain-Python class does.
"""
import argparse
import ast
import hashlib
import importlib
import importlib.machinery
import importlib.util
import inspect
import os
import shlex
import subprocess
import sys
import sysconfig
import textwrap
import timeit
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
CYTHON_CACHE = os.environ.get("BENCH_CYTHON_CACHE", os.path.join(ROOT, "build", "bench-cython"))

# The plain-Python classes come from tests/ (qelvoria_reference.py and the
# classes inside test_*.py).
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

SUBJECTS = ("before", "after", "cython", "python")
REGRESSION = 1.03   # after/before above this is marked "!"
CYTHON_FLAG = 1.00  # after/cython above this is marked "*"


# ---------------------------------------------------------------- options

def options(add_arguments=None, argv=None):
    parser = argparse.ArgumentParser(description=(sys.modules["__main__"].__doc__ or "").split("\n\n")[0])
    parser.add_argument("--before", default=os.environ.get("BENCH_BEFORE") or None, metavar="LIB",
                        help="folder with the earlier build's modules (default: $BENCH_BEFORE; none: no column)")
    parser.add_argument("--after", default=os.environ.get("BENCH_AFTER") or None, metavar="LIB",
                        help="folder with the current build's modules (default: $BENCH_AFTER, else PYTHONPATH)")
    parser.add_argument("--no-cython", action="store_true", help="leave out the Cython 3 column")
    parser.add_argument("--rounds", type=int, default=None, help="interleaved rounds per line")
    parser.add_argument("--scale", type=float, default=float(os.environ.get("BENCH_SCALE", "1")),
                        help="multiply the calls per round by this (default: $BENCH_SCALE or 1)")
    if add_arguments:
        add_arguments(parser)
    return parser.parse_args(argv)


# ---------------------------------------------------------------- loading

def extension_path(name, folder):
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(folder, name + suffix)
        if os.path.isfile(path):
            return os.path.abspath(path)
    raise FileNotFoundError(f"no {name} extension module in {folder}")


def load_extension(name, path):
    """A fresh module object from the extension file at `path`, not entered
    in sys.modules (a second build of a module of the same name)."""
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    found = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


class Reference:
    """Where the plain-Python classes of a module live: `module` (imported
    from tests/) and `names`, a mapping of the extension's names to the
    reference's names (or a list of names that are the same in both); or
    `source`, a function returning module source text (a reference kept as
    a string in a test file)."""

    def __init__(self, names, module=None, source=None, where=None):
        self.names = dict(names) if isinstance(names, dict) else {n: n for n in names}
        self.module = module
        self.source = source
        self.where = where

    def python(self):
        if self.source is not None:
            module = types.ModuleType("bench_py_reference")
            module.__file__ = self.where
            exec(compile(self.source(), "<reference>", "exec"), module.__dict__)
            return module
        return importlib.import_module(self.module)

    def cython_source(self):
        if self.source is not None:
            return self.source()
        return extract_source(importlib.import_module(self.module), list(self.names.values()))


def _global_names(source):
    return {node.id for node in ast.walk(ast.parse(source)) if isinstance(node, ast.Name)}


def extract_source(module, names):
    """Module source holding the classes and functions `names` of `module`
    (a test module), the functions and classes of that module they use, in
    their order in the file, and an import from `module` of every other
    global they use (constants, imported modules and names).  Nothing in
    tests/ is compiled as a whole: a test module holds much the benchmark
    does not need."""
    own = {}
    todo = list(names)
    while todo:
        name = todo.pop()
        if name in own:
            continue
        obj = module.__dict__[name]
        lines, first = inspect.getsourcelines(obj)
        text = textwrap.dedent("".join(lines))
        own[name] = (first, text)
        for used in _global_names(text):
            value = module.__dict__.get(used)
            if (used not in own and (inspect.isfunction(value) or inspect.isclass(value))
                    and getattr(value, "__module__", None) == module.__name__
                    and getattr(value, "__name__", None) == used):
                todo.append(used)
    used = set().union(*(_global_names(text) for _, text in own.values()))
    imported = sorted(n for n in used if n in module.__dict__ and n not in own and not n.startswith("__"))
    parts = [f"# Generated by bench/harness.py from {module.__name__}: {', '.join(names)}\n"]
    if imported:
        parts.append(f"from {module.__name__} import {', '.join(imported)}\n")
    parts += [text for _, text in sorted(own.values())]
    return "\n\n".join(parts)


def _cython_version():
    try:
        import Cython
    except ImportError:
        return None
    return Cython.__version__ if int(Cython.__version__.split(".")[0]) >= 3 else None


# The cython command, except that a global not bound at compile time is looked
# up when the code runs, as Python does (`Timer1: TTimer` declares a global
# that only the program binds).
_CYTHON_DRIVER = (
    "import sys; from Cython.Compiler import Options; Options.error_on_unknown_names = False; "
    "from Cython.Compiler.Main import setuptools_main; sys.exit(setuptools_main())")


def cython_module(tag, source):
    """The module compiled by Cython 3 from `source` (pure Python mode), built
    once into CYTHON_CACHE under a hash of everything that goes into it."""
    version = _cython_version()
    if version is None:
        raise RuntimeError("Cython 3 is not installed (pip install -r bench/requirements.txt)")
    name = f"bench_cy_{tag}"
    cc = sysconfig.get_config_var("CC") or "gcc"
    cflags = f"{sysconfig.get_config_var('CFLAGS') or '-O2'} {sysconfig.get_config_var('CCSHARED') or '-fPIC'}"
    include = sysconfig.get_paths()["include"]
    directives = ["language_level=3", "annotation_typing=False"]
    key = hashlib.sha256("\0".join([source, version, sys.version, cc, cflags, *directives]).encode()).hexdigest()[:16]
    folder = os.path.join(CYTHON_CACHE, f"{tag}-{key}")
    so = os.path.join(folder, name + importlib.machinery.EXTENSION_SUFFIXES[0])
    if not os.path.isfile(so):
        os.makedirs(folder, exist_ok=True)
        py = os.path.join(folder, name + ".py")
        c = os.path.join(folder, name + ".c")
        with open(py, "w", encoding="utf-8") as f:
            f.write(source)
        print(f"compiling {tag} reference with Cython {version} ...", file=sys.stderr, flush=True)
        subprocess.run([sys.executable, "-c", _CYTHON_DRIVER, "-3", "--module-name", name,
                        *(arg for d in directives for arg in ("-X", d)), py, "-o", c], check=True)
        tmp = so + f".{os.getpid()}.tmp"
        subprocess.run([*shlex.split(cc), *shlex.split(cflags), "-shared", f"-I{include}", c, "-o", tmp],
                       check=True)
        os.replace(tmp, so)  # a cache entry is either whole or absent
    loader = importlib.machinery.ExtensionFileLoader(name, so)
    found = importlib.util.spec_from_file_location(name, so, loader=loader)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module  # its classes pickle by module name
    loader.exec_module(module)
    return module


def load(module_name, reference, args):
    """The subjects of a module's benchmark: an ordered dict of name ->
    namespace, each namespace holding the extension's class names (taken
    from the extension module, or the reference under its own names)."""
    if args.after:
        sys.path.insert(0, os.path.abspath(args.after))
    after = importlib.import_module(module_name)
    modules = {}
    if args.before:
        path = extension_path(module_name, args.before)
        if os.path.realpath(path) == os.path.realpath(after.__file__):
            print(f"warning: before and after are the same file {path}", file=sys.stderr)
        modules["before"] = load_extension(module_name, path)
    modules["after"] = after
    if not args.no_cython:
        if _cython_version() is None:
            print("note: no Cython 3 in this interpreter; the cython column is left out "
                  "(pip install -r bench/requirements.txt)", file=sys.stderr)
        else:
            modules["cython"] = cython_module(module_name.lower(), reference.cython_source())
    modules["python"] = reference.python()
    subjects = {}
    for subject, module in modules.items():
        mapping = reference.names if subject in ("cython", "python") else {n: n for n in reference.names}
        ns = types.SimpleNamespace(**{name: getattr(module, own) for name, own in mapping.items()})
        ns._module = module  # for a benchmark that sets a module global
        subjects[subject] = ns
    for subject, module in modules.items():
        where = getattr(module, "__file__", None) or "(source text)"
        print(f"# {subject:7} {where}")
    return subjects


# ---------------------------------------------------------------- timing

def interleave(timers, rounds, before_round=None):
    """Best result of each timer (name -> function of the round number
    returning a time), the timers taking turns in every round in an order
    that rotates by one each round."""
    names = list(timers)
    best = dict.fromkeys(names, float("inf"))
    for r in range(rounds):
        if before_round:
            before_round(r)
        for j in range(len(names)):
            name = names[(r + j) % len(names)]
            best[name] = min(best[name], timers[name](r))
    return best


def statement_timer(stmt, make, number):
    """A timer of `number` runs of `stmt`, in ns per run; `make()` gives the
    objects afresh for each batch, bound as locals of timeit's loop function
    so that the loop adds no global-dictionary lookups of its own."""
    def once(_round):
        ns = make()
        setup = "; ".join(f"{name} = __ns[{name!r}]" for name in ns) or "pass"
        timer = timeit.Timer(stmt, setup=setup, globals={"__ns": ns})
        return timer.timeit(number) / number * 1e9
    return once


class _Drop:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def quiet(timer):
    """The timer with sys.stdout dropping what is written while it runs."""
    def once(round_):
        saved, sys.stdout = sys.stdout, _Drop()
        try:
            return timer(round_)
        finally:
            sys.stdout = saved
    return once


class Line:
    """One hot method: `stmt` run on the objects `make(ns)` gives for a
    subject's namespace; `bare` the built-in operation, on the objects
    `bare_make()` gives (default: make of the current build).  A `quiet`
    line prints, and its output is dropped while it is timed."""

    def __init__(self, label, stmt, make, bare=None, bare_make=None, number=None, quiet=False):
        self.label, self.stmt, self.make = label, stmt, make
        self.bare, self.bare_make, self.number, self.quiet = bare, bare_make, number, quiet


def run(title, lines, subjects, args, number, rounds):
    """Times every line on every subject and prints the table as it goes;
    returns (label, best ns per subject) for each line."""
    rounds = args.rounds or rounds
    table = Table(title, list(subjects) + (["bare"] if any(line.bare for line in lines) else []),
                  width=max(len(line.label) for line in lines))
    table.header(f"best of {rounds} interleaved rounds; ns per call")
    results = []
    for line in lines:
        n = max(1, int((line.number or number) * args.scale))
        timers = {name: statement_timer(line.stmt, (lambda ns=ns: line.make(ns)), n)
                  for name, ns in subjects.items()}
        if line.bare:
            bare_make = line.bare_make or (lambda: line.make(subjects["after"]))
            timers["bare"] = statement_timer(line.bare, bare_make, n)
        if line.quiet:
            timers = {name: quiet(timer) for name, timer in timers.items()}
        best = interleave(timers, rounds)
        table.row(line.label, best)
        results.append((line.label, best))
    table.footer()
    return results


def worst_python_ratio(results, target=0.6):
    worst = max(best["after"] / best["python"] for _, best in results)
    print(f"worst after/python: {worst:.2f} (target: at most {target:.2f})")


# ---------------------------------------------------------------- table

class Table:
    """Prints one row per line: a column per subject, then the ratios of the
    current build to each of the others."""

    def __init__(self, title, columns, width=24, unit="ns"):
        self.title, self.columns, self.width, self.unit = title, columns, max(width, 10), unit
        self.flags = {"before": 0, "cython": 0}

    def header(self, note):
        print(f"\n{self.title}: {note}")
        cols = "".join(f"{(c + ' ' + self.unit).strip():>11}" for c in self.columns)
        ratios = "".join(f"{'a/' + c:>10}" for c in self.columns if c != "after")
        print(f"{'':{self.width}}{cols}  {ratios}")
        print("-" * (self.width + 11 * len(self.columns) + 2 + 10 * (len(self.columns) - 1)))
        sys.stdout.flush()

    def row(self, label, values):
        cells = "".join(f"{values[c]:11.1f}" for c in self.columns)
        ratios = []
        for c in self.columns:
            if c == "after":
                continue
            ratio = values["after"] / values[c]
            mark = " "
            if c == "before" and ratio > REGRESSION:
                mark = "!"
                self.flags["before"] += 1
            elif c == "cython" and ratio > CYTHON_FLAG:
                mark = "*"
                self.flags["cython"] += 1
            ratios.append(f"{ratio:9.2f}{mark}")
        print(f"{label:{self.width}}{cells}  {''.join(ratios)}")
        sys.stdout.flush()

    def footer(self):
        notes = ["a/X: the current build's time over X's (below 1: the current build is faster)"]
        if "before" in self.columns:
            notes.append(f"! after/before above {REGRESSION:.2f}: {self.flags['before']} line(s)")
        if "cython" in self.columns:
            notes.append(f"* after/cython above {CYTHON_FLAG:.2f}: {self.flags['cython']} line(s)")
        for note in notes:
            print(note)
        sys.stdout.flush()
