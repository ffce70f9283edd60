// TStream: stream files and object records.
//
// A stream file is the stream's content byte for byte; an object record is
// exactly what `pickle.dumps(obj)` returns.  Files go through the
// interpreter's built-in `open` inside a `with` block, so they are closed
// before the method returns, also when a step fails.
#include "pellucor.hpp"

namespace pellucor {
namespace {

using core::Function;
using core::Ref;

// open(FileName, mode) with the interpreter's own `open`, looked up at each
// use (a module attribute of that name does not shadow it).  May run Python
// code (a replaced built-in, a path object's __fspath__).
Ref Open(Function* f, PyObject* name, int mode) {
    Ref open = core::Builtin(f, f->state[kOpen]);
    return core::Call(open.get(), name, f->state[mode]);
}

// LoadFromFile(FileName): FileNotFoundError(FileName) when os.path.exists
// says no; otherwise a new io.BytesIO of the file's content, read inside
// `with open(FileName, "rb")` (core::With: the file's __exit__ sees the
// body's exception as sys.exc_info()), then positioned at 0.  May run
// Python code.
PyObject* LoadFromFile(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* name = a[1];
    Ref os = ModAttr(f, kOs);
    Ref path = core::GetAttr(os.get(), f->state[kPath]);
    Ref found = core::CallMethod(path.get(), f->state[kExists], name);
    if (!core::Truth(found.get())) {
        // The name alone, exactly as passed, is the exception's only argument.
        Ref exc = core::RequireRef(PyObject_CallOneArg(PyExc_FileNotFoundError, name));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        return nullptr;
    }
    Ref file = Open(f, name, kModeRb);
    core::With(file.get(), [&](PyObject* fobj) {
        Ref cls = IoAttr(f, kBytesIO);
        Ref data = core::CallMethod(fobj, f->state[kRead]);
        Ref stream = core::Call(cls.get(), data.get());
        core::SetAttr(self, f->state[kStream], stream.get());
    });
    Ref zero = core::Long(0);
    FetchStreamMethod(f, self, kSeek, kMethSeek)(zero.get());
    Py_RETURN_NONE;
}

// SaveToFile(FileName): the whole content written inside
// `with open(FileName, "wb")`, the stream's position restored.  May run
// Python code.
PyObject* SaveToFile(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref file = Open(f, a[1], kModeWb);
    core::With(file.get(), [&](PyObject* fobj) {
        Ref current = FetchStreamMethod(f, self, kTell, kMethTell)();
        Ref zero = core::Long(0);
        FetchStreamMethod(f, self, kSeek, kMethSeek)(zero.get());
        // As in `f.write(self._stream.read())`: the file's method is fetched first.
        core::Method write(fobj, f->state[kWrite]);
        Ref data = FetchStreamMethod(f, self, kRead, kMethRead)();
        write(data.get());
        FetchStreamMethod(f, self, kSeek, kMethSeek)(current.get());
    });
    Py_RETURN_NONE;
}

// WriteObject(obj): pickle.dumps(obj) written into a cleared stream, which
// is then positioned at 0.  May run Python code.
PyObject* WriteObject(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref pickle = ModAttr(f, kPickle);
    Ref data = core::CallMethod(pickle.get(), f->state[kDumps], a[1]);
    pickle.reset();
    // Through the instance, so a subclass's own Clear is the one that runs.
    core::CallMethod(self, f->state[kClear]);
    FetchStreamMethod(f, self, kWrite, kMethWrite)(data.get());
    Ref zero = core::Long(0);
    FetchStreamMethod(f, self, kSeek, kMethSeek)(zero.get());
    Py_RETURN_NONE;
}

// ReadObject(): pickle.loads of everything from position 0.  May run
// Python code.
PyObject* ReadObject(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref zero = core::Long(0);
    FetchStreamMethod(f, self, kSeek, kMethSeek)(zero.get());
    // As in `pickle.loads(self._stream.read())`: `loads` is fetched first.
    Ref pickle = ModAttr(f, kPickle);
    Ref loads = core::GetAttr(pickle.get(), f->state[kLoads]);
    Ref data = FetchStreamMethod(f, self, kRead, kMethRead)();
    return core::Call(loads.get(), data.get()).release();
}

}  // namespace

void StreamFileMembers(core::ClassBody& b) {
    Ref Str = b.Name("str");
    b.Method({"LoadFromFile", "self FileName", LoadFromFile, "從檔案載入"}, nullptr,
             core::MakeDict({{"FileName", Str.get()}}).get());
    b.Method({"SaveToFile", "self FileName", SaveToFile, "儲存至檔案"}, nullptr,
             core::MakeDict({{"FileName", Str.get()}}).get());
    b.Method({"WriteObject", "self obj", WriteObject, "序列化並寫入任意 Python 物件（包含 dataclass）"});
    b.Method({"ReadObject", "self", ReadObject, "讀取並還原先前 WriteObject() 寫入的 Python 物件"});
}

}  // namespace pellucor
