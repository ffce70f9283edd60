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


def from_environment() -> Optional[Server]:
    """The server named by MYSQL_HOST and its companions, or None."""
    host = os.environ.get("MYSQL_HOST")
    if not host:
        return None
    return Server(host=host, port=int(os.environ.get("MYSQL_PORT", "3306")),
                  user=os.environ.get("MYSQL_USER", "root"),
                  password=os.environ.get("MYSQL_PASSWORD", ""),
                  database=os.environ.get("MYSQL_DB", "test"))


def start(timeout: float = 60.0) -> Server:
    """Starts a throwaway MariaDB server and returns it, accepting connections."""
    mariadbd = _find("mariadbd", "mysqld")
    install_db = _find("mariadb-install-db", "mysql_install_db")
    root = tempfile.mkdtemp(prefix="mysqlserver-")
    datadir = os.path.join(root, "data")
    sock = os.path.join(root, "mysql.sock")
    user = "tester"
    password = secrets.token_urlsafe(16)
    database = "test"
    srv = Server("127.0.0.1", _free_port(), user, password, database, None, root)
    try:
        subprocess.run([install_db, "--no-defaults", f"--datadir={datadir}", "--user=root",
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        init = os.path.join(root, "init.sql")
        with open(init, "w") as fh:
            # Runs at every start of this server; the password is made for this run only.
            fh.write(f"CREATE USER IF NOT EXISTS '{user}'@'%' IDENTIFIED BY '{password}';\n"
                     f"GRANT ALL PRIVILEGES ON *.* TO '{user}'@'%';\n"
                     f"CREATE DATABASE IF NOT EXISTS `{database}`;\n")
        os.chmod(init, 0o600)
        log = open(os.path.join(root, "server.log"), "wb")
        srv._proc = subprocess.Popen(
            [mariadbd, "--no-defaults", f"--datadir={datadir}", "--user=root",
             "--bind-address=127.0.0.1", f"--port={srv.port}", f"--socket={sock}",
             f"--pid-file={os.path.join(root, 'mysqld.pid')}", f"--init-file={init}",
             "--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=64M",
             "--innodb-flush-log-at-trx-commit=2", "--max-heap-table-size=64M",
            ],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + timeout
        while True:
            if srv._proc.poll() is not None:
                with open(os.path.join(root, "server.log"), "rb") as fh:
                    tail = fh.read()[-2000:].decode(errors="replace")
                raise RuntimeError(f"database server exited early:\n{tail}")
            try:
                srv.connect().close()
                return srv
            except pymysql.err.OperationalError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
    except BaseException:
        srv.stop()
        raise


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
