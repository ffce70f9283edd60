"""Benchmark of Drasmund.HyperDynamicArray, the C++ class (an earlier build
and the current one) against the same class in plain Python (tests/
test_drasmund.py) compiled by Cython 3 and as it is, and against bare PyMySQL
running the same statements, all on the same server (a throwaway MariaDB
started here, or the one MYSQL_HOST names); see harness.py.

Operations over 1,000 elements: Add, __getitem__, iteration and ToList.
Prints ns per element, the fastest of many interleaved batches.

    scripts/bench [--before REV] drasmund
    PYTHONPATH=<lib folder> [BENCH_BEFORE=<lib folder>] python bench/bench_drasmund.py
"""
import importlib.util
import os
import pickle
import sys
import time

import harness

ROOT = harness.ROOT
N = 1000
REPEATS = int(os.environ.get("BENCH_REPEATS", "300"))
VALUES = [{"i": i, "name": f"element {i}", "tags": [i, i * 2]} for i in range(N)]


def _load_mysqlserver():
    found = importlib.util.spec_from_file_location("mysqlserver", os.path.join(ROOT, "tools", "mysqlserver.py"))
    mod = importlib.util.module_from_spec(found)
    sys.modules["mysqlserver"] = mod
    found.loader.exec_module(mod)
    return mod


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
    args = harness.options()
    rounds = args.rounds or REPEATS
    subjects = harness.load("Drasmund", harness.Reference(["HyperDynamicArray"], module="test_drasmund"), args)
    with _load_mysqlserver().server() as srv:
        name = f"bench_{os.getpid()}"
        srv.create_database(name)
        try:
            conn = (srv.host, srv.port, srv.user, srv.password, name)
            # All work on one table, so they meet the same storage.
            arrays = {subject: ns.HyperDynamicArray(*conn, "bench") for subject, ns in subjects.items()}
            bare = Bare(srv, name, "bench")
            admin = Bare(srv, name, "bench")
            # One connection for all: server threads of different
            # connections differ by a few per cent, which would swamp the
            # difference measured here.
            cursor = arrays["after"]._cursor
            for a in arrays.values():
                a._cursor = cursor
            bare.cur = cursor
            table = harness.Table("HyperDynamicArray", list(arrays) + ["bare"], width=13)
            table.header(f"a table of {N} elements; ns per element, fastest of {rounds} interleaved batches")
            for op_name, array_op, bare_op, per_call in OPS:
                if op_name == "__getitem__":
                    admin.cur.execute("TRUNCATE TABLE bench")
                    for v in VALUES:
                        arrays["after"].Add(v)
                    for a in arrays.values():
                        a._count = N
                    assert arrays["after"].ToList() == VALUES

                def timer(op, obj):
                    def once(rep):
                        t0 = time.perf_counter_ns()
                        op(obj, (rep * B) % N)
                        return (time.perf_counter_ns() - t0) / per_call
                    return once

                def before_round(rep, op_name=op_name):
                    # The table is emptied about every N rows; every 7th
                    # round (prime to the rotation of up to 5 subjects), so
                    # the batch that meets a fresh table is not always the
                    # same subject's.  A connection of its own empties it:
                    # the connection that truncates is slowed for a while
                    # after, so none of the measured ones may do it.
                    if op_name == "Add" and rep % 7 == 0:
                        admin.cur.execute("TRUNCATE TABLE bench")

                timers = {subject: timer(array_op, a) for subject, a in arrays.items()}
                timers["bare"] = timer(bare_op, bare)
                table.row(op_name, harness.interleave(timers, rounds, before_round))
            table.footer()
            for subject, a in arrays.items():
                if subject != "after":
                    a._conn.close()
            arrays["after"].Close()
            for c in (bare.conn, admin.conn):
                c.close()
        finally:
            srv.drop_database(name)


if __name__ == "__main__":
    main()
