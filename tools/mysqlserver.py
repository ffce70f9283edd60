"""A MySQL-protocol server for tests, demos and benchmarks.

When MYSQL_HOST is set, the server it names is used as it is (MYSQL_PORT,
MYSQL_USER, MYSQL_PASSWORD and MYSQL_DB give the rest).  Otherwise a
throwaway MariaDB server is started on a private temporary data directory
and a free loopback TCP port, with a user and a password made up for this
run; it is stopped and its directory removed afterwards.

    with mysqlserver.server() as srv:
        conn = pymysql.connect(**srv.connect_args())
"""
from __future__ import annotations

import contextlib
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from typing import Iterator, Optional

import pymysql

_SEARCH = ("/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin")
_PREFIX = "mysqlserver-"
# Settings meant for the interpreter under test (a sanitizer runtime
# preloaded, its options, the allocator switch) that the server must not get.
_NOT_INHERITED = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")
# Shared by the bootstrap and the server: a small redo log keeps the
# throwaway data directory small.
_INNODB = ("--innodb-log-file-size=16M", "--innodb-buffer-pool-size=64M")


@dataclass
class Server:
    host: str
    port: int
    user: str
    password: str
    database: str
    _proc: Optional[subprocess.Popen] = None
    _datadir: Optional[str] = None

    def connect_args(self, database: Optional[str] = None) -> dict:
        return dict(host=self.host, port=self.port, user=self.user, password=self.password,
                    database=self.database if database is None else database)

    def connect(self, database: Optional[str] = None, **extra):
        return pymysql.connect(**self.connect_args(database), autocommit=True, **extra)

    def create_database(self, name: str) -> None:
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
                cur.execute(f"CREATE DATABASE `{name}`")
        finally:
            conn.close()

    def drop_database(self, name: str) -> None:
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
        finally:
            conn.close()

    def stop(self) -> None:
        proc, self._proc = self._proc, None
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        datadir, self._datadir = self._datadir, None
        if datadir:
            shutil.rmtree(datadir, ignore_errors=True)


def _find(*names: str) -> str:
    for name in names:
        found = shutil.which(name)
        if found:
            return found
        for folder in _SEARCH:
            path = os.path.join(folder, name)
            if os.access(path, os.X_OK):
                return path
    raise FileNotFoundError(names[0])


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _server_env() -> dict:
    return {k: v for k, v in os.environ.items() if k not in _NOT_INHERITED}


def _die_with_parent():
    """A function for the server's process to run before exec, so that it
    stops when the test process dies without stopping it (killed, or aborted
    by a sanitizer); None where that is not available.  Everything is looked
    up here, in the parent: the child of a threaded process must not import."""
    try:
        import ctypes
        import signal
        prctl = ctypes.CDLL(None, use_errno=True).prctl
        prctl.argtypes, prctl.restype = [ctypes.c_int, ctypes.c_ulong], ctypes.c_int
        sig = int(signal.SIGTERM)
    except (ImportError, OSError, AttributeError):
        return None

    def set_death_signal():
        prctl(1, sig)  # PR_SET_PDEATHSIG

    return set_death_signal


def _remove_orphans() -> None:
    """Removes the data directories of earlier runs whose owner has died."""
    base = tempfile.gettempdir()
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        owner = os.path.join(base, name, "owner.pid")
        if not name.startswith(_PREFIX):
            continue
        try:
            with open(owner) as fh:
                pid = int(fh.read())
            os.kill(pid, 0)
        except ProcessLookupError:
            shutil.rmtree(os.path.join(base, name), ignore_errors=True)
        except (OSError, ValueError):
            pass  # no owner recorded, or not ours to judge


def _log_tail(root: str) -> str:
    try:
        with open(os.path.join(root, "server.log"), "rb") as fh:
            return fh.read()[-2000:].decode(errors="replace")
    except OSError:
        return ""


def from_environment() -> Optional[Server]:
    """The server named by MYSQL_HOST and its companions, or None."""
    host = os.environ.get("MYSQL_HOST")
    if not host:
        return None
    return Server(host=host, port=int(os.environ.get("MYSQL_PORT", "3306")),
                  user=os.environ.get("MYSQL_USER", "root"),
                  password=os.environ.get("MYSQL_PASSWORD", ""),
                  database=os.environ.get("MYSQL_DB", "test"))


def start(timeout: float = 60.0, attempts: int = 5) -> Server:
    """Starts a throwaway MariaDB server and returns it, accepting connections."""
    mariadbd = _find("mariadbd", "mysqld")
    install_db = _find("mariadb-install-db", "mysql_install_db")
    _remove_orphans()
    root = tempfile.mkdtemp(prefix=_PREFIX)
    with open(os.path.join(root, "owner.pid"), "w") as fh:
        fh.write(str(os.getpid()))
    datadir = os.path.join(root, "data")
    sock = os.path.join(root, "mysql.sock")
    user = "tester"
    password = secrets.token_urlsafe(16)
    database = "test"
    # The server refuses to run as root unless told to; as anyone else the
    # option would only make the bootstrap try to hand the files to root.
    as_root = ["--user=root"] if os.geteuid() == 0 else []
    env = _server_env()
    srv = Server("127.0.0.1", 0, user, password, database, None, root)
    try:
        boot = subprocess.run([install_db, "--no-defaults", f"--datadir={datadir}", *as_root,
                               "--auth-root-authentication-method=normal", "--skip-test-db", *_INNODB],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        if boot.returncode:
            raise RuntimeError(f"database bootstrap failed ({boot.returncode}):\n"
                               + boot.stderr[-2000:].decode(errors="replace"))
        init = os.path.join(root, "init.sql")
        with open(init, "w") as fh:
            # Runs at every start of this server; the password is made for this run only.
            fh.write(f"CREATE USER IF NOT EXISTS '{user}'@'%' IDENTIFIED BY '{password}';\n"
                     f"GRANT ALL PRIVILEGES ON *.* TO '{user}'@'%';\n"
                     f"CREATE DATABASE IF NOT EXISTS `{database}`;\n")
        os.chmod(init, 0o600)
        for attempt in range(attempts):
            # The port is free when chosen; another process may take it before
            # the server binds it, which ends the server: then try another.
            srv.port = _free_port()
            if _launch(srv, mariadbd, as_root, datadir, sock, init, env, timeout):
                return srv
        raise RuntimeError(f"database server found no free port in {attempts} attempts:\n"
                           + _log_tail(root))
    except BaseException:
        srv.stop()
        raise


def _launch(srv: Server, mariadbd: str, as_root: list, datadir: str, sock: str, init: str,
            env: dict, timeout: float) -> bool:
    """Runs the server on srv.port until it accepts connections (True), or
    until it ends because that port was taken (False)."""
    root = srv._datadir
    with open(os.path.join(root, "server.log"), "wb") as log:
        srv._proc = subprocess.Popen(
            [mariadbd, "--no-defaults", f"--datadir={datadir}", *as_root,
             "--bind-address=127.0.0.1", f"--port={srv.port}", f"--socket={sock}",
             f"--pid-file={os.path.join(root, 'mysqld.pid')}", f"--init-file={init}",
             "--skip-name-resolve", "--skip-log-bin", *_INNODB,
             "--innodb-flush-log-at-trx-commit=2", "--max-heap-table-size=64M",
            ],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
            preexec_fn=_die_with_parent())
    deadline = time.monotonic() + timeout
    while True:
        if srv._proc.poll() is not None:
            srv._proc = None
            tail = _log_tail(root)
            if "Address already in use" in tail or "Bind on TCP/IP port" in tail:
                return False
            raise RuntimeError(f"database server exited early:\n{tail}")
        try:
            # Bounded waits: whatever else listens on the port may never answer.
            srv.connect(connect_timeout=2, read_timeout=2, write_timeout=2).close()
            return True
        except pymysql.err.OperationalError as e:
            if time.monotonic() > deadline:
                raise RuntimeError(f"database server not ready after {timeout:g} s ({e}):\n"
                                   + _log_tail(root)) from e
            time.sleep(0.1)


@contextlib.contextmanager
def server() -> Iterator[Server]:
    """The environment's server if one is named, else a throwaway one."""
    named = from_environment()
    if named is not None:
        yield named
        return
    srv = start()
    try:
        yield srv
    finally:
        srv.stop()


if __name__ == "__main__":
    with server() as s:
        c = s.connect()
        with c.cursor() as cur:
            cur.execute("SELECT VERSION()")
            print(cur.fetchone()[0], "on port", s.port)
        c.close()
