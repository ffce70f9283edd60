// HyperDynamicArray: a dynamic array whose elements live in the rows of one
// MySQL table, one pickled Object record per row.
//
// Invariants the class relies on (it never reads ids back):
//  * element i is the row whose id is i + 1; rows are added in index order
//    by Add and numbered by the server's AUTO_INCREMENT;
//  * `_count` is the element count as far as this instance knows: read from
//    the server once at construction, then kept by Add and Clear;
//  * every statement runs on the one cursor `_cursor` of the autocommit
//    connection `_conn`, and the table name it holds is read from
//    `table_name` and checked for that very statement, so no outside text
//    ever changes what a statement does; every value is a parameter.
// All instance state lives in the instance's __dict__ and is read by name at
// each use; `pickle`, `pymysql` and `is_dataclass` are looked up in the
// module at each call.
#include "drasmund.hpp"

namespace drasmund {
namespace {

using core::Function;
using core::Ref;
using core::Require;
using core::RequireRef;

const char kOutOfRange[] = "HyperDynamicArray index out of range";
const char kNotFound[] = "HyperDynamicArray index not found";

inline Ref Attr(Function* f, PyObject* self, int slot) { return core::GetAttr(self, f->state[slot]); }
inline void SetAttr(Function* f, PyObject* self, int slot, PyObject* v) {
    core::SetAttr(self, f->state[slot], v);
}
inline Ref Global(Function* f, int slot) { return core::Global(f, f->state[slot]); }

// Table names are plain identifiers: a non-empty str of ASCII letters,
// digits and underscores.  Anything else could change what a statement does.
void CheckTableName(PyObject* name) {
    bool ok = PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_IS_ASCII(name);
    if (ok) {
        const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name));
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(name); i < n && ok; i++) {
            char c = s[i];
            ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        }
    }
    // The name is shown as repr() gives it, which may run its code.
    if (!ok) {
        PyErr_Format(PyExc_ValueError,
                     "table_name must be a non-empty str made only of ASCII letters, digits and underscores: %R",
                     name);
        throw core::PyErrSet{};
    }
}

// head + table_name + tail (module-state texts; tail kEmpty for none), with
// the name read now and checked first.
Ref Statement(Function* f, PyObject* self, int head, int tail) {
    Ref name = Attr(f, self, kTableName);
    CheckTableName(name.get());
    Ref text = RequireRef(PyObject_Format(name.get(), f->state[kEmpty]));
    // The text pasted is what format() gave, which a str subclass may
    // choose: it must be a plain identifier too.
    if (text.get() != name.get()) CheckTableName(text.get());
    Ref ht = RequireRef(PyUnicode_Concat(f->state[head], text.get()));
    if (tail == kEmpty) return ht;
    return RequireRef(PyUnicode_Concat(ht.get(), f->state[tail]));
}

// self._cursor.execute(sql) or self._cursor.execute(sql, params); returns the cursor.
Ref Execute(Function* f, PyObject* self, PyObject* sql, PyObject* params = nullptr) {
    Ref cursor = Attr(f, self, kCursorAttr);
    if (params)
        core::CallMethod(cursor.get(), f->state[kExecute], sql, params);
    else
        core::CallMethod(cursor.get(), f->state[kExecute], sql);
    return cursor;
}

Ref FetchOne(Function* f, PyObject* self) {
    return core::CallMethod(Attr(f, self, kCursorAttr).get(), f->state[kFetchone]);
}

// An int attribute of the cursor (lastrowid, rowcount), or nothing when the
// cursor has none or gives something else.
Ref CursorInt(Function* f, PyObject* cursor, int slot) {
    PyObject* v = nullptr;
    if (_PyObject_LookupAttr(cursor, f->state[slot], &v) < 0) throw core::PyErrSet{};
    Ref r = Ref::steal(v);
    if (!r || !PyLong_Check(r.get()) || PyBool_Check(r.get())) return Ref();
    return r;
}

// pickle.dumps(value): the element's Object record.
Ref Dumps(Function* f, PyObject* value) {
    return core::CallMethod(Global(f, kPickle).get(), f->state[kDumps], value);
}

// A MEMORY table's data column holds at most kMemoryDataLimit bytes: refuse
// a longer record before any statement is sent, instead of leaving it to the
// server (which may truncate or refuse it depending on its SQL mode).
void CheckRecordSize(Function* f, PyObject* self, PyObject* record) {
    Ref type = Attr(f, self, kTableType);
    if (!core::Compare(type.get(), f->state[kMemory], Py_EQ)) return;
    Py_ssize_t n = core::RequireSize(PyObject_Size(record));
    if (n > kMemoryDataLimit) {
        PyErr_Format(PyExc_ValueError,
                     "Object record of %zd bytes exceeds the MEMORY table limit of %zd bytes", n,
                     kMemoryDataLimit);
        throw core::PyErrSet{};
    }
}

// Only 0 .. _count - 1 are valid; `index` is the left operand of both
// comparisons, so what does not compare with an int raises their TypeError.
void CheckIndex(Function* f, PyObject* self, PyObject* index) {
    Ref zero = core::Long(0);
    if (core::Compare(index, zero.get(), Py_LT)) core::Raise(PyExc_IndexError, kOutOfRange);
    Ref count = Attr(f, self, kCount);
    if (core::Compare(index, count.get(), Py_GE)) core::Raise(PyExc_IndexError, kOutOfRange);
}

Ref RowId(PyObject* index) {
    Ref one = core::Long(1);
    return RequireRef(PyNumber_Add(index, one.get()));
}

// row[0]: a tuple's first item directly, anything else through subscription.
Ref First(PyObject* row) {
    if (PyTuple_CheckExact(row) && PyTuple_GET_SIZE(row) > 0) return Ref::borrow(PyTuple_GET_ITEM(row, 0));
    Ref zero = core::Long(0);
    return RequireRef(PyObject_GetItem(row, zero.get()));
}

PyObject* Loads(Function* f, PyObject* pickle, PyObject* row) {
    Ref data = First(row);
    return core::CallMethod(pickle, f->state[kLoads], data.get()).release();
}

// ---- construction ---------------------------------------------------------

// The MEMORY fallback: the warning to print, or nullptr when MEMORY stays.
PyObject* FallbackWarning(Function* f, PyObject* sample) {
    if (sample == Py_None) return f->state[kWarnNoSample];
    Ref is_dc = core::Call(Global(f, kIsDataclass).get(), sample);
    if (core::Truth(is_dc.get()) || !Require(PyObject_IsInstance(sample, f->state[kScalarTypes])))
        return f->state[kWarnObject];
    if (Require(PyObject_IsInstance(sample, reinterpret_cast<PyObject*>(&PyUnicode_Type)))) {
        Ref encoded = core::CallMethod(sample, f->state[kEncode], f->state[kUtf8]);
        if (core::RequireSize(PyObject_Size(encoded.get())) > kMemoryDataLimit) return f->state[kWarnLong];
    }
    return nullptr;
}

// __init__(self, mysql_host, mysql_port, mysql_user, mysql_password,
//          mysql_db, table_name, pickle_file, table_type, sample_element)
PyObject* Init(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    PyObject *host = a[1], *port = a[2], *user = a[3], *password = a[4], *db = a[5];
    PyObject *table_name = a[6], *pickle_file = a[7], *table_type = a[8], *sample = a[9];

    CheckTableName(table_name);
    SetAttr(f, self, kMysqlHost, host);
    SetAttr(f, self, kMysqlPort, port);
    SetAttr(f, self, kMysqlUser, user);
    SetAttr(f, self, kMysqlPassword, password);
    SetAttr(f, self, kMysqlDb, db);
    SetAttr(f, self, kTableName, table_name);
    SetAttr(f, self, kCount, core::Long(0).get());

    SetAttr(f, self, kTableType, core::CallMethod(table_type, f->state[kLower]).get());
    {
        Ref type = Attr(f, self, kTableType);
        if (!core::Compare(type.get(), f->state[kStandard], Py_EQ) &&
            !core::Compare(type.get(), f->state[kMemory], Py_EQ))
            core::Raise(PyExc_ValueError, "table_type must be 'standard' or 'memory'");
    }
    if (core::Compare(Attr(f, self, kTableType).get(), f->state[kMemory], Py_EQ)) {
        if (PyObject* warning = FallbackWarning(f, sample)) {
            core::Call(core::Builtin(f, f->state[kPrint]).get(), warning);
            SetAttr(f, self, kTableType, f->state[kStandard]);
        }
    }

    {
        Ref connect = core::GetAttr(Global(f, kPymysql).get(), f->state[kConnect]);
        Ref cursors = core::GetAttr(Global(f, kPymysql).get(), f->state[kCursors]);
        Ref cursor_class = core::GetAttr(cursors.get(), f->state[kCursorClass]);
        PyObject* args[] = {host, port, user, password, db, Py_True, f->state[kUtf8mb4], cursor_class.get()};
        Ref conn = RequireRef(PyObject_Vectorcall(connect.get(), args, 0, f->state[kConnectKwnames]));
        SetAttr(f, self, kConnAttr, conn.get());
    }
    SetAttr(f, self, kCursorAttr, core::CallMethod(Attr(f, self, kConnAttr).get(), f->state[kCursorMethod]).get());
    core::CallMethod(self, f->state[kCreateTable]);

    if (core::Truth(pickle_file)) {
        Ref path = core::GetAttr(f->state[kOs], f->state[kPath]);
        Ref exists = core::CallMethod(path.get(), f->state[kExists], pickle_file);
        if (core::Truth(exists.get())) core::CallMethod(self, f->state[kLoadPickle], pickle_file);
    }

    Ref sql = Statement(f, self, kSqlCount, kEmpty);
    Execute(f, self, sql.get());
    Ref row = FetchOne(f, self);
    Ref count = First(row.get());
    SetAttr(f, self, kCount, count.get());
    Py_RETURN_NONE;
}

PyObject* CreateTable(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    bool innodb = core::Compare(Attr(f, self, kTableType).get(), f->state[kStandard], Py_EQ);
    // The MEMORY column is as wide as a MEMORY row allows (see kMemoryDataLimit).
    Ref sql = Statement(f, self, kSqlCreate, innodb ? kSqlCreateInnoDB : kSqlCreateMemory);
    Execute(f, self, sql.get());
    Py_RETURN_NONE;
}

// Whether the file ended where the next record would begin: nothing to
// peek at.  Peeking reads ahead without moving the file, so a file that
// cannot seek (a pipe, a terminal) is read like any other; a pipe's peek
// waits for its writer, as the load would.  A file object without `peek`
// (what a replaced `open` may give, an in-memory stream) cannot tell: any
// EOFError then ends the import, as the bare loop ends it.  May run Python
// code (the file's peek, the truth of what it gave, which is held
// meanwhile).
bool AtEndOfFile(Function* f, PyObject* fh, bool can_peek) {
    if (!can_peek) return true;
    Ref one = core::Long(1);
    Ref ahead = core::CallMethod(fh, f->state[kPeek], one.get());
    return !core::Truth(ahead.get());
}

// The `except EOFError:` block of the import loop, with that EOFError
// pending.  Returns (error cleared) when the file had ended before the load
// (`at_end`): it ended between records.  Otherwise the record was cut
// short, and pickle.UnpicklingError("pickle data was truncated") is raised
// (pickle looked up now).  As inside an except block, the EOFError is
// sys.exc_info() meanwhile, and whatever is raised here has it as its
// __context__ (core::Handling).  May run Python code (the exception class).
void ExceptEndOfFile(Function* f, bool at_end) {
    core::Handling eof;  // dropped on the way out, as leaving the block does
    eof.Run([&] {
        if (at_end) return;
        Ref cls = core::GetAttr(Global(f, kPickle).get(), f->state[kUnpicklingError]);
        Ref exc = core::Call(cls.get(), f->state[kTruncated]);
        // `raise exc`: an instance is raised as it is; anything else is refused.
        if (PyExceptionInstance_Check(exc.get()))
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        else
            PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw core::PyErrSet{};
    });
}

// Appends every Object record of the file, in file order, through Add.  An
// EOFError from a load that found the file already at its end ends the
// import quietly; one from a record cut short is an UnpicklingError, as a
// record cut elsewhere already is.  Any error passes on, and the records
// added before it stay.  Only the load is guarded: an EOFError from Add is
// an error like any other.  `with open(pickle_file, "rb") as f:` exactly
// (core::With, with `open` the builtins' own): the file is closed on every
// way out, and a failing load or Add is sys.exc_info() while __exit__ runs.
// May run Python code (open, the file's methods, pickle.load, Add).
PyObject* LoadPickle(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref open = core::Builtin(f, f->state[kOpen]);
    Ref file = core::Call(open.get(), a[1], f->state[kRb]);
    core::With(file.get(), [&](PyObject* fh) {
        PyObject* peek = nullptr;
        core::Require(_PyObject_LookupAttr(fh, f->state[kPeek], &peek));
        const bool can_peek = peek != nullptr;
        core::DropRef(peek);
        for (;;) {
            bool at_end = AtEndOfFile(f, fh, can_peek);
            Ref obj;
            try {
                obj = core::CallMethod(Global(f, kPickle).get(), f->state[kLoad], fh);
            } catch (const core::PyErrSet&) {
                if (!PyErr_ExceptionMatches(PyExc_EOFError)) throw;
                ExceptEndOfFile(f, at_end);
                break;
            }
            core::CallMethod(self, f->state[kAddName], obj.get());
        }
    });
    Py_RETURN_NONE;
}

PyObject* Add(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref record = Dumps(f, a[1]);
    CheckRecordSize(f, self, record.get());
    Ref sql = Statement(f, self, kSqlInsert, kSqlInsertTail);
    Ref params = core::MakeTuple({record.get()});
    Ref cursor = Execute(f, self, sql.get(), params.get());
    // The index is taken from the id the server gave the row, so it reads
    // back this element even when other writers added rows or the server
    // skipped ids.  Without an id, the cached count gives it.
    Ref id = CursorInt(f, cursor.get(), kLastrowid);
    Ref one = core::Long(1);
    Ref count = RequireRef(PyNumber_Add(Attr(f, self, kCount).get(), one.get()));
    if (id && _PyLong_Sign(id.get()) > 0) {
        SetAttr(f, self, kCount, core::Compare(id.get(), count.get(), Py_GT) ? id.get() : count.get());
        return PyNumber_Subtract(id.get(), one.get());
    }
    SetAttr(f, self, kCount, count.get());
    return PyNumber_Subtract(Attr(f, self, kCount).get(), one.get());
}

// ---- element access -------------------------------------------------------

PyObject* Count(Function* f, PyObject* const* a) { return Attr(f, a[0], kCount).release(); }

PyObject* GetItem(Function* f, PyObject* const* a) {
    PyObject *self = a[0], *index = a[1];
    CheckIndex(f, self, index);
    Ref sql = Statement(f, self, kSqlSelectData, kSqlWhereId);
    Ref params = core::MakeTuple({RowId(index).get()});
    Execute(f, self, sql.get(), params.get());
    Ref row = FetchOne(f, self);
    if (!core::Truth(row.get())) core::Raise(PyExc_IndexError, kNotFound);
    return Loads(f, Global(f, kPickle).get(), row.get());
}

PyObject* SetItem(Function* f, PyObject* const* a) {
    PyObject *self = a[0], *index = a[1];
    CheckIndex(f, self, index);
    Ref record = Dumps(f, a[2]);
    CheckRecordSize(f, self, record.get());
    Ref sql = Statement(f, self, kSqlUpdate, kSqlUpdateTail);
    Ref id = RowId(index);
    Ref params = core::MakeTuple({record.get(), id.get()});
    Ref cursor = Execute(f, self, sql.get(), params.get());
    // No row changed: either the row is gone (another writer removed it) or
    // it held this record already.  Ask which, so a lost write is not
    // reported as success.
    Ref changed = CursorInt(f, cursor.get(), kRowcount);
    if (changed && _PyLong_Sign(changed.get()) == 0) {
        Ref probe = Statement(f, self, kSqlSelectOne, kSqlWhereId);
        Ref probe_params = core::MakeTuple({id.get()});
        Execute(f, self, probe.get(), probe_params.get());
        Ref row = FetchOne(f, self);
        if (!core::Truth(row.get())) core::Raise(PyExc_IndexError, kNotFound);
    }
    Py_RETURN_NONE;
}

PyObject* Iter(Function* f, PyObject* const* a) { return NewGenerator(f, a[0]); }

PyObject* Repr(Function* f, PyObject* const* a) {
    Ref name = RequireRef(PyObject_Format(Attr(f, a[0], kTableName).get(), f->state[kEmpty]));
    Ref count = RequireRef(PyObject_Format(Attr(f, a[0], kCount).get(), f->state[kEmpty]));
    return PyUnicode_FromFormat("<HyperDynamicArray table='%U' count=%U>", name.get(), count.get());
}

PyObject* ToList(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref sql = Statement(f, self, kSqlSelectData, kSqlOrderById);
    Execute(f, self, sql.get());
    Ref rows = core::CallMethod(Attr(f, self, kCursorAttr).get(), f->state[kFetchall]);
    // `pickle` is looked up for each row, as `pickle.loads(row[0])` in a
    // loop does: an empty result needs none, and a rebinding made while a
    // record loads reaches the next row.
    Ref out = RequireRef(PyList_New(0));
    if (PyTuple_CheckExact(rows.get()) || PyList_CheckExact(rows.get())) {
        // The client's usual result: a tuple of row tuples.
        Ref seq = Ref::borrow(rows.get());
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
            Ref item = RequireRef(Loads(f, Global(f, kPickle).get(), PySequence_Fast_GET_ITEM(seq.get(), i)));
            Require(PyList_Append(out.get(), item.get()));
        }
        return out.release();
    }
    Ref it = RequireRef(PyObject_GetIter(rows.get()));
    while (PyObject* row = PyIter_Next(it.get())) {
        Ref r = Ref::steal(row);
        Ref item = RequireRef(Loads(f, Global(f, kPickle).get(), r.get()));
        Require(PyList_Append(out.get(), item.get()));
    }
    if (PyErr_Occurred()) return nullptr;
    return out.release();
}

PyObject* Clear(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref sql = Statement(f, self, kSqlTruncate, kEmpty);
    Execute(f, self, sql.get());
    SetAttr(f, self, kCount, core::Long(0).get());
    Py_RETURN_NONE;
}

PyObject* Close(Function* f, PyObject* const* a) {
    core::CallMethod(Attr(f, a[0], kCursorAttr).get(), f->state[kClose]);
    core::CallMethod(Attr(f, a[0], kConnAttr).get(), f->state[kClose]);
    Py_RETURN_NONE;
}

}  // namespace

Ref MakeHyperDynamicArray(PyObject* m) {
    PyObject** st = core::State(m);
    // class HyperDynamicArray(Generic[T]), from the module's own globals.
    Ref bases = core::GenericBases(m, "T");
    return core::BuildClass(m, "HyperDynamicArray", bases.get(), nullptr, [st](core::ClassBody& b) {
        Ref T = b.Name("T"), Str = b.Name("str"), Int = b.Name("int"), List = b.Name("list"),
            Optional = b.Name("Optional");
        Ref opt_str = RequireRef(PyObject_GetItem(Optional.get(), Str.get()));
        Ref opt_t = RequireRef(PyObject_GetItem(Optional.get(), T.get()));
        Ref list_t = RequireRef(PyObject_GetItem(List.get(), T.get()));
        Ref default_name = RequireRef(PyUnicode_FromString("dynamic_array_table"));
        Ref defaults = core::MakeTuple({default_name.get(), Py_None, st[kStandard], Py_None});

        b.Method({"__init__",
                  "self mysql_host mysql_port mysql_user mysql_password mysql_db table_name pickle_file "
                  "table_type sample_element",
                  Init},
                 defaults.get(),
                 core::MakeDict({{"mysql_host", Str.get()},
                                 {"mysql_port", Int.get()},
                                 {"mysql_user", Str.get()},
                                 {"mysql_password", Str.get()},
                                 {"mysql_db", Str.get()},
                                 {"table_name", Str.get()},
                                 {"pickle_file", opt_str.get()},
                                 {"table_type", Str.get()},
                                 {"sample_element", opt_t.get()}})
                     .get());
        b.Method({"_create_table", "self", CreateTable});
        b.Method({"_load_pickle_to_mysql", "self pickle_file", LoadPickle}, nullptr,
                 core::MakeDict({{"pickle_file", Str.get()}}).get());
        b.Method({"Add", "self value", Add}, nullptr,
                 core::MakeDict({{"value", T.get()}, {"return", Int.get()}}).get());
        b.Method({"Count", "self", Count}, nullptr, core::MakeDict({{"return", Int.get()}}).get());
        b.Method({"__getitem__", "self index", GetItem}, nullptr,
                 core::MakeDict({{"index", Int.get()}, {"return", T.get()}}).get());
        b.Method({"__setitem__", "self index value", SetItem}, nullptr,
                 core::MakeDict({{"index", Int.get()}, {"value", T.get()}}).get());
        b.Method({"__iter__", "self", Iter, nullptr, core::kGenerator});
        b.Method({"__len__", "self", Count});
        b.Method({"__repr__", "self", Repr});
        b.Method({"ToList", "self", ToList}, nullptr, core::MakeDict({{"return", list_t.get()}}).get());
        b.Method({"Clear", "self", Clear, "清空 table"});
        b.Method({"Close", "self", Close});
    });
}

}  // namespace drasmund
