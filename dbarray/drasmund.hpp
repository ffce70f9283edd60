// Module Drasmund: HyperDynamicArray, a dynamic array kept in the rows of a
// MySQL table through PyMySQL.  Shared declarations of the module's files.
#pragma once

#include "call.hpp"
#include "module.hpp"
#include "protocol.hpp"

namespace drasmund {

// Interned names and fixed texts kept in the module state: one list that
// numbers the slots (CORE_NAME_SLOTS) and gives their texts
// (CORE_NAME_TABLE), interned at load by core::InitModule.
#define DRASMUND_NAMES(X)                                   \
    X(kMysqlHost, "mysql_host")                             \
    X(kMysqlPort, "mysql_port")                             \
    X(kMysqlUser, "mysql_user")                             \
    X(kMysqlPassword, "mysql_password")                     \
    X(kMysqlDb, "mysql_db")                                 \
    X(kTableName, "table_name")                             \
    X(kCount, "_count")                                     \
    X(kTableType, "table_type")                             \
    X(kConnAttr, "_conn")                                   \
    X(kCursorAttr, "_cursor")                               \
    X(kCreateTable, "_create_table")                        \
    X(kLoadPickle, "_load_pickle_to_mysql")                 \
    X(kAddName, "Add")                                      \
    X(kPickle, "pickle")                                    \
    X(kPymysql, "pymysql")                                  \
    X(kIsDataclass, "is_dataclass")                         \
    X(kConnect, "connect")                                  \
    X(kCursors, "cursors")                                  \
    X(kCursorClass, "Cursor")                               \
    X(kCursorMethod, "cursor")                              \
    X(kExecute, "execute")                                  \
    X(kFetchone, "fetchone")                                \
    X(kFetchall, "fetchall")                                \
    X(kClose, "close")                                      \
    X(kLastrowid, "lastrowid")                              \
    X(kRowcount, "rowcount")                                \
    X(kDumps, "dumps")                                      \
    X(kLoads, "loads")                                      \
    X(kLoad, "load")                                        \
    X(kPeek, "peek")                                        \
    X(kUnpicklingError, "UnpicklingError")                  \
    X(kTruncated, "pickle data was truncated")              \
    X(kLower, "lower")                                      \
    X(kEncode, "encode")                                    \
    X(kUtf8, "utf-8")                                       \
    X(kPath, "path")                                        \
    X(kExists, "exists")                                    \
    X(kOpen, "open")                                        \
    X(kPrint, "print")                                      \
    X(kRb, "rb")                                            \
    X(kStandard, "standard")                                \
    X(kMemory, "memory")                                    \
    X(kUtf8mb4, "utf8mb4")                                  \
    X(kEmpty, "")                                           \
    X(kSqlCount, "SELECT COUNT(*) FROM ")                   \
    X(kSqlCreate, "\n        CREATE TABLE IF NOT EXISTS ")  \
    X(kSqlCreateInnoDB, " (\n            id BIGINT PRIMARY KEY AUTO_INCREMENT,\n            data LONGBLOB\n        ) ENGINE=InnoDB;\n        ") \
    X(kSqlCreateMemory, " (\n            id BIGINT PRIMARY KEY AUTO_INCREMENT,\n            data VARBINARY(65524)\n        ) ENGINE=MEMORY;\n        ") \
    X(kSqlInsert, "INSERT INTO ")                           \
    X(kSqlInsertTail, " (data) VALUES (%s)")                \
    X(kSqlSelectData, "SELECT data FROM ")                  \
    X(kSqlWhereId, " WHERE id = %s")                        \
    X(kSqlUpdate, "UPDATE ")                                \
    X(kSqlUpdateTail, " SET data = %s WHERE id = %s")       \
    X(kSqlSelectOne, "SELECT 1 FROM ")                      \
    X(kSqlOrderById, " ORDER BY id")                        \
    X(kSqlTruncate, "TRUNCATE TABLE ")                      \
    X(kWarnNoSample, "\u26a0 Cannot determine element type, using standard table (InnoDB)") \
    X(kWarnObject, "\u26a0 Dataclass / Python object not supported in MEMORY Table, switching to standard table (InnoDB)") \
    X(kWarnLong, "\u26a0 String exceeds MEMORY Table maximum length, switching to standard table (InnoDB)")

enum Slot : int {
    CORE_NAME_SLOTS(DRASMUND_NAMES)
    kOs,              // the standard module os, for the Import file's existence test
    kConnectKwnames,  // keyword names of pymysql.connect, in call order
    kScalarTypes,     // (int, float, str): samples a MEMORY table can hold
    kGeneratorType,   // the type of the objects __iter__ returns
    kSlotCount
};
CORE_NAME_TABLE(DRASMUND_NAMES, kNameStrings)

// The largest VARBINARY column a MEMORY table row (id BIGINT + data) can
// hold: 65535 bytes per row, less 8 for the id, 2 for the length and 1 for
// the null flag.  Also the largest Object record such a table accepts.
constexpr Py_ssize_t kMemoryDataLimit = 65524;

core::Ref MakeHyperDynamicArray(PyObject* m);

// The generator type behind __iter__ (one per module object).
PyObject* NewGeneratorType(PyObject* m);
// A new, unstarted generator over `self`, named after the function `f`.
PyObject* NewGenerator(core::Function* f, PyObject* self);

}  // namespace drasmund
