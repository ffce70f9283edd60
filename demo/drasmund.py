"""Drasmund at work: a dynamic array kept in the rows of a MySQL table.

Uses the server named by MYSQL_HOST (and MYSQL_PORT, MYSQL_USER,
MYSQL_PASSWORD, MYSQL_DB), or starts a throwaway MariaDB for the run."""
import importlib.util
import os
import pickle
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _mysqlserver():
    if "mysqlserver" in sys.modules:
        return sys.modules["mysqlserver"]
    found = importlib.util.spec_from_file_location("mysqlserver", os.path.join(ROOT, "tools", "mysqlserver.py"))
    mod = importlib.util.module_from_spec(found)
    sys.modules["mysqlserver"] = mod
    found.loader.exec_module(mod)
    return mod


def main():
    from Drasmund import HyperDynamicArray

    with _mysqlserver().server() as srv:
        db = "drasmund_demo"
        srv.create_database(db)
        try:
            conn = (srv.host, srv.port, srv.user, srv.password, db)
            fruits: HyperDynamicArray[str] = HyperDynamicArray(*conn, "fruits")
            for name in ("apple", "pear", "plum"):
                print(f"Add({name!r}) ->", fruits.Add(name))
            fruits[1] = "quince"
            print("fruits[1] =", repr(fruits[1]), "| len:", len(fruits), "| Count():", fruits.Count())
            print("iterated:", list(fruits))
            print(repr(fruits))
            fruits.Close()

            # A later array on the same table continues after the rows there,
            # here also appending an Import file of pickled records.
            with tempfile.NamedTemporaryFile(suffix=".pkl", delete=False) as fh:
                fh.write(pickle.dumps({"name": "fig"}) + pickle.dumps(("date", 3)))
            try:
                again = HyperDynamicArray(*conn, "fruits", fh.name)
            finally:
                os.unlink(fh.name)
            print("reopened with an Import file:", again.ToList())
            again.Clear()
            print("after Clear, Add('kiwi') ->", again.Add("kiwi"), "|", again)
            again.Close()

            # MEMORY tables take plain numbers and strings; anything else falls back.
            scores = HyperDynamicArray(*conn, "scores", None, "MEMORY", 0)
            print("table_type with an int sample:", scores.table_type)
            scores.Close()
            objects = HyperDynamicArray(*conn, "objects", None, "memory", [1, 2])
            print("table_type with a list sample:", objects.table_type)
            objects.Close()
        finally:
            srv.drop_database(db)


if __name__ == "__main__":
    main()
