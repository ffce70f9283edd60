// TStream: positioning, measuring, reading, writing, clearing and resizing.
//
// Each body is what the equivalent Python method does, step for step:
// `self._stream` is fetched anew for every call made on it, module
// attributes (`io`) are looked up when used, and built-ins (`isinstance`,
// `len`, `min`) are the interpreter's own.
#include "pellucor.hpp"

namespace pellucor {
namespace {

using core::Function;
using core::Ref;

// isinstance(obj, tp) for a built-in type: the exact check first, then the
// interpreter's full test (which also honours a `__class__` override).
inline bool IsInstance(PyObject* obj, PyTypeObject* tp) {
    if (Py_IS_TYPE(obj, tp) || PyType_IsSubtype(Py_TYPE(obj), tp)) return true;
    return core::Require(PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(tp))) != 0;
}

// obj[:stop]
inline Ref HeadSlice(PyObject* obj, PyObject* stop) {
    Ref slice = core::RequireRef(PySlice_New(nullptr, stop, nullptr));
    return core::RequireRef(PyObject_GetItem(obj, slice.get()));
}

PyObject* Init(Function* f, PyObject* const* a) {
    Ref stream = NewBytesIO(f);
    core::SetAttr(a[0], f->state[kStream], stream.get());
    Py_RETURN_NONE;
}

// Position (getter): self._stream.tell()
PyObject* PositionGet(Function* f, PyObject* const* a) {
    return core::CallMethod(Stream(f, a[0]).get(), f->state[kTell]).release();
}

// Position (setter): self._stream.seek(value, io.SEEK_SET); result dropped.
PyObject* PositionSet(Function* f, PyObject* const* a) {
    Ref stream = Stream(f, a[0]);
    Ref origin = IoAttr(f, kSeekSet);
    core::CallMethod(stream.get(), f->state[kSeek], a[1], origin.get());
    Py_RETURN_NONE;
}

// Size: four calls on the stream; the position is restored, nothing copied.
PyObject* SizeGet(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref current = core::CallMethod(Stream(f, self).get(), f->state[kTell]);
    {
        Ref stream = Stream(f, self);
        Ref zero = core::Long(0);
        Ref origin = IoAttr(f, kSeekEnd);
        core::CallMethod(stream.get(), f->state[kSeek], zero.get(), origin.get());
    }
    Ref size = core::CallMethod(Stream(f, self).get(), f->state[kTell]);
    {
        Ref stream = Stream(f, self);
        Ref origin = IoAttr(f, kSeekSet);
        core::CallMethod(stream.get(), f->state[kSeek], current.get(), origin.get());
    }
    return size.release();
}

PyObject* Seek(Function* f, PyObject* const* a) {
    return core::CallMethod(Stream(f, a[0]).get(), f->state[kSeek], a[1], a[2]).release();
}

// Read(Buffer, Count): reads whatever Buffer is; only a bytearray receives
// the data, over its first len(data) bytes.
PyObject* Read(Function* f, PyObject* const* a) {
    PyObject* buffer = a[1];
    Ref data = core::CallMethod(Stream(f, a[0]).get(), f->state[kRead], a[2]);
    if (IsInstance(buffer, &PyByteArray_Type)) {
        Ref n = core::Long(core::RequireSize(PyObject_Size(data.get())));
        Ref slice = core::RequireRef(PySlice_New(nullptr, n.get(), nullptr));
        core::Require(PyObject_SetItem(buffer, slice.get(), data.get()));
        return n.release();
    }
    return PyLong_FromSsize_t(core::RequireSize(PyObject_Size(data.get())));
}

// Write(Buffer, Count): writes Buffer[:Count] and returns Count itself.
PyObject* Write(Function* f, PyObject* const* a) {
    PyObject* buffer = a[1];
    PyObject* count = a[2];
    if (!IsInstance(buffer, &PyBytes_Type) && !IsInstance(buffer, &PyByteArray_Type)) {
        PyErr_SetString(PyExc_TypeError, "Buffer must be bytes or bytearray");
        return nullptr;
    }
    // As in `self._stream.write(Buffer[:Count])`: the method is fetched
    // before the slice is taken.
    Ref stream = Stream(f, a[0]);
    PyObject* meth = nullptr;
    int unbound = _PyObject_GetMethod(stream.get(), f->state[kWrite], &meth);
    Ref method = Ref::steal(meth);
    if (!method) return nullptr;
    Ref part = HeadSlice(buffer, count);
    if (unbound) {
        PyObject* args[] = {stream.get(), part.get()};
        core::RequireRef(PyObject_Vectorcall(method.get(), args, 2, nullptr));
    } else {
        PyObject* args[] = {nullptr, part.get()};
        core::RequireRef(PyObject_Vectorcall(method.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    return Py_NewRef(count);
}

PyObject* ReadBuffer(Function* f, PyObject* const* a) {
    return core::CallMethod(Stream(f, a[0]).get(), f->state[kRead], a[1]).release();
}

PyObject* WriteBuffer(Function* f, PyObject* const* a) {
    core::CallMethod(Stream(f, a[0]).get(), f->state[kWrite], a[1]);
    Py_RETURN_NONE;
}

// Clear: a new empty stream; the old one is released, not closed.
PyObject* Clear(Function* f, PyObject* const* a) {
    Ref stream = NewBytesIO(f);
    core::SetAttr(a[0], f->state[kStream], stream.get());
    Py_RETURN_NONE;
}

// SetSize(NewSize): cuts or zero-extends a copy of the content into a new
// stream and keeps the position unless it lies beyond the new size.
PyObject* SetSize(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* new_size = a[1];
    Ref zero = core::Long(0);
    // Refused before anything changes: the final seek could not take a
    // negative position, and the stream would already have been replaced.
    if (core::Compare(new_size, zero.get(), Py_LT)) {
        PyErr_SetString(PyExc_ValueError, "NewSize must be >= 0");
        return nullptr;
    }
    Ref current = core::CallMethod(Stream(f, self).get(), f->state[kTell]);
    Ref data = core::CallMethod(Stream(f, self).get(), f->state[kGetvalue]);
    Ref length = core::Long(core::RequireSize(PyObject_Size(data.get())));
    if (core::Compare(new_size, length.get(), Py_LT)) {
        data = HeadSlice(data.get(), new_size);
    } else {
        Ref missing = core::RequireRef(PyNumber_Subtract(new_size, length.get()));
        Ref fill = core::RequireRef(PyNumber_Multiply(f->state[kZeroByte], missing.get()));
        data = core::RequireRef(PyNumber_InPlaceAdd(data.get(), fill.get()));
    }
    Ref stream = NewBytesIO(f, data.get());
    core::SetAttr(self, f->state[kStream], stream.get());
    stream.reset();
    // min(current, NewSize): the first argument unless the second is smaller.
    PyObject* target = core::Compare(new_size, current.get(), Py_LT) ? new_size : current.get();
    core::CallMethod(Stream(f, self).get(), f->state[kSeek], target);
    Py_RETURN_NONE;
}

}  // namespace

void StreamBody(core::ClassBody& b) {
    Ref Int = b.Name("int"), Bytes = b.Name("bytes"), Property = b.Name("property");
    Ref io = b.Name("io");
    Ref seek_set = core::GetAttr(io.get(), Ref::steal(core::Require(PyUnicode_FromString("SEEK_SET"))).get());

    b.Method({"__init__", "self", Init});

    Ref pos_get = b.MakeMethod({"Position", "self", PositionGet}, nullptr,
                               core::MakeDict({{"return", Int.get()}}).get());
    Ref pos_set = b.MakeMethod({"Position", "self value", PositionSet}, nullptr,
                               core::MakeDict({{"value", Int.get()}}).get());
    b.Set("Position", core::Call(Property.get(), pos_get.get(), pos_set.get()).get());

    Ref size_get = b.MakeMethod({"Size", "self", SizeGet}, nullptr, core::MakeDict({{"return", Int.get()}}).get());
    b.Set("Size", core::Call(Property.get(), size_get.get()).get());

    b.Method({"Seek", "self Offset Origin", Seek, "移動資料指標"}, core::MakeTuple({seek_set.get()}).get(),
             core::MakeDict({{"Offset", Int.get()}, {"Origin", Int.get()}, {"return", Int.get()}}).get());
    b.Method({"Read", "self Buffer Count", Read, "讀取 Count 個位元組到 Buffer"}, nullptr,
             core::MakeDict({{"Count", Int.get()}, {"return", Int.get()}}).get());
    b.Method({"Write", "self Buffer Count", Write, "寫入 Count 個位元組"}, nullptr,
             core::MakeDict({{"Count", Int.get()}, {"return", Int.get()}}).get());
    b.Method({"ReadBuffer", "self Count", ReadBuffer, "讀取指定長度的 bytes"}, nullptr,
             core::MakeDict({{"Count", Int.get()}, {"return", Bytes.get()}}).get());
    b.Method({"WriteBuffer", "self Data", WriteBuffer, "直接寫入 bytes"}, nullptr,
             core::MakeDict({{"Data", Bytes.get()}}).get());
    b.Method({"Clear", "self", Clear, "清空資料"});
    b.Method({"SetSize", "self NewSize", SetSize, "設定串流大小"}, nullptr,
             core::MakeDict({{"NewSize", Int.get()}}).get());

    StreamFileMembers(b);
}

// TMemoryStream.__init__: super().__init__() with the class cell fixed to
// TMemoryStream, so a class placed between it and TStream in a subclass's
// method resolution order is the one that runs.
PyObject* MemoryInit(Function* f, PyObject* const* a) {
    Ref super = core::Call(reinterpret_cast<PyObject*>(&PySuper_Type), f->state[kMemoryClass], a[0]);
    core::CallMethod(super.get(), f->state[kInit]);
    Py_RETURN_NONE;
}

}  // namespace pellucor
