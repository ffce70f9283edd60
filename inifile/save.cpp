// TIniFile._save: writes the whole model to the file named by `FileName`,
// in the codec named by `_encoding_name`.
//
// A save never loses the file's earlier content.  For a regular file (or a
// path where none exists yet) the model is written to a new temporary file
// beside the target and, only once that file is complete and closed, moved
// over the target with os.replace.  On any failure the temporary file is
// removed, the target keeps its content (or stays absent), and the error
// passes through unchanged; the model keeps whatever change it holds.
//
//  * The target's permission bits, owner and group are carried over; a new
//    file gets 0666 less the umask, as the built-in open gives it.
//  * A symbolic link stays a link: the file it points to is replaced.
//  * A target the user may not write fails as before, with the error of
//    opening it for writing (which does not empty it).
//  * A target that is not a regular file (a device, a pipe, a directory),
//    a `FileName` that is not a path, or a directory in which no temporary
//    file can be made (missing, or not writable while the file itself is)
//    is opened and written directly, as the built-in open does it, so those
//    cases behave and fail exactly as a direct write would.  So is a file
//    with more than one hard link (a replacement would part the names) and
//    one whose owner or group the user cannot give the replacement, and a
//    file that the system refuses to swap (one mounted in place of its name).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "ostravel.hpp"

namespace ostravel {
namespace {

using core::Function;
using core::Ref;

// Runs `cleanup` with the pending exception set aside, then puts it back;
// an error that `cleanup` raises is dropped.
template <typename F>
void CleanupKeepingError(F&& cleanup) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    core::Guard(0, [&] {
        cleanup();
        return 0;
    });
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

// with file as fp: self.config.write(fp)
void WriteModel(Function* f, PyObject* self, PyObject* file) {
    PyObject** st = f->state;
    Method enter(file, st[kEnter]);
    Method exit(file, st[kExit]);
    Ref fp = enter();
    Ref config = Ref::steal(PyObject_GetAttr(self, st[kConfig]));
    Ref written = config ? Ref::steal(PyObject_CallMethodOneArg(config.get(), st[kWrite], fp.get())) : Ref();
    if (written) {
        exit(Py_None, Py_None, Py_None);
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Ref suppress;
    try {
        suppress = exit(type, value ? value : Py_None, tb ? tb : Py_None);
    } catch (const core::PyErrSet&) {
        // The error of __exit__ replaces the body's, which becomes its context.
        _PyErr_ChainExceptions(type, value, tb);
        throw;
    }
    int truth = PyObject_IsTrue(suppress.get());
    if (truth < 0) {
        _PyErr_ChainExceptions(type, value, tb);
        throw core::PyErrSet{};
    }
    if (truth) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return;
    }
    PyErr_Restore(type, value, tb);
    throw core::PyErrSet{};
}

// open(name, "w", encoding=codec), with the interpreter's own open.
Ref OpenForWriting(Function* f, PyObject* name, PyObject* codec) {
    PyObject** st = f->state;
    PyObject* open = PyDict_GetItemWithError(st[core::kSlotBuiltins], st[kOpen]);
    if (!open) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", st[kOpen]);
        throw core::PyErrSet{};
    }
    PyObject* argv[] = {nullptr, name, st[kModeW], codec};
    return core::RequireRef(
        PyObject_Vectorcall(open, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, st[kEncodingKwnames]));
}

void WriteDirect(Function* f, PyObject* self, PyObject* name, PyObject* codec) {
    Ref file = OpenForWriting(f, name, codec);
    WriteModel(f, self, file.get());
}

// Where and how a save writes.
struct Target {
    bool direct = true;  // open the target itself
    Ref path;            // the file to replace, a final link resolved (str)
    Ref info;            // its os.stat result; empty for a new file
    long mode = 0;       // its permission bits
};

// Clears the pending exception when it is an instance of `type`.
bool Catch(PyObject* type) { return core::CatchPending(type); }

enum class Found { kYes, kMissing, kUnusable };

// os.stat or os.lstat (`fn`) of `path` into `info`: kMissing when nothing is
// there, kUnusable (no error pending) for any other OSError, which the
// direct open then reports as it stands.
Found StatOf(Function* f, PyObject* os, int fn, PyObject* path, Ref& info) {
    info = Ref::steal(PyObject_CallMethodOneArg(os, f->state[fn], path));
    if (info) return Found::kYes;
    if (Catch(PyExc_FileNotFoundError)) return Found::kMissing;
    if (Catch(PyExc_OSError)) return Found::kUnusable;
    throw core::PyErrSet{};
}

long Field(Function* f, PyObject* info, int name) {
    Ref v = core::GetAttr(info, f->state[name]);
    long n = PyLong_AsLong(v.get());
    if (n == -1 && PyErr_Occurred()) throw core::PyErrSet{};
    return n;
}

Target Examine(Function* f, PyObject* os, PyObject* name) {
    PyObject** st = f->state;
    Target t;
    Ref fspath = Ref::steal(PyOS_FSPath(name));
    if (!fspath) {
        if (Catch(PyExc_TypeError)) return t;  // not a path (a descriptor, say)
        throw core::PyErrSet{};
    }
    Ref path = PyBytes_Check(fspath.get())
                   ? core::RequireRef(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fspath.get()),
                                                                       PyBytes_GET_SIZE(fspath.get())))
                   : std::move(fspath);
    Ref info;
    Found found = StatOf(f, os, kLstat, path.get(), info);
    bool link = found == Found::kYes && S_ISLNK(Field(f, info.get(), kStMode));
    // Only a link in the last place needs resolving: the temporary file and
    // the target are reached through the same directory path either way.
    if (link) found = StatOf(f, os, kStat, path.get(), info);
    if (found == Found::kUnusable) return t;
    if (found == Found::kYes) {
        long mode = Field(f, info.get(), kStMode);
        if (!S_ISREG(mode) || Field(f, info.get(), kStNlink) > 1) return t;
        // Opening for writing without O_TRUNC checks the user's right to
        // write it and leaves the content as it is.
        Ref flags = core::Long(O_WRONLY);
        Ref fd = core::CallMethod(os, st[kOpen], name, flags.get());
        core::CallMethod(os, st[kClose], fd.get());
        t.mode = mode & 07777;
        t.info = std::move(info);
    }
    if (link) {
        Ref os_path = core::GetAttr(os, st[kPath]);
        t.path = core::CallMethod(os_path.get(), st[kRealpath], path.get());
    } else {
        t.path = std::move(path);
    }
    t.direct = false;
    return t;
}

// Gives the temporary file the target's owner, group and permission bits;
// false (no error pending) when the user may not give that owner or group.
bool TakeOver(Function* f, PyObject* os, PyObject* tmp, const Target& target) {
    PyObject** st = f->state;
    Ref uid = core::GetAttr(target.info.get(), st[kStUid]);
    Ref gid = core::GetAttr(target.info.get(), st[kStGid]);
    PyObject* argv[] = {os, tmp, uid.get(), gid.get()};
    Ref done = Ref::steal(PyObject_VectorcallMethod(st[kChown], argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!done) {
        if (Catch(PyExc_PermissionError)) return false;
        throw core::PyErrSet{};
    }
    // After chown, which may clear the set-id bits.
    Ref mode = core::Long(target.mode);
    core::CallMethod(os, st[kChmod], tmp, mode.get());
    return true;
}

// Creates the temporary file beside `target` (O_EXCL, 0666 less the umask)
// and returns its name, or an empty reference when the directory does not
// allow it (missing, or not writable), with no error pending.
Ref CreateTemporary(Function* f, PyObject* os, PyObject* target) {
    PyObject** st = f->state;
    Ref os_path = core::GetAttr(os, st[kPath]);
    Ref dir = core::CallMethod(os_path.get(), st[kDirname], target);
    Ref base = core::CallMethod(os_path.get(), st[kBasename], target);
    // A short stem keeps the name within the file system's limit.
    Ref stem = core::RequireRef(PyUnicode_Substring(base.get(), 0, 40));
    Ref flags = core::Long(O_WRONLY | O_CREAT | O_EXCL);
    Ref perms = core::Long(0666);
    Ref nbytes = core::Long(8);
    for (int attempt = 0;; attempt++) {
        Ref raw = core::CallMethod(os, st[kUrandom], nbytes.get());
        Ref hex = core::CallMethod(raw.get(), st[kHex]);
        Ref leaf = core::RequireRef(PyUnicode_FromFormat(".%U.%U.tmp", stem.get(), hex.get()));
        Ref tmp = core::CallMethod(os_path.get(), st[kJoin], dir.get(), leaf.get());
        PyObject* argv[] = {os, tmp.get(), flags.get(), perms.get()};
        Ref fd = Ref::steal(PyObject_VectorcallMethod(st[kOpen], argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (fd) {
            core::CallMethod(os, st[kClose], fd.get());
            return tmp;
        }
        if (attempt < 100 && Catch(PyExc_FileExistsError)) continue;
        if (Catch(PyExc_PermissionError) || Catch(PyExc_FileNotFoundError)) return Ref();
        throw core::PyErrSet{};
    }
}

// os.replace(tmp, target); false (no error pending) when the system refuses
// to swap that name (EBUSY: a file mounted there; EXDEV: another file system).
bool Replaced(Function* f, PyObject* os, PyObject* tmp, PyObject* target) {
    PyObject* argv[] = {os, tmp, target};
    Ref done = Ref::steal(
        PyObject_VectorcallMethod(f->state[kReplace], argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (done) return true;
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw core::PyErrSet{};
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    int code = 0;
    if (value && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
        PyObject* err = reinterpret_cast<PyOSErrorObject*>(value)->myerrno;
        if (err && PyLong_Check(err)) code = _PyLong_AsInt(err);
        if (code == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    if (code == EBUSY || code == EXDEV) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return false;
    }
    PyErr_Restore(type, value, tb);
    throw core::PyErrSet{};
}

}  // namespace

PyObject* Save(Function* f, PyObject* const* a) {
    PyObject** st = f->state;
    PyObject* self = a[0];
    Ref name = core::GetAttr(self, st[kFileName]);
    Ref codec = core::GetAttr(self, st[kEncodingName]);
    Ref os = Ref::borrow(st[kOsModule]);
    Target target = Examine(f, os.get(), name.get());
    Ref tmp = target.direct ? Ref() : CreateTemporary(f, os.get(), target.path.get());
    if (!tmp) {
        WriteDirect(f, self, name.get(), codec.get());
        Py_RETURN_NONE;
    }
    // From here on the temporary file is removed on any failure.
    try {
        if (target.info && !TakeOver(f, os.get(), tmp.get(), target)) {
            core::CallMethod(os.get(), st[kUnlink], tmp.get());
            WriteDirect(f, self, name.get(), codec.get());
            Py_RETURN_NONE;
        }
        Ref file = OpenForWriting(f, tmp.get(), codec.get());
        WriteModel(f, self, file.get());
        if (Replaced(f, os.get(), tmp.get(), target.path.get())) Py_RETURN_NONE;
    } catch (const core::PyErrSet&) {
        CleanupKeepingError([&] { core::CallMethod(os.get(), st[kUnlink], tmp.get()); });
        throw;
    }
    // The target cannot be swapped (a file mounted in place of its name):
    // it is written directly, as a plain save would.
    core::CallMethod(os.get(), st[kUnlink], tmp.get());
    WriteDirect(f, self, name.get(), codec.get());
    Py_RETURN_NONE;
}

}  // namespace ostravel
