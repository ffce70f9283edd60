"""Benchmark of Drasmund.HyperDynamicArray against the same class written in
plain Python and against bare PyMySQL running the same statements on the
same server (a throwaway MariaDB started here, or the one MYSQL_HOST names).

Operations over 1,000 elements: Add, __getitem__, iteration and ToList.
Prints ns per element (the fastest of many interleaved batches) and the throughput of the C++
class relative to each of the other two (>1 means faster).

    PYTHONPATH=<build lib> .venv/bin/python bench/bench_drasmund.py
"""
import importlib.util
import os
import pickle
import sys
import time
from typing import Generic, Optional, TypeVar

import pymysql

import Drasmund

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N = 1000
REPEATS = int(os.environ.get("BENCH_REPEATS", "300"))
VALUES = [{"i": i, "name": f"element {i}", "tags": [i, i * 2]} for i in range(N)]

T = TypeVar("T")


def _load_mysqlserver():
    found = importlib.util.spec_from_file_location("mysqlserver", os.path.join(ROOT, "tools", "mysqlserver.py"))
    mod = importlib.util.module_from_spec(found)
    sys.modules["mysqlserver"] = mod
    found.loader.exec_module(mod)
    return mod


class PyHyperDynamicArray(Generic[T]):
    """The same class in plain Python (standard tables only; what the benchmark runs)."""

    def __init__(self, mysql_host: str, mysql_port: int, mysql_user: str, mysql_password: str,
                 mysql_db: str, table_name: str = "dynamic_array_table",
                 pickle_file: Optional[str] = None, table_type: str = "standard",
                 sample_element: Optional[T] = None):
        self.table_name = table_name
        self._count = 0
        self.table_type = table_type.lower()
        self._conn = pymysql.connect(host=mysql_host, port=mysql_port, user=mysql_user,
                                     password=mysql_password, database=mysql_db, autocommit=True,
                                     charset="utf8mb4", cursorclass=pymysql.cursors.Cursor)
        self._cursor = self._conn.cursor()
        self._cursor.execute(f"""
        CREATE TABLE IF NOT EXISTS {self.table_name} (
            id BIGINT PRIMARY KEY AUTO_INCREMENT,
            data LONGBLOB
        ) ENGINE=InnoDB;
        """)
        self._cursor.execute(f"SELECT COUNT(*) FROM {self.table_name}")
        self._count = self._cursor.fetchone()[0]

    def Add(self, value: T) -> int:
        self._cursor.execute(f"INSERT INTO {self.table_name} (data) VALUES (%s)", (pickle.dumps(value),))
        rowid = self._cursor.lastrowid
        self._count = max(self._count + 1, rowid)
        return rowid - 1

    def __getitem__(self, index: int) -> T:
        if index < 0 or index >= self._count:
            raise IndexError("HyperDynamicArray index out of range")
        self._cursor.execute(f"SELECT data FROM {self.table_name} WHERE id = %s", (index + 1,))
        row = self._cursor.fetchone()
        if not row:
            raise IndexError("HyperDynamicArray index not found")
        return pickle.loads(row[0])

    def __iter__(self):
        for i in range(self._count):
            yield self[i]

    def ToList(self) -> list:
        self._cursor.execute(f"SELECT data FROM {self.table_name} ORDER BY id")
        return [pickle.loads(row[0]) for row in self._cursor.fetchall()]

    def Clear(self):
        self._cursor.execute(f"TRUNCATE TABLE {self.table_name}")
        self._count = 0

    def Close(self):
        self._cursor.close()
        self._conn.close()


class Bare:
    """The statements alone, on a cursor of its own connection."""

    def __init__(self, srv, database, table):
        self.conn = srv.connect(database, charset="utf8mb4")
        self.cur = self.conn.cursor()
        self.table = table
        self.cur.execute(f"CREATE TABLE IF NOT EXISTS {table} (id BIGINT PRIMARY KEY AUTO_INCREMENT, "
                         f"data LONGBLOB) ENGINE=InnoDB")

    def Clear(self):
        self.cur.execute(f"TRUNCATE TABLE {self.table}")

    def Close(self):
        self.cur.close()
        self.conn.close()


# Round trips to the server dominate and vary from one moment to the next,
# so each operation is timed in small batches of B elements, the three
# subjects interleaved in a rotating order, and the fastest batch counts.
B = 50


def add_batch(a, k):
    add = a.Add
    for v in VALUES[k:k + B]:
        add(v)


def get_batch(a, k):
    for i in range(k, k + B):
        a[i]


def iter_batch(a, k):
    it = iter(a)
    for _ in range(B):
        next(it)


def tolist(a, k):
    a.ToList()


def bare_add(b, k):
    cur, sql, dumps = b.cur, f"INSERT INTO {b.table} (data) VALUES (%s)", pickle.dumps
    for v in VALUES[k:k + B]:
        cur.execute(sql, (dumps(v),))


def bare_get(b, k):
    cur, sql, loads = b.cur, f"SELECT data FROM {b.table} WHERE id = %s", pickle.loads
    for i in range(k, k + B):
        cur.execute(sql, (i + 1,))
        loads(cur.fetchone()[0])


def bare_tolist(b, k):
    cur = b.cur
    cur.execute(f"SELECT data FROM {b.table} ORDER BY id")
    [pickle.loads(row[0]) for row in cur.fetchall()]


# name, array op, bare op, elements per timed call
OPS = [
    ("Add", add_batch, bare_add, B),
    ("__getitem__", get_batch, bare_get, B),
    ("iteration", iter_batch, bare_get, B),
    ("ToList", tolist, bare_tolist, N),
]


def main():
    with _load_mysqlserver().server() as srv:
        name = f"bench_{os.getpid()}"
        srv.create_database(name)
        try:
            args = (srv.host, srv.port, srv.user, srv.password, name)
            # All three work on one table, so they meet the same storage.
            cpp = Drasmund.HyperDynamicArray(*args, "bench")
            py = PyHyperDynamicArray(*args, "bench")
            bare = Bare(srv, name, "bench")
            admin = Bare(srv, name, "bench")
            # One connection for all three: server threads of different
            # connections differ by a few per cent, which would swamp the
            # difference measured here.
            py._cursor = bare.cur = cpp._cursor
            subjects = [("C++", cpp), ("Python", py), ("bare", bare)]
            best = {}
            for op_name, array_op, bare_op, per_call in OPS:
                fns = [array_op, array_op, bare_op]
                if op_name == "__getitem__":
                    admin.cur.execute("TRUNCATE TABLE bench")
                    for v in VALUES:
                        cpp.Add(v)
                    cpp._count = py._count = N
                    assert cpp.ToList() == VALUES
                for rep in range(REPEATS):
                    k = (rep * B) % N
                    # The table is emptied about every N rows; every 7th round
                    # (prime to the 3-way rotation), so the batch that meets a
                    # fresh table is not always the same subject's.
                    # A connection of its own empties it: the connection that
                    # truncates is slowed for a while after, so none of the
                    # measured ones may do it.
                    if op_name == "Add" and rep % 7 == 0:
                        admin.cur.execute("TRUNCATE TABLE bench")
                    for j in range(3):
                        label, obj = subjects[(rep + j) % 3]
                        fn = fns[(rep + j) % 3]
                        t0 = time.perf_counter_ns()
                        fn(obj, k)
                        t = (time.perf_counter_ns() - t0) / per_call
                        best[(op_name, label)] = min(best.get((op_name, label), t), t)
            print(f"HyperDynamicArray over a table of {N} elements; ns per element, "
                  f"fastest of {REPEATS} interleaved batches")
            print(f"{'operation':<13}{'C++':>10}{'Python':>10}{'bare':>10}"
                  f"{'vs Python':>11}{'vs bare':>9}")
            for op_name, *_ in OPS:
                c, p, b = (best[(op_name, s)] for s in ("C++", "Python", "bare"))
                print(f"{op_name:<13}{c:>10.0f}{p:>10.0f}{b:>10.0f}{p / c:>11.3f}{b / c:>9.3f}")
            print("vs Python / vs bare: throughput of the C++ class relative to the other (>1: faster)")
            cpp.Close()
            for conn in (py._conn, bare.conn, admin.conn):
                conn.close()
        finally:
            srv.drop_database(name)


if __name__ == "__main__":
    main()
