"""HyperDynamicArray against a real MariaDB server (see conftest.py), plus
checks that need no server: metadata, the generator protocol and, with a
fake client module, the exact calls made to the database client.

`HyperDynamicArray` below is the class written in plain Python as this
project defines it; the C++ class must match it."""
import builtins
import dataclasses
import inspect
import io
import os
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import time
import types
from dataclasses import is_dataclass
from typing import Generic, Optional

import pymysql
import pytest

from exit_recorder import ExitRecorder

import Drasmund

T = Drasmund.T
MEMORY_LIMIT = 65524
W_NO_SAMPLE = "⚠ Cannot determine element type, using standard table (InnoDB)"
W_OBJECT = "⚠ Dataclass / Python object not supported in MEMORY Table, switching to standard table (InnoDB)"
W_LONG = "⚠ String exceeds MEMORY Table maximum length, switching to standard table (InnoDB)"
OUT_OF_RANGE = "HyperDynamicArray index out of range"
NOT_FOUND = "HyperDynamicArray index not found"
TABLE_NAME_RULE = "table_name must be a non-empty str made only of ASCII letters, digits and underscores"


# ---------------------------------------------------------------- reference

def _table(name):
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_]+", name):
        raise ValueError(f"{TABLE_NAME_RULE}: {name!r}")
    text = format(name, "")  # what the statement holds
    if not re.fullmatch(r"[A-Za-z0-9_]+", text):
        raise ValueError(f"{TABLE_NAME_RULE}: {text!r}")
    return text


class HyperDynamicArray(Generic[T]):
    def __init__(self, mysql_host: str, mysql_port: int, mysql_user: str, mysql_password: str,
                 mysql_db: str, table_name: str = "dynamic_array_table",
                 pickle_file: Optional[str] = None, table_type: str = "standard",
                 sample_element: Optional[T] = None):
        _table(table_name)
        self.mysql_host = mysql_host
        self.mysql_port = mysql_port
        self.mysql_user = mysql_user
        self.mysql_password = mysql_password
        self.mysql_db = mysql_db
        self.table_name = table_name
        self._count = 0
        self.table_type = table_type.lower()
        if self.table_type not in ("standard", "memory"):
            raise ValueError("table_type must be 'standard' or 'memory'")
        if self.table_type == "memory":
            if sample_element is None:
                print(W_NO_SAMPLE)
                self.table_type = "standard"
            elif is_dataclass(sample_element) or not isinstance(sample_element, (int, float, str)):
                print(W_OBJECT)
                self.table_type = "standard"
            elif isinstance(sample_element, str) and len(sample_element.encode("utf-8")) > MEMORY_LIMIT:
                print(W_LONG)
                self.table_type = "standard"
        self._conn = pymysql.connect(host=mysql_host, port=mysql_port, user=mysql_user,
                                     password=mysql_password, database=mysql_db, autocommit=True,
                                     charset="utf8mb4", cursorclass=pymysql.cursors.Cursor)
        self._cursor = self._conn.cursor()
        self._create_table()
        if pickle_file and os.path.exists(pickle_file):
            self._load_pickle_to_mysql(pickle_file)
        self._cursor.execute(f"SELECT COUNT(*) FROM {_table(self.table_name)}")
        self._count = self._cursor.fetchone()[0]

    def _create_table(self):
        engine = "InnoDB" if self.table_type == "standard" else "MEMORY"
        column_def = "LONGBLOB" if engine == "InnoDB" else f"VARBINARY({MEMORY_LIMIT})"
        create_sql = f"""
        CREATE TABLE IF NOT EXISTS {_table(self.table_name)} (
            id BIGINT PRIMARY KEY AUTO_INCREMENT,
            data {column_def}
        ) ENGINE={engine};
        """
        self._cursor.execute(create_sql)

    def _load_pickle_to_mysql(self, pickle_file: str):
        with open(pickle_file, "rb") as f:
            can_peek = hasattr(f, "peek")  # a file object without it cannot tell where a record ends
            while True:
                at_end = not can_peek or not f.peek(1)  # nothing where a record would begin: the end
                try:
                    value = pickle.load(f)
                except EOFError:
                    if at_end:
                        break
                    raise pickle.UnpicklingError("pickle data was truncated")
                self.Add(value)

    def _record(self, value):
        data_blob = pickle.dumps(value)
        if self.table_type == "memory" and len(data_blob) > MEMORY_LIMIT:
            raise ValueError(f"record of {len(data_blob)} bytes exceeds {MEMORY_LIMIT}")
        return data_blob

    def Add(self, value: T) -> int:
        data_blob = self._record(value)
        self._cursor.execute(f"INSERT INTO {_table(self.table_name)} (data) VALUES (%s)", (data_blob,))
        rowid = getattr(self._cursor, "lastrowid", None)
        if isinstance(rowid, int) and rowid > 0:
            self._count = max(self._count + 1, rowid)
            return rowid - 1
        self._count = self._count + 1
        return self._count - 1

    def Count(self) -> int:
        return self._count

    def _check(self, index):
        if index < 0 or index >= self._count:
            raise IndexError(OUT_OF_RANGE)

    def __getitem__(self, index: int) -> T:
        self._check(index)
        self._cursor.execute(f"SELECT data FROM {_table(self.table_name)} WHERE id = %s", (index + 1,))
        row = self._cursor.fetchone()
        if not row:
            raise IndexError(NOT_FOUND)
        return pickle.loads(row[0])

    def __setitem__(self, index: int, value: T):
        self._check(index)
        data_blob = self._record(value)
        self._cursor.execute(f"UPDATE {_table(self.table_name)} SET data = %s WHERE id = %s",
                             (data_blob, index + 1))
        if self._cursor.rowcount == 0:
            self._cursor.execute(f"SELECT 1 FROM {_table(self.table_name)} WHERE id = %s", (index + 1,))
            if not self._cursor.fetchone():
                raise IndexError(NOT_FOUND)

    def __iter__(self):
        for i in range(self._count):
            yield self[i]

    def __len__(self):
        return self._count

    def __repr__(self):
        return f"<HyperDynamicArray table='{self.table_name}' count={self._count}>"

    def ToList(self) -> list[T]:
        self._cursor.execute(f"SELECT data FROM {_table(self.table_name)} ORDER BY id")
        return [pickle.loads(row[0]) for row in self._cursor.fetchall()]

    def Clear(self):
        """清空 table"""
        self._cursor.execute(f"TRUNCATE TABLE {_table(self.table_name)}")
        self._count = 0

    def Close(self):
        self._cursor.close()
        self._conn.close()


Reference = HyperDynamicArray
Native = Drasmund.HyperDynamicArray
# Test helpers of the reference class, not part of the class's surface.
REFERENCE_HELPERS = {"_record", "_check"}
FUNCTIONS = [k for k, v in vars(Reference).items() if inspect.isfunction(v) and k not in REFERENCE_HELPERS]


# ---------------------------------------------------------------- surface

def test_module_surface():
    own = [k for k in vars(Drasmund) if not k.startswith("__")]
    assert own == ["os", "pickle", "Generic", "TypeVar", "Optional", "pymysql", "is_dataclass", "T",
                   "HyperDynamicArray"]
    assert Drasmund.__doc__ is None
    assert Drasmund.os is os and Drasmund.pickle is pickle and Drasmund.pymysql is pymysql
    assert Drasmund.is_dataclass is is_dataclass and Drasmund.Generic is Generic
    assert (T.__name__, T.__module__, T.__bound__, T.__constraints__) == ("T", "Drasmund", None, ())
    assert not T.__covariant__ and not T.__contravariant__
    assert Native.__bases__ == (Generic,) and Native.__orig_bases__ == (Generic[T],)
    assert type(Native) is type and Native[int] is not None
    assert (Native.__module__, Native.__qualname__, Native.__doc__) == ("Drasmund", "HyperDynamicArray", None)
    native_own = [k for k in vars(Native) if k not in
                  ("__module__", "__qualname__", "__doc__", "__orig_bases__", "__parameters__",
                   "__dict__", "__weakref__")]
    assert native_own == FUNCTIONS


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_metadata(name):
    ours, theirs = getattr(Native, name), getattr(Reference, name)
    for attr in ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__", "__annotations__"):
        assert getattr(ours, attr) == getattr(theirs, attr), attr
    assert ours.__module__ == "Drasmund"
    assert inspect.signature(ours) == inspect.signature(theirs)
    assert inspect.isgeneratorfunction(ours) == inspect.isgeneratorfunction(theirs)


@pytest.mark.parametrize("setup", [
    "sys.modules['pymysql'] = None",
    "sys.path.insert(0, sys.argv[1])",  # a pymysql package whose own import raises
])
def test_failed_client_import_leaves_no_module(setup, tmp_path):
    (tmp_path / "pymysql").mkdir()
    (tmp_path / "pymysql" / "__init__.py").write_text("raise RuntimeError('client broken')\n")
    script = textwrap.dedent(f"""
        import sys
        {setup}
        try:
            import Drasmund
        except BaseException as e:
            print(type(e).__name__, e)
        print('Drasmund' in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    expected = "RuntimeError client broken" if "argv" in setup else "ModuleNotFoundError"
    assert out[0].startswith(expected) and out[1] == "False"


# ---------------------------------------------------------------- generator protocol

class Stub:
    """Just what __iter__ reads: _count and subscription."""

    def __init__(self, count=3, fail_at=None, exc=KeyError):
        self._count, self.fail_at, self.exc, self.seen = count, fail_at, exc, []

    def __getitem__(self, i):
        self.seen.append(i)
        if i == self.fail_at:
            raise self.exc("boom")
        return i * 10


def _outcome(gen, op, arg):
    try:
        if op == "next":
            return ("ok", next(gen))
        return ("ok", getattr(gen, op)(*arg))
    except BaseException as e:
        return ("raise", type(e), str(e), type(e.__cause__))


@pytest.mark.parametrize("stub, script", [
    (dict(), [("next", ())] * 5),
    (dict(), [("send", (None,)), ("send", (1,)), ("send", (2,)), ("send", (3,)), ("next", ())]),
    (dict(), [("send", (1,)), ("next", ())]),
    (dict(), [("close", ()), ("next", ()), ("close", ())]),
    (dict(), [("next", ()), ("close", ()), ("next", ())]),
    (dict(), [("throw", (ValueError,)), ("next", ())]),
    (dict(), [("next", ()), ("throw", (ValueError, "x")), ("next", ()), ("throw", (KeyError,))]),
    (dict(), [("next", ()), ("throw", (StopIteration,)), ("throw", (StopIteration,))]),
    (dict(), [("throw", (ValueError("a"), "b")), ("throw", (5,)), ("throw", (ValueError, None, 5)),
              ("throw", ()), ("next", ())]),
    (dict(), [("next", ()), ("throw", (GeneratorExit,)), ("next", ())]),
    (dict(count=2, fail_at=1), [("next", ())] * 3),
    (dict(count=2, fail_at=0, exc=StopIteration), [("next", ())] * 2),
    (dict(count=0), [("next", ())]),
    (dict(count=-2), [("next", ())]),
    (dict(count=2.0), [("next", ()), ("next", ())]),
    (dict(count=2**70), [("next", ())] * 2),
    (dict(count=-2**70), [("next", ())]),
])
def test_generator_matches_python(stub, script):
    gens = []
    for cls in (Native, Reference):
        s = Stub(**stub)
        gen = cls.__iter__(s)
        assert s.seen == []  # nothing runs before the first next
        gens.append(([_outcome(gen, op, arg) for op, arg in script], s.seen, gen.gi_running))
    assert gens[0] == gens[1]


def test_generator_object():
    s = Stub()
    gen, ref = Native.__iter__(s), Reference.__iter__(s)
    assert (gen.__name__, gen.__qualname__) == (ref.__name__, ref.__qualname__)
    assert repr(gen).startswith("<generator object HyperDynamicArray.__iter__ at 0x")
    assert iter(gen) is gen and not gen.gi_running
    for attr in ("__name__", "__qualname__"):
        setattr(gen, attr, "x")
        assert getattr(gen, attr) == "x"
        with pytest.raises(TypeError, match=f"{attr} must be set to a string object"):
            setattr(gen, attr, 5)
    from collections.abc import Generator
    assert isinstance(gen, Generator)
    # Messages that name the type read as for the interpreter's generators.
    assert (type(gen).__name__, type(gen).__module__) == (type(ref).__name__, type(ref).__module__)
    for op in (lambda g: pickle.dumps(g), lambda g: g.no_such_attribute):
        assert _outcome(gen, "close", ()) == _outcome(ref, "close", ())
        outcomes = []
        for g in (gen, ref):
            try:
                op(g)
            except Exception as e:
                outcomes.append((type(e), str(e)))
        assert len(outcomes) == 2 and outcomes[0] == outcomes[1]


def test_generator_refuses_reentry():
    class Reentrant(Stub):
        def __getitem__(self, i):
            return _outcome(self.gen, "next", ())

    results = []
    for cls in (Native, Reference):
        s = Reentrant()
        s.gen = cls.__iter__(s)
        results.append((next(s.gen), s.gen.gi_running))
    assert results[0] == results[1]
    assert results[0][0][2] == "generator already executing"


# ---------------------------------------------------------------- exact client calls

class FakeClient:
    """A stand-in for the pymysql module: records every call, keeps rows in a dict."""

    class cursors:
        class Cursor:
            pass

    def __init__(self):
        self.log, self.rows, self.next_id = [], {}, 1

    def connect(self, *args, **kwargs):
        self.log.append(("connect", args, list(kwargs.items())))
        return FakeConnection(self)


class FakeConnection:
    def __init__(self, client):
        self.client = client

    def cursor(self, *args):
        self.client.log.append(("cursor", args))
        return FakeCursor(self.client)

    def close(self):
        self.client.log.append(("conn.close",))


class FakeCursor:
    def __init__(self, client):
        self.c, self.result, self.lastrowid, self.rowcount = client, [], None, -1

    def execute(self, sql, *params):
        c = self.c
        c.log.append(("execute", sql) + params)
        args = params[0] if params else ()
        self.result, self.rowcount = [], -1
        if sql.startswith("SELECT COUNT(*)"):
            self.result = [(len(c.rows),)]
        elif sql.startswith("INSERT"):
            c.rows[c.next_id], self.lastrowid = args[0], c.next_id
            c.next_id += 1
        elif sql.startswith("SELECT data") and "WHERE" in sql:
            self.result = [(c.rows[args[0]],)] if args[0] in c.rows else []
        elif sql.startswith("SELECT 1"):
            self.result = [(1,)] if args[0] in c.rows else []
        elif sql.startswith("SELECT data"):
            self.result = [(c.rows[k],) for k in sorted(c.rows)]
        elif sql.startswith("UPDATE"):
            self.rowcount = int(args[1] in c.rows and c.rows[args[1]] != args[0])
            if args[1] in c.rows:
                c.rows[args[1]] = args[0]
        elif sql.startswith("TRUNCATE"):
            c.rows.clear()
            c.next_id = 1

    def fetchone(self):
        self.c.log.append(("fetchone",))
        return self.result.pop(0) if self.result else None

    def fetchall(self):
        self.c.log.append(("fetchall",))
        rows, self.result = tuple(self.result), []
        return rows

    def close(self):
        self.c.log.append(("cursor.close",))


def _on_fake_client(monkeypatch, cls, module):
    """An array of `cls` made on a FakeClient put in `module`'s `pymysql`."""
    fake = FakeClient()
    monkeypatch.setattr(module, "pymysql", fake)
    return cls("h", 1, "u", "p", "d", "items"), fake


def _client_session(cls, fake, import_file):
    a = cls("db.example", 3307, "app", "s3cret", "appdb", "items", import_file, "Memory", 7)
    a.Add({"k": [1, 2]})
    got = [a[0], a[2], list(a)]
    a[1] = ("t", 1)
    a[1] = ("t", 1)  # unchanged row: probed, still there
    a.Clear()
    a.Add(None)
    fake.rows.clear()  # another writer removed every row
    with pytest.raises(IndexError, match=NOT_FOUND):
        a[0] = 5
    return a, got, a.ToList(), a.Close()


def test_exact_client_calls(monkeypatch, tmp_path):
    import_file = tmp_path / "import.pkl"
    import_file.write_bytes(pickle.dumps("first") + pickle.dumps(2.5))
    logs = []
    for cls, module in ((Native, Drasmund), (Reference, sys.modules[__name__])):
        fake = FakeClient()
        monkeypatch.setattr(module, "pymysql", fake)
        result = _client_session(cls, fake, str(import_file))
        logs.append((fake.log, result[1:], list(vars(result[0]))))
    assert logs[0] == logs[1]
    log = logs[0][0]
    connect = log[0]
    assert connect[1] == () and [k for k, _ in connect[2]] == [
        "host", "port", "user", "password", "database", "autocommit", "charset", "cursorclass"]
    assert dict(connect[2])["cursorclass"] is FakeClient.cursors.Cursor
    statements = [e for e in log if e[0] == "execute"]
    assert any("VARBINARY(65524)" in e[1] and "ENGINE=MEMORY" in e[1] for e in statements)
    # No value is ever part of a statement's text.
    assert not any("first" in e[1] or "s3cret" in e[1] for e in statements)


def _rebind_pickle(module_name):
    """Loaded from a record: rebinds the loading module's `pickle`."""
    sys.modules[module_name].pickle = types.SimpleNamespace(loads=lambda data: ("stand-in", data))
    return "first"


class _Rebinds:
    def __init__(self, module_name):
        self.module_name = module_name

    def __reduce__(self):
        return _rebind_pickle, (self.module_name,)


def test_to_list_looks_up_pickle_for_each_row(monkeypatch):
    real = pickle  # the reference's module is this one
    results = []
    for cls, module in ((Native, Drasmund), (Reference, sys.modules[__name__])):
        a, fake = _on_fake_client(monkeypatch, cls, module)
        monkeypatch.delattr(module, "pickle")
        empty = a.ToList()  # no row: no lookup
        monkeypatch.setattr(module, "pickle", real, raising=False)
        fake.rows.update({1: real.dumps(_Rebinds(module.__name__)), 2: b"second"})
        results.append((empty, a.ToList()))
    assert results[0] == results[1] == ([], ["first", ("stand-in", b"second")])


# ---------------------------------------------------------------- real server

@pytest.fixture
def make(mysql_db):
    made = []

    def build(*args, **kwargs):
        a = Native(*mysql_db.args, *args, **kwargs)
        made.append(a)
        return a

    yield build
    for a in made:
        try:
            a.Close()
        except pymysql.err.Error:
            pass


def _engine(db, table):
    return db.query("SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = %s AND TABLE_NAME = %s",
                    (db.name, table))[0][0]


def _column_type(db, table):
    return db.query("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = %s "
                    "AND TABLE_NAME = %s AND COLUMN_NAME = 'data'", (db.name, table))[0][0]


def test_empty_then_filled(make, mysql_db):
    a = make()
    assert (a.Count(), len(a), a.ToList(), list(a)) == (0, 0, [], [])
    with pytest.raises(IndexError, match=OUT_OF_RANGE):
        a[0]
    values = [[1, "x"], {"k": (1, 2)}, None, 3.5, "中文"]
    assert [a.Add(v) for v in values] == list(range(len(values)))
    assert (a.Count(), len(a), a._count) == (5, 5, 5)
    assert [a[i] for i in range(5)] == values == a.ToList() == list(a)
    assert a[0] is not a[0]
    assert 3.5 in a and "absent" not in a
    a[1] = ["replaced"]
    assert a[1] == ["replaced"] and a.Count() == 5
    assert repr(a) == f"<HyperDynamicArray table='dynamic_array_table' count=5>"
    for secret in (mysql_db.host, mysql_db.user, mysql_db.password, mysql_db.name):
        assert secret not in repr(a)
    assert list(vars(a)) == ["mysql_host", "mysql_port", "mysql_user", "mysql_password", "mysql_db",
                             "table_name", "_count", "table_type", "_conn", "_cursor"]
    assert _engine(mysql_db, "dynamic_array_table") == "InnoDB"
    assert _column_type(mysql_db, "dynamic_array_table") == "longblob"


@pytest.mark.parametrize("index, exc", [(-1, IndexError), (2, IndexError), (10**30, IndexError),
                                        ("0", TypeError), (slice(0, 1), TypeError)])
def test_index_checks(make, index, exc):
    a = make()
    a.Add("a"), a.Add("b")
    for op in (lambda: a[index], lambda: a.__setitem__(index, "z")):
        with pytest.raises(exc) as info:
            op()
        if exc is IndexError:
            assert str(info.value) == OUT_OF_RANGE
    assert a.ToList() == ["a", "b"]


@pytest.mark.parametrize("name", ["bad-name", "bad name", "x;DROP TABLE y", "", 5, None, "ümlaut", "a`b"])
def test_table_name_rule_in_constructor(name, mysql_db, monkeypatch, capsys):
    def no_connect(**kwargs):
        raise AssertionError("connected")

    monkeypatch.setattr(Drasmund.pymysql, "connect", no_connect)
    messages = []
    for cls in (Native, Reference):
        with pytest.raises(ValueError) as e:
            cls(*mysql_db.args, name, None, "memory")
        messages.append(str(e.value))
    assert messages[0] == messages[1] == f"{TABLE_NAME_RULE}: {name!r}"
    assert capsys.readouterr().out == ""


class Disguised(str):
    """A valid name that formats as something else."""

    def __format__(self, format_spec):
        return "other; DROP TABLE dynamic_array_table"


@pytest.mark.parametrize("bad_name", ["other; DROP TABLE dynamic_array_table", Disguised("other")])
@pytest.mark.parametrize("op", [
    lambda a: a.Add(1), lambda a: a[0], lambda a: a.__setitem__(0, 2), lambda a: a.ToList(),
    lambda a: a.Clear(), lambda a: a._create_table(),
])
def test_table_name_rule_at_each_statement(make, mysql_db, op, bad_name):
    a = make()
    a.Add("kept")
    a.table_name = bad_name
    with pytest.raises(ValueError) as e:
        op(a)
    # The text shown is the one the statement would have held.
    assert str(e.value) == f"{TABLE_NAME_RULE}: {'other; DROP TABLE dynamic_array_table'!r}"
    a.table_name = "second_table"  # a valid new name addresses that table
    a._create_table()
    assert a.ToList() == []
    assert mysql_db.query("SELECT COUNT(*) FROM dynamic_array_table")[0][0] == 1


@pytest.mark.parametrize("table_type", ["InnoDB", " memory", "standard ", "mem"])
def test_table_type_refused(make, table_type, capsys):
    with pytest.raises(ValueError, match="^table_type must be 'standard' or 'memory'$"):
        make("t", None, table_type, None)
    assert capsys.readouterr().out == ""


@dataclasses.dataclass
class Point:
    x: int = 0


@pytest.mark.parametrize("table_type, sample, warning", [
    ("MEMORY", 42, None),
    ("memory", True, None),
    ("Memory", 1.5, None),
    ("memory", "abc", None),
    ("memory", "a" * MEMORY_LIMIT, None),
    ("memory", "€" * (MEMORY_LIMIT // 3), None),
    ("memory", None, W_NO_SAMPLE),
    ("memory", [1], W_OBJECT),
    ("memory", {}, W_OBJECT),
    ("memory", Point(), W_OBJECT),
    ("memory", b"bytes", W_OBJECT),
    ("memory", "a" * (MEMORY_LIMIT + 1), W_LONG),
    ("memory", "€" * (MEMORY_LIMIT // 3 + 1), W_LONG),
    ("standard", [1], None),
    ("STANDARD", None, None),
])
def test_memory_fallback(make, mysql_db, capsys, table_type, sample, warning):
    a = make("t", None, table_type, sample)
    memory = table_type.lower() == "memory" and warning is None
    assert capsys.readouterr().out == ("" if warning is None else warning + "\n")
    assert a.table_type == ("memory" if memory else "standard")
    assert _engine(mysql_db, "t") == ("MEMORY" if memory else "InnoDB")
    assert _column_type(mysql_db, "t") == ("varbinary(65524)" if memory else "longblob")
    assert a.Add(1.5) == 0 and a[0] == 1.5


def test_standard_ignores_sample(make, capsys):
    class Explosive:
        def __eq__(self, other):
            raise AssertionError("inspected")
        __hash__ = None

        @property
        def __class__(self):
            raise AssertionError("inspected")

    make("t", None, "standard", Explosive())
    assert capsys.readouterr().out == ""


def _record_of_size(n):
    """A bytes value whose Object record is exactly n bytes long."""
    return next(b"x" * m for m in range(n, 0, -1) if len(pickle.dumps(b"x" * m)) == n)


def test_memory_record_limit(make, mysql_db):
    a = make("t", None, "memory", 1)
    fits, too_long = _record_of_size(MEMORY_LIMIT), _record_of_size(MEMORY_LIMIT + 1)
    assert a.Add(fits) == 0 and a[0] == fits
    for op in (lambda: a.Add(too_long), lambda: a.__setitem__(0, too_long)):
        with pytest.raises(ValueError, match=f"{MEMORY_LIMIT + 1} bytes.*{MEMORY_LIMIT}"):
            op()
    assert a.Count() == 1 and a.ToList() == [fits]
    # A standard table takes any size.
    b = make("big")
    assert b.Add(too_long) == 0 and b[0] == too_long


def test_existing_table_and_import_file(make, mysql_db, tmp_path):
    first = make("t")
    for v in range(5):
        first.Add(v)
    records = tmp_path / "records.pkl"
    records.write_bytes(b"".join(pickle.dumps(v) for v in ("a", ["b"], {"c": 3})))
    second = make("t", str(records))
    assert second.Count() == 8 and second.ToList() == [0, 1, 2, 3, 4, "a", ["b"], {"c": 3}]
    assert second[7] == {"c": 3}
    # Called on a built array, the import appends and counts.
    second._load_pickle_to_mysql(str(records))
    assert second.Count() == 11 and second[10] == {"c": 3}


@pytest.mark.parametrize("pickle_file", [None, "", "missing.pkl", "empty.pkl"])
def test_import_file_skipped(make, tmp_path, monkeypatch, capsys, pickle_file):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "empty.pkl").write_bytes(b"")
    a = make("t", pickle_file)
    assert a.Count() == 0 and capsys.readouterr().out == ""


_LONG = pickle.dumps("x" * 300)  # framed: a cut inside the frame is caught by pickle itself
_SHORT = pickle.dumps((1, 2), protocol=2)  # unframed: a cut after an opcode leaves pickle at an EOF


@pytest.mark.parametrize("tail, error", [
    (b"", None),                       # a clean end
    (_LONG, None),                     # a whole third record
    (_LONG[:1], "pickle"),             # the protocol opcode without its argument
    (_LONG[:2], "ours"),               # the protocol opcode and argument only
    (_LONG[:20], "pickle"),            # inside the frame
    (_SHORT[:4], "ours"),              # cut after an opcode of an unframed record
    (b"\x00garbage", "pickle"),        # not a record at all
])
def test_import_file_third_record(make, mysql_db, tmp_path, tail, error):
    """A record cut short stops the import with UnpicklingError; only the file's end ends it quietly."""
    records = tmp_path / "records.pkl"
    records.write_bytes(pickle.dumps(1) + pickle.dumps("two") + tail)
    with open(records, "rb") as f:  # which of the two reports the cut, on this interpreter
        f.seek(len(pickle.dumps(1) + pickle.dumps("two")))
        try:
            pickle.load(f)
            raised = None
        except EOFError:
            raised = "ours" if tail else None
        except pickle.UnpicklingError:
            raised = "pickle"
    assert raised == error
    if error is None:
        expected = [1, "two"] + ([pickle.loads(tail)] if tail else [])
        assert make("t", str(records)).ToList() == expected
        return
    with pytest.raises(pickle.UnpicklingError) as e:
        make("t", str(records))
    if error == "ours":
        assert type(e.value) is pickle.UnpicklingError and e.value.args == ("pickle data was truncated",)
        assert type(e.value.__context__) is EOFError and e.value.__cause__ is None
        assert not e.value.__suppress_context__
    assert [pickle.loads(r[0]) for r in mysql_db.query("SELECT data FROM t ORDER BY id")] == [1, "two"]


@pytest.mark.parametrize("content", [b"", pickle.dumps(1), pickle.dumps(1) + _LONG[:2], _LONG[:2], _SHORT[:4]])
def test_import_matches_python(monkeypatch, tmp_path, content):
    """The import's calls, results and exception chain against the plain-Python class."""
    path = tmp_path / "records.pkl"
    path.write_bytes(content)
    results = []
    for cls, module in ((Native, Drasmund), (Reference, sys.modules[__name__])):
        a, fake = _on_fake_client(monkeypatch, cls, module)
        try:
            a._load_pickle_to_mysql(str(path))
            raised = None
        except Exception as e:
            raised = (type(e), e.args, type(e.__context__), e.__cause__, e.__suppress_context__)
        results.append((raised, fake.log, sorted(fake.rows.items()), a.Count()))
    assert results[0] == results[1]


def test_import_passes_on_an_eof_error_from_add(monkeypatch, tmp_path):
    """Only the load is guarded: an EOFError raised while adding a record is an error like any other."""
    path = tmp_path / "records.pkl"
    path.write_bytes(pickle.dumps(1) + pickle.dumps(2) + pickle.dumps(3))
    for cls, module in ((Native, Drasmund), (Reference, sys.modules[__name__])):
        class Failing(cls):
            def Add(self, value):
                if value == 2:
                    raise EOFError("from Add")
                return super().Add(value)

        monkeypatch.setattr(module, "pymysql", FakeClient())
        a = Failing("h", 1, "u", "p", "d", "items")
        with pytest.raises(EOFError, match="^from Add$"):
            a._load_pickle_to_mysql(str(path))
        assert a.Count() == 1


@pytest.mark.parametrize("content", [pickle.dumps(1), pickle.dumps(1) + _LONG[:2]], ids=["end", "cut"])
def test_import_end_check_peeks_and_never_seeks(monkeypatch, tmp_path, content):
    """The end of the file is found by peeking before each record, outside any except block; the
    file is never asked where it is, so one that cannot seek imports as the plain class imports it."""
    real_open = builtins.open
    path = tmp_path / "records.pkl"
    path.write_bytes(content)
    results = []
    for cls, module in ((Native, Drasmund), (Reference, sys.modules[__name__])):
        seen = []

        class Unseekable(io.BufferedReader):
            def peek(self, *args):
                seen.append(("peek", args, type(sys.exc_info()[1])))
                return super().peek(*args)

            def seekable(self):
                return False

            def tell(self):
                seen.append(("tell",))
                raise io.UnsupportedOperation("File or stream is not seekable.")

            def seek(self, *args):
                seen.append(("seek",))
                raise io.UnsupportedOperation("File or stream is not seekable.")

        a, fake = _on_fake_client(monkeypatch, cls, module)
        monkeypatch.setattr(builtins, "open", lambda name, mode: Unseekable(io.FileIO(name, "r")))
        try:
            a._load_pickle_to_mysql(str(path))
            raised = None
        except Exception as e:  # noqa: BLE001 - the comparison is the point
            raised = (type(e), e.args, type(e.__context__))
        finally:
            monkeypatch.setattr(builtins, "open", real_open)
        results.append((seen, raised, sorted(fake.rows.items())))
    assert results[0] == results[1]
    seen = results[0][0]
    assert seen and all(s[0] == "peek" and s[2] is type(None) for s in seen)
    assert results[0][2] == [(1, pickle.dumps(1))]


@pytest.mark.parametrize("content", [pickle.dumps(1) + pickle.dumps("two"), pickle.dumps(1) + _LONG[:2]],
                         ids=["whole", "cut"])
def test_import_from_a_file_object_without_peek(monkeypatch, tmp_path, content):
    """A replaced open that gives an in-memory stream (no peek): the records are read as the bare
    loop reads them, an EOFError ends the import, and no AttributeError is raised."""
    path = tmp_path / "records.pkl"
    path.write_bytes(content)
    results = []
    for cls, module in ((Native, Drasmund), (Reference, sys.modules[__name__])):
        a, fake = _on_fake_client(monkeypatch, cls, module)
        monkeypatch.setattr(builtins, "open", lambda name, mode: io.BytesIO(content))
        try:
            a._load_pickle_to_mysql(str(path))
        finally:
            monkeypatch.undo()
        results.append(sorted(fake.rows.items()))
    assert results[0] == results[1]
    assert [pickle.loads(r[1]) for r in results[0]] == [pickle.loads(content[:len(pickle.dumps(1))])] + (
        ["two"] if content.endswith(pickle.dumps("two")) else [])


@pytest.fixture
def fifo(tmp_path):
    """feed(chunks): a new named pipe, and a writer thread that writes the chunks into it one by one,
    with a short pause after each so that they tend to arrive apart, then closes it."""
    writers = []

    def feed(chunks):
        path = str(tmp_path / f"records{len(writers)}.fifo")
        os.mkfifo(path)

        def write():
            fd = os.open(path, os.O_WRONLY)  # waits for a reader
            try:
                for chunk in chunks:
                    while chunk:
                        chunk = chunk[os.write(fd, chunk):]
                    time.sleep(0.002)
            except BrokenPipeError:  # the reader stopped early
                pass
            finally:
                os.close(fd)

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        writers.append((writer, path))
        return path

    yield feed
    for writer, path in writers:
        for _ in range(100):
            if not writer.is_alive():
                break
            # No reader came, or it stopped early: a reader opening and closing lets the writer finish.
            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
            writer.join(0.1)
        assert not writer.is_alive()


_BIG = pickle.dumps(bytes(200_000))  # longer than a pipe holds at once


@pytest.mark.parametrize("content, cut", [
    (b"", False),
    (pickle.dumps(1) + pickle.dumps("two") + _LONG, False),
    (pickle.dumps(1) + _BIG + pickle.dumps("two"), False),
    (pickle.dumps(1) + pickle.dumps("two") + _LONG[:2], True),  # the loader stops at an opcode
    (pickle.dumps(1) + _SHORT[:4], True),
    (pickle.dumps(1) + _LONG[:20], True),                       # the loader stops inside the frame
    (pickle.dumps(1) + _BIG[:100_000], True),
], ids=["empty", "whole", "big", "cut-opcode", "cut-unframed", "cut-frame", "cut-big"])
def test_import_from_a_named_pipe(make, mysql_db, tmp_path, fifo, content, cut):
    """A named pipe fed in pieces imports as a regular file holding the same bytes: the same rows,
    and a writer that stops inside a record gives the same error as a file cut there."""
    regular = tmp_path / "records.pkl"
    regular.write_bytes(content)
    pieces = [content[i:i + 5] for i in range(0, 40, 5)] + [content[40:]]
    outcomes = []
    for table, path in (("from_file", str(regular)), ("from_pipe", fifo(pieces))):
        try:
            make(table, path)
            raised = None
        except Exception as e:  # noqa: BLE001 - the comparison is the point
            raised = (type(e), e.args, type(e.__context__))
        rows = [pickle.loads(r[0]) for r in mysql_db.query(f"SELECT data FROM {table} ORDER BY id")]
        outcomes.append((raised, rows))
    assert outcomes[0] == outcomes[1]
    assert (outcomes[0][0] is not None) == cut
    if cut:
        assert outcomes[0][0][0] is pickle.UnpicklingError


@pytest.mark.parametrize("action", ["pass", "suppress", "raise"])
@pytest.mark.parametrize("tail", [
    b"\x00garbage",  # pickle.load itself fails
    _LONG[:2],       # the cut record: raised from the except block
], ids=["load", "cut"])
def test_failed_load_is_the_exception_being_handled_while_exit_runs(monkeypatch, tmp_path, action, tail):
    """A load failing inside the import's `with`: __exit__ sees it as sys.exc_info(), its true result
    suppresses it, and an exception it raises has the load's as __context__."""
    real_open = builtins.open
    path = tmp_path / "records.pkl"
    path.write_bytes(pickle.dumps(1) + tail)
    results = []
    for cls, module in ((Native, Drasmund), (Reference, sys.modules[__name__])):
        seen = []
        a, fake = _on_fake_client(monkeypatch, cls, module)
        monkeypatch.setattr(builtins, "open", lambda name, mode: ExitRecorder(real_open(name, mode), seen, action))
        try:
            a._load_pickle_to_mysql(str(path))
            raised = None
        except Exception as e:  # noqa: BLE001 - the comparison is the point
            raised = (type(e), e.args, type(e.__context__))
        finally:
            monkeypatch.setattr(builtins, "open", real_open)
        results.append((seen, raised, fake.log, sorted(fake.rows.items()), a.Count(), sys.exc_info()))
    assert results[0] == results[1]
    assert results[0][0] == [(pickle.UnpicklingError, True, True, pickle.UnpicklingError)]


def test_existing_memory_table_kept(make, mysql_db, capsys):
    make("t", None, "memory", 5).Add(5)
    a = make("t", None, "standard")
    assert a.table_type == "standard" and _engine(mysql_db, "t") == "MEMORY" and a.ToList() == [5]


def test_other_writers(make, mysql_db):
    a = make("t")
    for v in "abcd":
        a.Add(v)
    mysql_db.query("DELETE FROM t WHERE id >= 3")
    for i in (2, 3):
        with pytest.raises(IndexError, match=f"^{NOT_FOUND}$"):
            a[i]
        with pytest.raises(IndexError, match=f"^{NOT_FOUND}$"):
            a[i] = "lost"
    a[1] = "b"  # the same record again: no row changes, yet the row is there
    a[0] = "A"
    assert a.ToList() == ["A", "b"] and a.Count() == 4
    # Rows another writer adds are in the table, not in the count; an Add
    # after them returns the index that reads it back.
    mysql_db.query("INSERT INTO t (data) VALUES (%s)", (pickle.dumps("other"),))
    assert a.ToList() == ["A", "b", "other"] and a.Count() == 4
    index = a.Add("mine")
    assert a[index] == "mine" and a.Count() == index + 1 == 6


def test_clear_restarts_numbering(make, mysql_db):
    a = make("t")
    for v in range(3):
        a.Add(v)
    assert a.Clear() is None and (a.Count(), a.ToList()) == (0, [])
    assert a.Add("new") == 0 and a[0] == "new"


def test_iteration_is_lazy_and_fixed(make):
    a = make("t")
    gen = iter(a)
    a.Add("x")  # before the first next: counted
    assert next(gen) == "x"
    a.Add("y")  # after it: not yielded
    assert list(gen) == []
    gen = iter(a)
    next(gen)
    a.Clear()
    with pytest.raises(IndexError, match=OUT_OF_RANGE):
        next(gen)


def test_close(make):
    a = make("t")
    a.Add(1)
    assert a.Close() is None
    assert a.Count() == 1 and repr(a) == "<HyperDynamicArray table='t' count=1>"
    for op in (a.ToList, lambda: a[0], lambda: a.Add(2), a.Clear):
        with pytest.raises(pymysql.err.Error):
            op()
    assert a.Count() == 1


def test_login_refused(mysql_db):
    with pytest.raises(pymysql.err.OperationalError):
        Native(mysql_db.host, mysql_db.port, mysql_db.user, mysql_db.password + "x", mysql_db.name)
