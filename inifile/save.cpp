// TIniFile._save: writes the whole model to the file named by `FileName`,
// in the codec named by `_encoding_name`, never losing the earlier content
// where that can be avoided.  An existing regular file or a new one is
// replaced by a temporary file held through its descriptor and flushed to
// disk first; one that cannot be replaced is rewritten in place once its
// new text is encoded and its new length reserved; anything else is written
// as a plain save would.  docs/design.md, "INI save", gives the reasons.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostravel.hpp"

namespace ostravel {
namespace {

using core::Function;
using core::Ref;

// Runs `cleanup` with the pending exception set aside, then puts it back;
// an error that `cleanup` raises is dropped.  May run Python code (cleanup).
// Not noexcept, on purpose: whatever calls into Python or the os module may
// give the interpreter lock up, and a daemon thread that asks for it back
// once the interpreter is exiting is ended there by pthread_exit, whose
// forced unwind must pass through here (a noexcept frame would end the
// process instead).  The set-aside exception is then held by Refs, which
// leak it on a thread without the lock, as a thread ending that way has.
template <typename F>
void CleanupKeepingError(F&& cleanup) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref held_type = Ref::steal(type), held_value = Ref::steal(value), held_tb = Ref::steal(tb);
    core::Guard(0, [&] {
        cleanup();
        return 0;
    });
    PyErr_Clear();
    PyErr_Restore(held_type.release(), held_value.release(), held_tb.release());
}

// with file as fp: self.config.write(fp) -- the `with` statement exactly
// (core::With): __exit__ sees a failing write as sys.exc_info(), a true
// result suppresses it.  `file` is borrowed.  May run Python code (the
// file's __enter__/__exit__, config.write).
void WriteModel(Function* f, PyObject* self, PyObject* file) {
    core::With(file, [&](PyObject* fp) {
        Ref config = core::GetAttr(self, f->state[kConfig]);
        core::CallMethod(config.get(), f->state[kWrite], fp);
    });
}

// with open(name, "w", encoding=codec) as fp: self.config.write(fp), with
// `open` the builtins' own (whatever builtins.open is bound to now, never a
// module attribute).  Arguments borrowed.  May run Python code.
void WriteDirect(Function* f, PyObject* self, PyObject* name, PyObject* codec) {
    PyObject** st = f->state;
    PyObject* argv[] = {nullptr, name, st[kModeW], codec};
    Ref open = core::Builtin(f, st[kOpen]);
    Ref file = core::RequireRef(
        PyObject_Vectorcall(open.get(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, st[kEncodingKwnames]));
    WriteModel(f, self, file.get());
}

// The same through the descriptor `fd` (a Python int), which stays the
// caller's: open(fd, "w", encoding=codec, closefd=False).  Keeping it lets
// the caller flush it to disk after the file object is closed, and means no
// failure of open() leaves it unclear who closes it.  May run Python code.
void WriteThrough(Function* f, PyObject* self, PyObject* fd, PyObject* codec) {
    PyObject** st = f->state;
    PyObject* argv[] = {nullptr, fd, st[kModeW], codec, Py_False};
    Ref open = core::Builtin(f, st[kOpen]);
    Ref file = core::RequireRef(
        PyObject_Vectorcall(open.get(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, st[kFdOpenKwnames]));
    WriteModel(f, self, file.get());
}

// The model's text, encoded as open(name, "w", encoding=codec) would write
// it (the same text wrapper, codec, newline translation and encoding
// errors), as a new bytes object; nothing on disk is touched.  May run
// Python code (config.write).
Ref Render(Function* f, PyObject* self, PyObject* codec) {
    PyObject** st = f->state;
    // open() checks this argument before its wrapper does, in its own words.
    if (codec != Py_None && !PyUnicode_Check(codec)) {
        _PyArg_BadArgument("open", "argument 'encoding'", "str or None", codec);
        throw core::PyErrSet{};
    }
    Ref buffer = core::Call(st[kBytesIOType]);
    PyObject* argv[] = {nullptr, buffer.get(), codec};
    Ref text = core::RequireRef(PyObject_Vectorcall(st[kTextIOWrapperType], argv + 1,
                                                    1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st[kEncodingKwnames]));
    Ref config = core::GetAttr(self, st[kConfig]);
    core::CallMethod(config.get(), st[kWrite], text.get());
    core::CallMethod(text.get(), st[kFlush]);
    return core::CallMethod(buffer.get(), st[kGetvalue]);
}

// Raises OSError for the error number `code`.
[[noreturn]] void RaiseErrno(int code) {
    errno = code;
    PyErr_SetFromErrno(PyExc_OSError);
    throw core::PyErrSet{};
}

// write(2) or pwrite(2) of all of data[from, to) at its own offset (`at`
// false: at the descriptor's position); 0 or an error number.
int WriteAll(int fd, const char* data, Py_ssize_t from, Py_ssize_t to, bool at) {
    while (from < to) {
        ssize_t n = at ? pwrite(fd, data + from, (size_t)(to - from), (off_t)from)
                       : write(fd, data + from, (size_t)(to - from));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        from += n;
    }
    return 0;
}

// Grows the regular file `fd` from `old` to `size` bytes without changing
// any of its first `old` bytes; 0 or an error number, with the file cut back
// to `old` bytes on failure.  fallocate reserves the blocks, so a full disk
// or a size limit fails here rather than halfway through the rewriting.
// Linux's own call, not posix_fallocate: where the file system cannot
// reserve, the C library's posix_fallocate emulates it by reading the file,
// which fails (EBADF) on this write-only descriptor.  fallocate says so
// instead (EOPNOTSUPP; EINVAL, ENOSYS), and the new tail is then written
// past the old end: that too grows the file to its new length, and touches
// nothing before the old end.
int Grow(int fd, const char* data, Py_ssize_t old, Py_ssize_t size) {
    int err;
    do err = fallocate(fd, 0, 0, (off_t)size) == 0 ? 0 : errno;
    while (err == EINTR);
    if (err == EOPNOTSUPP || err == EINVAL || err == ENOSYS) err = WriteAll(fd, data, old, size, true);
    if (err) {
        struct stat now;
        if (fstat(fd, &now) == 0 && now.st_size != (off_t)old) (void)ftruncate(fd, (off_t)old);
    }
    return err;
}

// Rewrites the existing file `name` in place with the model's text: the
// text is encoded first (an encoding error touches nothing), the file is
// opened without truncating and grown to the new length before any byte
// changes, then written from the start, cut to the new length and flushed
// to disk.  A kill during the writing can leave it damaged.  May run Python
// code (config.write).
void WriteInPlace(Function* f, PyObject* self, PyObject* os, PyObject* name, PyObject* codec) {
    PyObject** st = f->state;
    Ref data = Render(f, self, codec);
    const char* bytes = PyBytes_AS_STRING(data.get());
    const Py_ssize_t size = PyBytes_GET_SIZE(data.get());
    Ref flags = core::Long(O_WRONLY | O_CREAT);
    Ref perms = core::Long(0666);
    Ref fd_obj = core::CallMethod(os, st[kOpen], name, flags.get(), perms.get());
    int fd = _PyLong_AsInt(fd_obj.get());
    if (fd == -1 && PyErr_Occurred()) throw core::PyErrSet{};
    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    struct stat info;
    if (fstat(fd, &info) != 0) {
        err = errno;
    } else if (!S_ISREG(info.st_mode)) {
        // Became something else since it was examined: written as a stream.
        err = WriteAll(fd, bytes, 0, size, false);
    } else {
        const Py_ssize_t old = (Py_ssize_t)info.st_size;
        if (size > old) err = Grow(fd, bytes, old, size);
        if (!err) err = WriteAll(fd, bytes, 0, size, true);
        if (!err && old > size && ftruncate(fd, (off_t)size) != 0) err = errno;
        if (!err && fsync(fd) != 0) err = errno;
    }
    if (close(fd) != 0 && !err && errno != EINTR) err = errno;
    Py_END_ALLOW_THREADS
    if (err) RaiseErrno(err);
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

// Where a save of `name` (borrowed) writes: a regular file or a new one is
// replaced, anything else written directly.  A regular file the user may not
// write raises here what the plain save's open raises.  May run Python code
// (__fspath__, the os module's functions).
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
    // A name without a last part ("", "dir/") names no file that could be
    // replaced: the plain save's open reports it, before any writing.
    if (PyUnicode_READY(path.get()) < 0) throw core::PyErrSet{};
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.get());
    if (length == 0 || PyUnicode_READ_CHAR(path.get(), length - 1) == '/') return t;
    Ref info;
    Found found = StatOf(f, os, kLstat, path.get(), info);
    bool link = found == Found::kYes && S_ISLNK(Field(f, info.get(), kStMode));
    // Only a link in the last place needs resolving: the temporary file and
    // the target are reached through the same directory path either way.
    if (link) found = StatOf(f, os, kStat, path.get(), info);
    if (found == Found::kUnusable) return t;
    if (found == Found::kYes) {
        long mode = Field(f, info.get(), kStMode);
        if (!S_ISREG(mode)) return t;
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

// The temporary file: its name (str) and the descriptor it was created
// with (int), which is empty once closed.
struct Temporary {
    Ref name;
    Ref fd;
};

// Gives the temporary file the target's owner, group and permission bits
// through its descriptor; false (no error pending) when the user may not
// give that owner or group.
bool TakeOver(Function* f, PyObject* os, const Temporary& tmp, const Target& target) {
    PyObject** st = f->state;
    Ref uid = core::GetAttr(target.info.get(), st[kStUid]);
    Ref gid = core::GetAttr(target.info.get(), st[kStGid]);
    PyObject* argv[] = {os, tmp.fd.get(), uid.get(), gid.get()};
    Ref done = Ref::steal(PyObject_VectorcallMethod(st[kFchown], argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!done) {
        if (Catch(PyExc_PermissionError)) return false;
        throw core::PyErrSet{};
    }
    // After chown, which may clear the set-id bits.
    Ref mode = core::Long(target.mode);
    core::CallMethod(os, st[kFchmod], tmp.fd.get(), mode.get());
    return true;
}

// Creates the temporary file beside `target` (O_EXCL, which also refuses a
// link left at the name; 0666 less the umask) and keeps its descriptor;
// false (no error pending) when no file can be made there, whatever the
// reason the system gives (folder missing, not writable or immutable, no
// inode or quota left, a name too long where the target's is not): the
// target itself may still be written.  A name already taken is tried again
// with another.
bool CreateTemporary(Function* f, PyObject* os, PyObject* target, Temporary& tmp) {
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
        Ref name = core::CallMethod(os_path.get(), st[kJoin], dir.get(), leaf.get());
        PyObject* argv[] = {os, name.get(), flags.get(), perms.get()};
        Ref fd = Ref::steal(PyObject_VectorcallMethod(st[kOpen], argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (fd) {
            tmp.name = std::move(name);
            tmp.fd = std::move(fd);
            return true;
        }
        if (PyErr_ExceptionMatches(PyExc_FileExistsError)) {
            // A hundred names taken is no want of room: that error stands.
            if (attempt >= 100) throw core::PyErrSet{};
            PyErr_Clear();
            continue;
        }
        if (Catch(PyExc_OSError)) return false;
        throw core::PyErrSet{};
    }
}

// Closes the temporary file's descriptor (once; an error of close still
// leaves it closed).
void CloseTemporary(Function* f, PyObject* os, Temporary& tmp) {
    Ref fd = std::move(tmp.fd);
    if (fd) core::CallMethod(os, f->state[kClose], fd.get());
}

// Closes and removes the temporary file: the name is used only here and by
// os.replace.
void DiscardTemporary(Function* f, PyObject* os, Temporary& tmp) {
    CloseTemporary(f, os, tmp);
    core::CallMethod(os, f->state[kUnlink], tmp.name.get());
}

// Whether two os.stat results are of one file (st_ino and st_dev equal).
bool SameFile(Function* f, PyObject* a, PyObject* b) {
    for (int field : {kStIno, kStDev}) {
        Ref x = core::GetAttr(a, f->state[field]);
        Ref y = core::GetAttr(b, f->state[field]);
        if (!core::Compare(x.get(), y.get(), Py_EQ)) return false;
    }
    return true;
}

// Raises FileExistsError unless the temporary name still names the file the
// descriptor holds: what os.replace would move is then someone else's (a
// link put in its place), and the target is left as it is.
void RequireOwnName(Function* f, PyObject* os, const Temporary& tmp) {
    PyObject** st = f->state;
    Ref mine = core::CallMethod(os, st[kFstat], tmp.fd.get());
    Ref there = Ref::steal(PyObject_CallMethodOneArg(os, st[kLstat], tmp.name.get()));
    if (!there && !Catch(PyExc_FileNotFoundError)) throw core::PyErrSet{};
    if (there && SameFile(f, mine.get(), there.get())) return;
    errno = EEXIST;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_FileExistsError, tmp.name.get());
    throw core::PyErrSet{};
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
    // Where no replacement can be made: an existing regular file is
    // rewritten in place, anything else opened as a plain save would.
    auto fallback = [&] {
        if (target.info)
            WriteInPlace(f, self, os.get(), name.get(), codec.get());
        else
            WriteDirect(f, self, name.get(), codec.get());
        Py_RETURN_NONE;
    };
    if (target.direct) {
        WriteDirect(f, self, name.get(), codec.get());
        Py_RETURN_NONE;
    }
    Temporary tmp;
    if (!CreateTemporary(f, os.get(), target.path.get(), tmp)) return fallback();
    // From here on the temporary file is closed and removed on any failure.
    try {
        if (target.info && !TakeOver(f, os.get(), tmp, target)) {
            DiscardTemporary(f, os.get(), tmp);
            return fallback();
        }
        WriteThrough(f, self, tmp.fd.get(), codec.get());
        core::CallMethod(os.get(), st[kFsync], tmp.fd.get());
        RequireOwnName(f, os.get(), tmp);
        CloseTemporary(f, os.get(), tmp);
        if (Replaced(f, os.get(), tmp.name.get(), target.path.get())) Py_RETURN_NONE;
    } catch (const core::PyErrSet&) {
        CleanupKeepingError([&] { CloseTemporary(f, os.get(), tmp); });
        CleanupKeepingError([&] { core::CallMethod(os.get(), st[kUnlink], tmp.name.get()); });
        throw;
    }
    // The system refuses to swap the target (a file mounted in place of
    // its name, another file system).
    DiscardTemporary(f, os.get(), tmp);
    return fallback();
}

}  // namespace ostravel
