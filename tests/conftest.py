"""Shared fixtures: a MySQL-protocol server for the whole session (a
throwaway MariaDB unless MYSQL_HOST names one) and a fresh database per test.
The server starts only when a test asks for it."""
import importlib.util
import os
import sys
import uuid

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _mysqlserver():
    if "mysqlserver" in sys.modules:
        return sys.modules["mysqlserver"]
    found = importlib.util.spec_from_file_location(
        "mysqlserver", os.path.join(_ROOT, "tools", "mysqlserver.py"))
    mod = importlib.util.module_from_spec(found)
    sys.modules["mysqlserver"] = mod
    found.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="session")
def mysql_server():
    with _mysqlserver().server() as srv:
        yield srv


class Database:
    """One database of its own on the session's server."""

    def __init__(self, server, name):
        self.server = server
        self.host, self.port = server.host, server.port
        self.user, self.password = server.user, server.password
        self.name = name

    @property
    def args(self):
        """The first five arguments of an array's constructor."""
        return (self.host, self.port, self.user, self.password, self.name)

    def connect(self):
        """A second, independent autocommit connection."""
        return self.server.connect(self.name)

    def query(self, sql, params=None):
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute(sql, params)
                return cur.fetchall()
        finally:
            conn.close()


@pytest.fixture
def mysql_db(mysql_server):
    name = "t_" + uuid.uuid4().hex[:16]
    mysql_server.create_database(name)
    try:
        yield Database(mysql_server, name)
    finally:
        mysql_server.drop_database(name)
