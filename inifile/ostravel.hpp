// Module Ostravel: TIniFile, typed access to one INI file in Big5 or UTF-8,
// saved after every change.  Shared declarations of the class file, the save
// step and the load step.
#pragma once

#include "call.hpp"
#include "module.hpp"

namespace ostravel {

// Interned names kept in the module state, used on hot paths.
#define OSTRAVEL_NAMES(X)                 \
    X(kOs, "os")                          \
    X(kConfigparser, "configparser")      \
    X(kConfigParser, "ConfigParser")      \
    X(kFileName, "FileName")              \
    X(kEncoding, "Encoding")              \
    X(kConfig, "config")                  \
    X(kEncodingName, "_encoding_name")    \
    X(kLower, "lower")                    \
    X(kOptionxform, "optionxform")        \
    X(kPath, "path")                      \
    X(kExists, "exists")                  \
    X(kRead, "read")                      \
    X(kEncodingKw, "encoding")            \
    X(kHasSection, "has_section")         \
    X(kHasOption, "has_option")           \
    X(kGet, "get")                        \
    X(kAddSection, "add_section")         \
    X(kSet, "set")                        \
    X(kRemoveOption, "remove_option")     \
    X(kRemoveSection, "remove_section")   \
    X(kWrite, "write")                    \
    X(kClose, "close")                    \
    X(kReadString, "ReadString")          \
    X(kWriteString, "WriteString")        \
    X(kSave, "_save")                     \
    X(kOpen, "open")                      \
    X(kStat, "stat")                      \
    X(kLstat, "lstat")                    \
    X(kStMode, "st_mode")                 \
    X(kStNlink, "st_nlink")               \
    X(kStUid, "st_uid")                   \
    X(kStGid, "st_gid")                   \
    X(kStIno, "st_ino")                   \
    X(kStDev, "st_dev")                   \
    X(kFchown, "fchown")                  \
    X(kFchmod, "fchmod")                  \
    X(kFstat, "fstat")                    \
    X(kFsync, "fsync")                    \
    X(kFlush, "flush")                    \
    X(kGetvalue, "getvalue")              \
    X(kCloseFdKw, "closefd")              \
    X(kTextIOWrapper, "TextIOWrapper")    \
    X(kBytesIO, "BytesIO")                \
    X(kRealpath, "realpath")              \
    X(kDirname, "dirname")                \
    X(kBasename, "basename")              \
    X(kJoin, "join")                      \
    X(kUrandom, "urandom")                \
    X(kHex, "hex")                        \
    X(kReplace, "replace")                \
    X(kUnlink, "unlink")                  \
    X(kByte, "byte")                      \
    X(kBig5, "big5")                      \
    X(kUtf8, "utf-8")                     \
    X(kModeW, "w")                        \
    X(kTrue1, "1")                        \
    X(kTrueWord, "true")                  \
    X(kYes, "yes")                        \
    X(kEmpty, "")                         \
    X(kEnter, "__enter__")                \
    X(kExit, "__exit__")

enum Slot : int {
    kFirst_ = core::kFirstModuleSlot - 1,
#define X(id, text) id,
    OSTRAVEL_NAMES(X)
#undef X
    kEncodingKwnames,  // ("encoding",): keyword names of read() and open()
    kFdOpenKwnames,    // ("encoding", "closefd"): open() of the temporary file
    // _io.TextIOWrapper and _io.BytesIO, which encode a text in memory as
    // open() would write it (the in-place save).
    kTextIOWrapperType,
    kBytesIOType,
    // The os module as imported at load: the save step's own tool, so that
    // rebinding the module attribute `os` (which only construction reads)
    // does not reach it.
    kOsModule,
    kSlotCount
};

core::Ref MakeTIniFile(PyObject* m);

// config.has_section(section) and config.has_option(section, option): the
// parser's own methods, called every time (an override, a patched class or a
// tracer sees each call); new references.
inline core::Ref HasSection(core::Function* f, PyObject* config, PyObject* section) {
    return core::CallMethod(config, f->state[kHasSection], section);
}
inline core::Ref HasOption(core::Function* f, PyObject* config, PyObject* section, PyObject* option) {
    return core::CallMethod(config, f->state[kHasOption], section, option);
}

// `obj.name` fetched now and called later, as `obj.name(...)` does it, with
// no bound-method object made for a method found on the type.
class Method {
public:
    Method(PyObject* obj, PyObject* name) {
        PyObject* fn = nullptr;
        int unbound = _PyObject_GetMethod(obj, name, &fn);
        if (!fn) throw core::PyErrSet{};
        fn_ = core::Ref::steal(fn);
        self_ = unbound ? obj : nullptr;
    }
    template <typename... A>
    core::Ref operator()(A... args) const {
        PyObject* argv[] = {nullptr, self_, args...};
        const size_t n = sizeof...(A);
        if (self_)
            return core::RequireRef(PyObject_Vectorcall(fn_.get(), argv + 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        return core::RequireRef(PyObject_Vectorcall(fn_.get(), argv + 2, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

    // The same with the last PyTuple_GET_SIZE(kwnames) arguments passed by
    // those keywords.
    template <typename... A>
    core::Ref CallKw(PyObject* kwnames, A... args) const {
        PyObject* argv[] = {nullptr, self_, args...};
        const size_t n = sizeof...(A) - (size_t)PyTuple_GET_SIZE(kwnames);
        if (self_)
            return core::RequireRef(PyObject_Vectorcall(fn_.get(), argv + 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
        return core::RequireRef(PyObject_Vectorcall(fn_.get(), argv + 2, n | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    }

private:
    core::Ref fn_;
    PyObject* self_ = nullptr;  // borrowed: the caller's object outlives the call
};

// The body of TIniFile._save.
PyObject* Save(core::Function* f, PyObject* const* a);

}  // namespace ostravel
