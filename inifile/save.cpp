// TIniFile._save: writes the whole model to the file named by `FileName`,
// in the codec named by `_encoding_name`, never losing the earlier content
// where that can be avoided.  Three routes:
//  - replacement (an existing regular file, or a new one): the text goes to
//    a temporary file beside the target, unnamed where the file system
//    allows, that has the target's owner, extended attributes and mode
//    before it holds a byte of text, is flushed to disk and then renamed
//    over the target;
//  - in place (an existing file that cannot be replaced): the text is
//    encoded first, then written over the file under an exclusive lock once
//    the size limit and the free space allow it all, and the earlier text is
//    written back if the writing fails part-way;
//  - direct (anything else): the plain save's own open().
// docs/design.md, "INI save", gives each rule and its reason.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "ostravel.hpp"

namespace ostravel {
namespace {

using core::Function;
using core::Ref;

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

// with open(target, "w", encoding=codec) as fp: self.config.write(fp),
// `open` being what the save found bound to builtins.open.  With `keep_fd`
// the target is a descriptor (a Python int) that stays the caller's:
// open(fd, "w", encoding=codec, closefd=False), so the caller can flush it
// to disk after the file object is closed, and no failure of open() leaves
// it unclear who closes it.  Arguments borrowed.  May run Python code.
void WriteOpened(Function* f, PyObject* self, PyObject* open, PyObject* target, PyObject* codec, bool keep_fd) {
    PyObject** st = f->state;
    PyObject* argv[] = {nullptr, target, st[kModeW], codec, Py_False};
    Ref file = core::RequireRef(PyObject_Vectorcall(open, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    keep_fd ? st[kFdOpenKwnames] : st[kEncodingKwnames]));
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

// Raises OSError for the error number `code`, naming the INI file `name`
// (borrowed) as the plain save's open() names it: the subclass for the
// number, its text, and the FileName as it was given.
[[noreturn]] void Fail(int code, PyObject* name) {
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    throw core::PyErrSet{};
}

// ---------------------------------------------------------------------------
// Temporary names at exit
//
// `g_named` counts the saves that hold a named temporary file or are about
// to give one a name; `g_exiting` is set by the interpreter's last exit
// function (Py_AtExit), which then waits until the count is zero: a thread
// that the interpreter ends inside a save removes its name on the way out
// (Site's destructor), one in the system calls that name and rename the
// file finishes them.  A save that would give a name after that sees
// `g_exiting` and gives none: the process is ending.  Both are sequentially
// consistent, so either the save sees the flag or the exit sees the count.
std::atomic<int> g_named{0};
std::atomic<bool> g_exiting{false};
bool g_exit_wait_registered = false;  // touched with the interpreter lock held, or at exit

void WaitForNamedFiles() {
    g_exit_wait_registered = false;
    g_exiting.store(true);
    // Bounded, should a thread be stopped where it cannot finish.
    for (int waited = 0; g_named.load() > 0 && waited < 2000; waited++) usleep(1000);
}

// A forked child has only the thread that forked: no other save of its own.
void ForgetNamedFiles() { g_named.store(0); }

// ---------------------------------------------------------------------------
// The files of one save

// What a save does next.
enum Step {
    kReplace,      // go on with the temporary file
    kFallback,     // no replacement: in place (an existing file) or direct
    kDirect,       // the plain save's open()
    kAnotherName,  // the temporary name is taken (or none is made yet): pick one
    kInterrupted,  // a signal ended the wait for the lock: handle it, wait again
    kFail,         // `err` reaches the caller, naming the INI file
};
struct Next {
    Step step;
    int err = 0;
};

// The descriptors one save works through and the temporary file's name
// while it has one.  It owns no Python object, so its destructor may run on
// the exit-time unwind (the core's exit rule, core/thread_exit.hpp): it
// removes a named temporary file and closes the descriptors, system calls
// only.
struct Site {
    int target = -1;        // the existing file, O_RDWR (O_WRONLY where it may not be read)
    int dir = -1;           // the folder the replacement is made in (O_PATH)
    int temp = -1;          // the temporary file, O_RDWR
    bool readable = false;  // `target` can give back the earlier text
    bool unnamed = false;   // `temp` was made with O_TMPFILE; `proc` reaches it
    bool named = false;     // `leaf` names `temp` in `dir`
    bool synced = false;    // `temp` is flushed to disk
    bool counted = false;   // counted in g_named
    int attempts = 0;       // temporary names tried
    struct stat info {};    // the target's, when `target` is open
    std::string target_leaf;
    char leaf[64] = "";
    char proc[48] = "";

    Site() = default;
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;
    ~Site() {
        DropTemporary();
        if (target >= 0) close(target);
        if (dir >= 0) close(dir);
    }

    // Counts this save in g_named before it gives a name; false (not
    // counted) once the interpreter's exit waits for the count.
    bool BeginNaming() {
        g_named.fetch_add(1);
        if (g_exiting.load()) {
            g_named.fetch_sub(1);
            return false;
        }
        counted = true;
        return true;
    }

    // The temporary file has no name now.
    void Unnamed() {
        named = false;
        if (counted) g_named.fetch_sub(1);
        counted = false;
    }

    // Removes the temporary file's name, if it has one, and closes it.
    void DropTemporary() {
        if (named) unlinkat(dir, leaf, 0);
        Unnamed();
        unnamed = synced = false;
        if (temp >= 0) close(temp);
        temp = -1;
    }
};

// Runs `fn` (system calls only: it touches no Python object and throws
// nothing but bad_alloc, which it answers as ENOMEM) with the interpreter
// lock released.  Taking the lock back may end this thread at exit, by an
// unwind that passes through here.
template <typename F>
Next Released(F&& fn) {
    Next next{kFail, ENOMEM};
    PyThreadState* ts = PyEval_SaveThread();
    try {
        next = fn();
    } catch (const std::bad_alloc&) {
    }
    PyEval_RestoreThread(ts);
    return next;
}

// write(2) or pwrite(2) of all of data[from, to) at its own offset (`at`
// false: at the descriptor's position); 0 or an error number.
int WriteAll(int fd, const char* data, off_t from, off_t to, bool at) {
    while (from < to) {
        ssize_t n = at ? pwrite(fd, data + from, (size_t)(to - from), from)
                       : write(fd, data + from, (size_t)(to - from));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        from += n;
    }
    return 0;
}

// pread(2) of up to `size` bytes from offset 0 into `data`; the count read
// (less at the end of the file), or minus an error number.
ssize_t ReadAll(int fd, char* data, off_t size) {
    off_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, data + got, (size_t)(size - got), got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;
        got += n;
    }
    return (ssize_t)got;
}

// ---------------------------------------------------------------------------
// Where the save writes

enum class Found { kFile, kMissing, kOther };

// Follows the chain of symbolic links at the end of `path` (the folders on
// the way are the kernel's to resolve) to the file a plain open() would
// write: its path in `resolved`, with lstat's answer in `info`.  kMissing:
// nothing is there yet; kOther: not a regular file, a loop, or a path that
// names no file (no last part), which the plain open() reports.
Found Resolve(const std::string& path, std::string& resolved, struct stat& info) {
    resolved = path;
    for (int hop = 0; hop < 40; hop++) {
        if (resolved.empty() || resolved.back() == '/') return Found::kOther;
        if (lstat(resolved.c_str(), &info) != 0) return errno == ENOENT ? Found::kMissing : Found::kOther;
        if (!S_ISLNK(info.st_mode)) return S_ISREG(info.st_mode) ? Found::kFile : Found::kOther;
        char link[PATH_MAX];
        ssize_t n = readlink(resolved.c_str(), link, sizeof link);
        if (n <= 0 || n == (ssize_t)sizeof link) return Found::kOther;
        std::string next(link, (size_t)n);
        size_t slash = resolved.rfind('/');
        if (link[0] != '/' && slash != std::string::npos) next.insert(0, resolved, 0, slash + 1);
        resolved = std::move(next);
    }
    return Found::kOther;
}

// Whether the file system of `dir` has no inode left while it counts them
// (a file system that makes inodes as it needs them counts none).
bool OutOfInodes(int dir) {
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && fs.f_files > 0 && fs.f_ffree == 0;
}

// What an error of making a file in the folder means: the folder refuses a
// new name, or has no inode left for one, so the target itself may still be
// written; any other error (a full disk, a quota, no descriptor or memory
// left) reaches the caller.
Next Refusal(int err, const Site& s) {
    if (err == EACCES || err == EPERM || err == EROFS) return {kFallback};
    if (err == ENOSPC && s.dir >= 0 && OutOfInodes(s.dir)) return {kFallback};
    return {kFail, err};
}

// What an error of giving the temporary file the target's owner, extended
// attributes or mode means: the system cannot keep them on a new file (in
// place keeps them), unless it is a full disk, a quota, no memory or an I/O
// error, which reach the caller.
Next NotKept(int err) {
    if (err == ENOSPC || err == EDQUOT || err == ENOMEM || err == EIO) return {kFail, err};
    return {kFallback};
}

// What an error of giving the complete temporary file its name, or the
// target's, means: the system refuses to swap that name (a file mounted
// over it, another file system, a folder that keeps its names), or the
// error stands.
Next SwapRefusal(int err) {
    if (err == EBUSY || err == EXDEV || err == EPERM || err == EACCES) return {kFallback};
    return {kFail, err};
}

// The extended attribute names of `fd` into `names` (NUL-separated); their
// total length, 0 where the file system has none, or minus an error number.
ssize_t ListAttributes(int fd, std::vector<char>& names) {
    names.resize(256);
    for (;;) {
        ssize_t n = flistxattr(fd, names.data(), names.size());
        if (n >= 0) return n;
        if (errno == ENOTSUP) return 0;
        if (errno != ERANGE) return -errno;
        n = flistxattr(fd, nullptr, 0);
        if (n < 0) return -errno;
        names.resize((size_t)n + 256);
    }
}

// The value of the attribute `name` of `fd` into `value`; its length, or
// minus an error number.
ssize_t GetAttribute(int fd, const char* name, std::vector<char>& value) {
    if (value.empty()) value.resize(256);
    for (;;) {
        ssize_t n = fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0 || errno != ERANGE) return n >= 0 ? n : -errno;
        n = fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return -errno;
        value.resize((size_t)n + 256);
    }
}

bool Listed(const char* name, const std::vector<char>& names, ssize_t length) {
    for (const char* p = names.data(); p < names.data() + length; p += strlen(p) + 1)
        if (strcmp(p, name) == 0) return true;
    return false;
}

// Gives the temporary file every extended attribute of the target that this
// process can list and read (ACLs, security labels, user.*), and takes from
// it any the target has not (an ACL inherited from the folder's default).
Next CopyAttributes(Site& s) {
    std::vector<char> names, value, own;
    ssize_t length = ListAttributes(s.target, names);
    if (length < 0) return NotKept((int)-length);
    for (const char* p = names.data(); p < names.data() + length; p += strlen(p) + 1) {
        ssize_t n = GetAttribute(s.target, p, value);
        if (n == -ENODATA) continue;  // removed since it was listed
        if (n < 0) return NotKept((int)-n);
        if (fsetxattr(s.temp, p, value.data(), (size_t)n, 0) != 0) return NotKept(errno);
    }
    ssize_t own_length = ListAttributes(s.temp, own);
    if (own_length < 0) return NotKept((int)-own_length);
    for (const char* p = own.data(); p < own.data() + own_length; p += strlen(p) + 1)
        if (!Listed(p, names, length) && fremovexattr(s.temp, p) != 0 && errno != ENODATA) return NotKept(errno);
    return {kReplace};
}

// Gives the temporary file of an existing target the target's owner and
// group, extended attributes and permission bits, in that order (fchown may
// clear set-id bits and file capabilities), before it holds any text.
Next KeepMetadata(Site& s) {
    if (s.target < 0) return {kReplace};
    if (fchown(s.temp, s.info.st_uid, s.info.st_gid) != 0) return NotKept(errno);
    Next next = CopyAttributes(s);
    if (next.step != kReplace) return next;
    if (fchmod(s.temp, s.info.st_mode & 07777) != 0) return NotKept(errno);
    return next;
}

// Makes the temporary file unnamed in the folder (O_TMPFILE) and gives it
// the target's metadata.  kAnotherName: the file system cannot make unnamed
// files, or /proc, through which one is named later, is missing: a named
// one is made instead.  An existing target's is made 0600, to be given the
// target's mode; a new one's 0666, which the umask or the folder's default
// ACL reduce as for the plain save's new file.
Next CreateUnnamed(Site& s) {
    s.temp = openat(s.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, s.target >= 0 ? 0600 : 0666);
    if (s.temp < 0) {
        int err = errno;
        if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return {kAnotherName};
        return Refusal(err, s);
    }
    struct stat proc;
    snprintf(s.proc, sizeof s.proc, "/proc/self/fd/%d", s.temp);
    if (fstatat(AT_FDCWD, s.proc, &proc, AT_SYMLINK_NOFOLLOW) != 0) {
        s.DropTemporary();
        return {kAnotherName};
    }
    s.unnamed = true;
    return KeepMetadata(s);
}

// `leaf`: "." + at most 40 bytes of the target's name (never part of a
// character) + "." + `hex` + ".tmp": at most 62 bytes, given relative to the
// folder's descriptor, so it fits wherever the target's own path fits.
void NameTemporary(Site& s, const char* hex) {
    const std::string& base = s.target_leaf;
    size_t stem = std::min<size_t>(40, base.size());
    while (stem > 0 && stem < base.size() && (base[stem] & 0xC0) == 0x80) stem--;
    snprintf(s.leaf, sizeof s.leaf, ".%.*s.%.16s.tmp", (int)stem, base.data(), hex);
}

// Makes the named temporary file `leaf` (O_EXCL, which also refuses a link
// left at that name) and gives it the target's metadata.
Next CreateNamed(Site& s, const char* hex) {
    NameTemporary(s, hex);
    if (!s.BeginNaming()) return {kFail, ECANCELED};
    s.temp = openat(s.dir, s.leaf, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, s.target >= 0 ? 0600 : 0666);
    if (s.temp < 0) {
        int err = errno;
        s.Unnamed();
        return err == EEXIST ? Next{kAnotherName} : Refusal(err, s);
    }
    s.named = true;
    Next next = KeepMetadata(s);
    if (next.step != kReplace) s.DropTemporary();
    return next;
}

// Examines the target and prepares its replacement: the existing file is
// opened for writing (its error is the plain save's), its folder held by a
// descriptor and its attributes read (a folder that refuses to lose a name,
// append-only or immutable, takes no temporary file), and the temporary
// file is made.  A link that the kernel follows to a file which no name
// leads to by hand (a descriptor's entry under /proc, where /dev/stdout
// leads: "pipe:[...]", ".../a.ini (deleted)") is the kernel's to resolve:
// a regular file is rewritten in place, anything else written directly.
// So is a file that its name no longer holds once opened.
Next Prepare(const std::string& path, Site& s) {
    std::string resolved;
    Found found = Resolve(path, resolved, s.info);
    if (found == Found::kOther) return {kDirect};
    bool named = found == Found::kFile;
    if (found == Found::kMissing && stat(path.c_str(), &s.info) == 0) {
        if (!S_ISREG(s.info.st_mode)) return {kDirect};
        found = Found::kFile;
    }
    if (found == Found::kFile) {
        s.target = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        s.readable = s.target >= 0;
        if (!s.readable && errno == EACCES) s.target = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (s.target < 0) return errno == ENOENT ? Next{kDirect} : Next{kFail, errno};
        if (fstat(s.target, &s.info) != 0) return {kFail, errno};
        if (!S_ISREG(s.info.st_mode)) return {kDirect};
        struct stat there;
        if (!named || lstat(resolved.c_str(), &there) != 0 || there.st_dev != s.info.st_dev ||
            there.st_ino != s.info.st_ino)
            return {kFallback};
    }
    size_t slash = resolved.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : resolved.substr(0, slash);
    s.target_leaf = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
    s.dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (s.dir < 0) return Refusal(errno, s);
    struct statx attributes;
    if (statx(s.dir, "", AT_EMPTY_PATH, 0, &attributes) == 0 &&
        (attributes.stx_attributes & attributes.stx_attributes_mask & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)))
        return {kFallback};
    Next next = CreateUnnamed(s);
    if (next.step != kReplace && next.step != kAnotherName) s.DropTemporary();
    return next;
}

// Flushes the complete temporary file to disk and swaps it in.  An unnamed
// one is given the name `leaf` and renamed at once, in this one stretch
// without the interpreter lock, where the interpreter cannot end the
// thread (and its exit waits for the stretch to end); a named one must
// still be the file its name holds (someone who may write the folder can
// put a link there): otherwise EEXIST, with the target untouched.
Next Publish(Site& s, const char* hex) {
    if (!s.synced) {
        if (fsync(s.temp) != 0) return {kFail, errno};
        s.synced = true;
    }
    if (s.unnamed) {
        NameTemporary(s, hex);
        if (!s.BeginNaming()) return {kFail, ECANCELED};
        if (linkat(AT_FDCWD, s.proc, s.dir, s.leaf, AT_SYMLINK_FOLLOW) != 0) {
            int err = errno;
            s.Unnamed();
            return err == EEXIST ? Next{kAnotherName} : SwapRefusal(err);
        }
        s.named = true;
    } else {
        struct stat mine, there;
        if (fstat(s.temp, &mine) != 0) return {kFail, errno};
        if (fstatat(s.dir, s.leaf, &there, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_ino != there.st_ino ||
            mine.st_dev != there.st_dev)
            return {kFail, EEXIST};
    }
    if (renameat(s.dir, s.leaf, s.dir, s.target_leaf.c_str()) == 0) {
        s.Unnamed();
        return {kReplace};
    }
    // The descriptor stays open: an in-place save reads the text back.
    int err = errno;
    if (unlinkat(s.dir, s.leaf, 0) == 0 || errno == ENOENT) s.Unnamed();
    return SwapRefusal(err);
}

// ---------------------------------------------------------------------------
// In place

// Grows the regular file `fd` from `old` to `size` bytes without changing
// any of its first `old` bytes; 0 or an error number, with the file cut back
// to `old` bytes on failure.  fallocate reserves the blocks, so a full disk
// or a size limit fails here rather than halfway through the rewriting.
// Linux's own call, not posix_fallocate: where the file system cannot
// reserve, the C library's posix_fallocate emulates it by reading the file,
// which fails (EBADF) on a write-only descriptor.  fallocate says so
// instead (EOPNOTSUPP; EINVAL, ENOSYS), and the new tail is then written
// past the old end: that too grows the file to its new length, and touches
// nothing before the old end.
int Grow(int fd, const char* data, off_t old, off_t size) {
    int err;
    do err = fallocate(fd, 0, 0, size) == 0 ? 0 : errno;
    while (err == EINTR);
    if (err == EOPNOTSUPP || err == EINVAL || err == ENOSYS) err = WriteAll(fd, data, old, size, true);
    if (err) {
        struct stat now;
        if (fstat(fd, &now) == 0 && now.st_size != old) (void)ftruncate(fd, old);
    }
    return err;
}

// Rewrites the target with data[0, size) once nothing known can stop it
// part-way: the size limit (RLIMIT_FSIZE) must allow the larger of the old
// and new length (the earlier text may have to be written back), and the
// free space must hold the whole new text (a copy-on-write file system
// needs new blocks to overwrite).  The earlier text is read first; a
// failure after the first byte changed writes it back and cuts the file to
// its old length.  The caller holds the lock.
int Rewrite(Site& s, const char* data, off_t size) {
    const int fd = s.target;
    struct stat now;
    if (fstat(fd, &now) != 0) return errno;
    off_t old = now.st_size;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        (rlim_t)std::max(old, size) > limit.rlim_cur)
        return EFBIG;
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && fs.f_blocks > 0) {
        unsigned long long unit = fs.f_frsize ? (unsigned long long)fs.f_frsize : (unsigned long long)fs.f_bsize;
        // The superuser may also write the blocks that ext2/3/4 keep back for
        // it, as the plain save's write would.  Elsewhere f_bfree counts
        // blocks nobody may write (btrfs: its own reserve), so only there.
        constexpr long kExtMagic = 0xEF53;
        const unsigned long long free_blocks =
            geteuid() == 0 && fs.f_type == kExtMagic ? fs.f_bfree : fs.f_bavail;
        if (unit && ((unsigned long long)size + unit - 1) / unit > free_blocks) return ENOSPC;
    }
    std::string earlier;
    if (s.readable) {
        earlier.resize((size_t)old);
        ssize_t got = ReadAll(fd, &earlier[0], old);
        if (got < 0) return (int)-got;
        old = got;
    }
    int err = size > old ? Grow(fd, data, old, size) : 0;
    if (err) return err;  // nothing before the old end has changed
    err = WriteAll(fd, data, 0, size, true);
    if (!err && old > size && ftruncate(fd, size) != 0) err = errno;
    if (!err && fsync(fd) != 0) err = errno;
    if (err) {
        if (s.readable) (void)WriteAll(fd, earlier.data(), 0, old, true);
        if (fstat(fd, &now) == 0 && now.st_size != old) (void)ftruncate(fd, old);
        (void)fsync(fd);
    }
    return err;
}

// Takes the exclusive open-file-description lock on the whole target
// (waiting for any other save of this module that holds it), rewrites it
// and lets the lock go.  The lock is held only here, without the
// interpreter lock and while no Python code can run, so a holder never
// waits for anything that a waiter holds.  Where the system has no such
// lock (EINVAL, ENOLCK: an old kernel, a file system without locks) the
// file is rewritten unlocked.  So it is where the lock in the way is a
// record lock of this process (fcntl.lockf on a file object of its own),
// which would never be let go while this thread waits; no other save can
// hold the file then, since its lock would conflict with that one.
Next LockedRewrite(Site& s, const char* data, off_t size) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    struct flock holder = lock;
    bool own = fcntl(s.target, F_OFD_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid == getpid();
    bool locked = !own && fcntl(s.target, F_OFD_SETLKW, &lock) == 0;
    if (!own && !locked && errno == EINTR) return {kInterrupted};
    int err = Rewrite(s, data, size);
    if (locked) {
        lock.l_type = F_UNLCK;
        (void)fcntl(s.target, F_OFD_SETLK, &lock);
    }
    return err ? Next{kFail, err} : Next{kReplace};
}

// Rewrites the existing target in place with `text` (bytes, borrowed); an
// error names the INI file `name`.  A signal that ends the wait for the
// lock runs its handler (which may raise, with nothing written) and the
// wait begins again.
void WriteInPlace(Site& s, PyObject* text, PyObject* name) {
    const char* data = PyBytes_AS_STRING(text);
    const off_t size = (off_t)PyBytes_GET_SIZE(text);
    for (;;) {
        Next next = Released([&] { return LockedRewrite(s, data, size); });
        if (next.step == kInterrupted) {
            if (PyErr_CheckSignals() < 0) throw core::PyErrSet{};
            continue;
        }
        if (next.step == kFail) Fail(next.err, name);
        return;
    }
}

// The complete text of the temporary file, as a new bytes object, for an
// in-place save after the swap was refused.
Ref ReadBack(Site& s, PyObject* name) {
    struct stat info;
    Next next = Released([&] { return fstat(s.temp, &info) == 0 ? Next{kReplace} : Next{kFail, errno}; });
    if (next.step == kFail) Fail(next.err, name);
    Ref text = core::RequireRef(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)info.st_size));
    char* data = PyBytes_AS_STRING(text.get());
    next = Released([&] {
        ssize_t got = ReadAll(s.temp, data, info.st_size);
        if (got < 0) return Next{kFail, (int)-got};
        return got == info.st_size ? Next{kReplace} : Next{kFail, EIO};
    });
    if (next.step == kFail) Fail(next.err, name);
    return text;
}

// ---------------------------------------------------------------------------
// The save

// The file system path that `name` (borrowed) gives the plain save's
// open(), as bytes in `path`; false (no error pending) when it gives none
// that could be replaced: not a path, a text the file system encoding
// refuses, an embedded NUL.  The plain open() then reports what it reports.
// May run Python code (__fspath__).
bool PathOf(PyObject* name, std::string& path) {
    Ref fspath = Ref::steal(PyOS_FSPath(name));
    if (!fspath) {
        if (core::CatchPending(PyExc_TypeError)) return false;  // a descriptor, say
        throw core::PyErrSet{};
    }
    Ref bytes = PyBytes_Check(fspath.get()) ? std::move(fspath)
                                            : Ref::steal(PyUnicode_EncodeFSDefault(fspath.get()));
    if (!bytes) {
        if (core::CatchPending(PyExc_UnicodeError)) return false;
        throw core::PyErrSet{};
    }
    const char* data = PyBytes_AS_STRING(bytes.get());
    const size_t size = (size_t)PyBytes_GET_SIZE(bytes.get());
    if (memchr(data, 0, size)) return false;
    path.assign(data, size);
    return true;
}

// 16 random hexadecimal digits into `hex` (17 bytes) from os.urandom, the
// os module as imported at load.  May run Python code.
void RandomHex(Function* f, char* hex) {
    PyObject** st = f->state;
    Ref nbytes = core::Long(8);
    Ref raw = core::CallMethod(st[kOsModule], st[kUrandom], nbytes.get());
    Ref digits = core::CallMethod(raw.get(), st[kHex]);
    Py_ssize_t length;
    const char* text = PyUnicode_AsUTF8AndSize(digits.get(), &length);
    if (!text) throw core::PyErrSet{};
    snprintf(hex, 17, "%.*s", (int)std::min<Py_ssize_t>(length, 16), text);
}

}  // namespace

void InstallExitWait() {
    static bool fork_handler = false;
    if (!fork_handler) fork_handler = pthread_atfork(nullptr, nullptr, ForgetNamedFiles) == 0;
    g_exiting.store(false);
    if (!g_exit_wait_registered) g_exit_wait_registered = Py_AtExit(WaitForNamedFiles) == 0;
}

PyObject* Save(Function* f, PyObject* const* a) {
    PyObject** st = f->state;
    PyObject* self = a[0];
    Ref name = core::GetAttr(self, st[kFileName]);
    Ref codec = core::GetAttr(self, st[kEncodingName]);
    // builtins.open, read once, as the plain save reads it.  Only the
    // interpreter's own `open` is stood in for.  A replaced built-in (a test
    // suite's stand-in, say) gets the plain save's call and the file is left
    // to it: the routes below would write the text to disk behind its back,
    // or give it a descriptor it would never write to and rename that empty
    // file over the target.
    Ref open = core::Builtin(f, st[kOpen]);
    if (open.get() != st[kIoOpen]) {
        WriteOpened(f, self, open.get(), name.get(), codec.get(), false);
        Py_RETURN_NONE;
    }
    Site s;
    Next next{kDirect};
    std::string path;
    // A hundred names taken is no want of room: that error stands.
    auto another_name = [&] {
        if (++s.attempts > 100) next = {kFail, EEXIST};
        return next.step == kAnotherName;
    };
    char hex[17] = "";
    if (PathOf(name.get(), path)) {
        next = Released([&] { return Prepare(path, s); });
        while (next.step == kAnotherName && another_name()) {
            RandomHex(f, hex);
            next = Released([&] { return CreateNamed(s, hex); });
        }
    }
    if (next.step == kReplace) {
        Ref fd = core::Long(s.temp);
        WriteOpened(f, self, open.get(), fd.get(), codec.get(), true);
        do {
            if (s.unnamed) RandomHex(f, hex);
            next = Released([&] { return Publish(s, hex); });
        } while (next.step == kAnotherName && another_name());
        if (next.step == kReplace) Py_RETURN_NONE;
        if (next.step == kFallback && s.target >= 0) {
            // The swap was refused: the text already written goes in place.
            Ref text = ReadBack(s, name.get());
            WriteInPlace(s, text.get(), name.get());
            Py_RETURN_NONE;
        }
    }
    if (next.step == kFail) Fail(next.err, name.get());
    if (next.step == kFallback && s.target >= 0) {
        Ref text = Render(f, self, codec.get());
        WriteInPlace(s, text.get(), name.get());
        Py_RETURN_NONE;
    }
    WriteOpened(f, self, open.get(), name.get(), codec.get(), false);
    Py_RETURN_NONE;
}

}  // namespace ostravel
