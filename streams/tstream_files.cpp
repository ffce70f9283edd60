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

// type(obj).<name> bound to obj, as the interpreter looks up `__enter__` and
// `__exit__`; AttributeError(name) when the type lacks it.
Ref SpecialMethod(PyObject* obj, PyObject* name) {
    PyObject* attr = _PyType_Lookup(Py_TYPE(obj), name);  // borrowed
    if (!attr) {
        PyErr_SetObject(PyExc_AttributeError, name);
        throw core::PyErrSet{};
    }
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (!get) return Ref::borrow(attr);
    return core::RequireRef(get(attr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

// `with manager as value: body(value)`.  `__exit__` sees the body's
// exception and may suppress it, as in the interpreter; an exception raised
// by `__exit__` itself carries the body's one as its context.
template <typename Body>
void With(Function* f, PyObject* manager, Body&& body) {
    Ref enter = SpecialMethod(manager, f->state[kEnter]);
    Ref exit = SpecialMethod(manager, f->state[kExit]);
    Ref value = core::RequireRef(PyObject_CallNoArgs(enter.get()));
    bool failed = false;
    try {
        body(value.get());
    } catch (const core::PyErrSet&) {
        failed = true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        failed = true;
    }
    if (!failed) {
        core::Call(exit.get(), Py_None, Py_None, Py_None);
        return;
    }
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    PyErr_NormalizeException(&type, &val, &tb);
    if (tb) PyException_SetTraceback(val, tb);
    PyObject* args[] = {type, val, tb ? tb : Py_None};
    Ref res = Ref::steal(PyObject_Vectorcall(exit.get(), args, 3, nullptr));
    int suppress = res ? PyObject_IsTrue(res.get()) : -1;
    if (suppress < 0) {
        _PyErr_ChainExceptions(type, val, tb);
        throw core::PyErrSet{};
    }
    if (suppress) {
        Py_XDECREF(type);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return;
    }
    PyErr_Restore(type, val, tb);
    throw core::PyErrSet{};
}

// open(FileName, mode) with the interpreter's own `open`, looked up at each use.
Ref Open(Function* f, PyObject* name, int mode) {
    Ref open = Builtin(f, kOpen);
    return core::Call(open.get(), name, f->state[mode]);
}

PyObject* LoadFromFile(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* name = a[1];
    Ref os = ModAttr(f, kOs);
    Ref path = core::GetAttr(os.get(), f->state[kPath]);
    Ref found = core::CallMethod(path.get(), f->state[kExists], name);
    if (!core::Require(PyObject_IsTrue(found.get()))) {
        // The name alone, exactly as passed, is the exception's only argument.
        Ref exc = core::RequireRef(PyObject_CallOneArg(PyExc_FileNotFoundError, name));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        return nullptr;
    }
    Ref file = Open(f, name, kModeRb);
    With(f, file.get(), [&](PyObject* fobj) {
        Ref cls = IoAttr(f, kBytesIO);
        Ref data = core::CallMethod(fobj, f->state[kRead]);
        Ref stream = core::Call(cls.get(), data.get());
        core::SetAttr(self, f->state[kStream], stream.get());
    });
    Ref zero = core::Long(0);
    core::CallMethod(Stream(f, self).get(), f->state[kSeek], zero.get());
    Py_RETURN_NONE;
}

PyObject* SaveToFile(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref file = Open(f, a[1], kModeWb);
    With(f, file.get(), [&](PyObject* fobj) {
        Ref current = core::CallMethod(Stream(f, self).get(), f->state[kTell]);
        Ref zero = core::Long(0);
        core::CallMethod(Stream(f, self).get(), f->state[kSeek], zero.get());
        // As in `f.write(self._stream.read())`: the file's method is fetched first.
        PyObject* meth = nullptr;
        int unbound = _PyObject_GetMethod(fobj, f->state[kWrite], &meth);
        Ref write = Ref::steal(meth);
        if (!write) throw core::PyErrSet{};
        Ref data = core::CallMethod(Stream(f, self).get(), f->state[kRead]);
        if (unbound)
            core::Call(write.get(), fobj, data.get());
        else
            core::Call(write.get(), data.get());
        core::CallMethod(Stream(f, self).get(), f->state[kSeek], current.get());
    });
    Py_RETURN_NONE;
}

PyObject* WriteObject(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref pickle = ModAttr(f, kPickle);
    Ref data = core::CallMethod(pickle.get(), f->state[kDumps], a[1]);
    pickle.reset();
    // Through the instance, so a subclass's own Clear is the one that runs.
    core::CallMethod(self, f->state[kClear]);
    core::CallMethod(Stream(f, self).get(), f->state[kWrite], data.get());
    Ref zero = core::Long(0);
    core::CallMethod(Stream(f, self).get(), f->state[kSeek], zero.get());
    Py_RETURN_NONE;
}

PyObject* ReadObject(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref zero = core::Long(0);
    core::CallMethod(Stream(f, self).get(), f->state[kSeek], zero.get());
    // As in `pickle.loads(self._stream.read())`: `loads` is fetched first.
    Ref pickle = ModAttr(f, kPickle);
    Ref loads = core::GetAttr(pickle.get(), f->state[kLoads]);
    Ref data = core::CallMethod(Stream(f, self).get(), f->state[kRead]);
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
