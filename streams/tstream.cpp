// TStream: positioning, measuring, reading, writing, clearing and resizing.
//
// Each body is what the equivalent Python method does, step for step:
// `self._stream` is fetched anew for every call made on it, module
// attributes (`io`) are looked up when used, and built-ins (`isinstance`,
// `len`, `min`) are the interpreter's own.
#include <cstring>

#include "pellucor.hpp"

namespace pellucor {

// Tell's generic path, out of line so that its fast path stays small.
core::Ref TellSlow(core::Function* f, PyObject* self) { return FetchStreamMethodSlow(f, self, kTell)(); }

// Reached only when the inline plain read did not give a plain io.BytesIO;
// that read ran no Python code, so repeating it here gives the same answer
// and the direct call cannot apply: the core's LOAD_METHOD fetch.
StreamMethod FetchStreamMethodSlow(core::Function* f, PyObject* self, int name) {
    core::Ref stream = core::ReadAttrValue(f, self, f->state[kStream]);
    StreamMethod m;
    m.method.emplace(stream.get(), f->state[name]);
    return m;
}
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

// __init__: self._stream = io.BytesIO().  May run Python code.
PyObject* Init(Function* f, PyObject* const* a) {
    Ref stream = NewBytesIO(f);
    core::SetAttr(a[0], f->state[kStream], stream.get());
    Py_RETURN_NONE;
}

// Position (getter): self._stream.tell().  May run Python code.
PyObject* PositionGet(Function* f, PyObject* const* a) {
    return Tell(f, a[0]).release();
}

// Position (setter): self._stream.seek(value, io.SEEK_SET); result dropped.
// As in Python, `seek` is fetched before `io.SEEK_SET` is looked up.  May
// run Python code.
PyObject* PositionSet(Function* f, PyObject* const* a) {
    StreamMethod seek = FetchStreamMethod(f, a[0], kSeek, kMethSeek);
    Ref origin = IoAttr(f, kSeekSet);
    seek(a[1], origin.get());
    Py_RETURN_NONE;
}

// Size: four calls on the stream; the position is restored, nothing copied.
// Each step fetches `_stream` and then its method before the origin is
// looked up, as the Python statements do.  May run Python code.
PyObject* SizeGet(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref zero = core::Long(0);
    Ref current = Tell(f, self);
    {
        StreamMethod seek = FetchStreamMethod(f, self, kSeek, kMethSeek);
        Ref origin = IoAttr(f, kSeekEnd);
        seek(zero.get(), origin.get());
    }
    Ref size = Tell(f, self);
    {
        StreamMethod seek = FetchStreamMethod(f, self, kSeek, kMethSeek);
        Ref origin = IoAttr(f, kSeekSet);
        seek(current.get(), origin.get());
    }
    return size.release();
}

// self._stream.seek(Offset, Origin).  May run Python code.
PyObject* Seek(Function* f, PyObject* const* a) {
    return FetchStreamMethod(f, a[0], kSeek, kMethSeek)(a[1], a[2]).release();
}

// The one refusal of Read: a writable buffer other than a bytearray cannot
// grow, so the count must fit it.
const char kReadCountMessage[] = "Count must be between 0 and the size of Buffer in bytes";

// The size in bytes of `obj`'s writable, contiguous buffer, or -1 when it
// has none: no buffer interface, or an exporter that refuses a writable
// contiguous view (BufferError: bytes, a read-only mmap, a strided
// memoryview).  Any other failure (a closed mmap, a released memoryview)
// passes on.  The view lives only while its size is read: no Python code
// runs in between (in this interpreter only C types export buffers).
Py_ssize_t WritableSize(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj)) return -1;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_WRITABLE) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_BufferError)) throw core::PyErrSet{};
        PyErr_Clear();
        return -1;
    }
    Py_ssize_t size = view.len;
    PyBuffer_Release(&view);
    return size;
}

// memoryview(buffer).cast("B")[:n] = data, with n = len(data) taken by the
// caller: the bytes of `data` over the start of `buffer`, with the errors
// that assignment gives.  Both views are taken and released here with no
// Python code in between, so an mmap closed or a view released while the
// stream was read is reported, never written to.
void FillBuffer(PyObject* buffer, PyObject* data, Py_ssize_t n) {
    Py_buffer dst;
    if (PyObject_GetBuffer(buffer, &dst, PyBUF_WRITABLE) < 0) throw core::PyErrSet{};
    Py_buffer src;
    if (PyObject_GetBuffer(data, &src, PyBUF_FULL_RO) < 0) {
        PyBuffer_Release(&dst);
        throw core::PyErrSet{};
    }
    // The slice [:n] of the byte view; the right side must have the same
    // structure: one dimension of unsigned bytes, of the slice's length.
    Py_ssize_t stop = n < dst.len ? n : dst.len;
    const char* fmt = src.format ? src.format : "B";
    if (fmt[0] == '@') fmt++;
    bool same = strcmp(fmt, "B") == 0 && src.itemsize == 1 && src.ndim == 1 && src.shape[0] == stop;
    int rc = 0;
    if (!same) {
        PyErr_SetString(PyExc_ValueError, "memoryview assignment: lvalue and rvalue have different structures");
        rc = -1;
    } else if (PyBuffer_IsContiguous(&src, 'C')) {
        // memmove: `data` may be a view of `buffer` itself.
        if (stop) memmove(dst.buf, src.buf, (size_t)stop);
    } else {
        rc = PyBuffer_ToContiguous(dst.buf, &src, stop, 'C');
    }
    PyBuffer_Release(&src);
    PyBuffer_Release(&dst);
    if (rc < 0) throw core::PyErrSet{};
}

// Read into a writable buffer of `size` bytes that is not a bytearray (see
// Read).  Out of line: with a second inlined stream fetch, Read's bytearray
// path ran about 7 % slower (bench_pellucor, Read (bytearray) 94.8 -> 101.9 ns).
__attribute__((noinline)) PyObject* ReadIntoFixedBuffer(Function* f, PyObject* self, PyObject* buffer,
                                                        PyObject* count, Py_ssize_t size) {
    int overflow = 0;
    long long c = PyLong_Check(count) ? PyLong_AsLongLongAndOverflow(count, &overflow) : -1;
    if (c == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || c < 0 || c > (long long)size) {
        PyErr_SetString(PyExc_ValueError, kReadCountMessage);
        return nullptr;
    }
    Ref data = FetchStreamMethod(f, self, kRead, kMethRead)(count);
    Py_ssize_t n = core::RequireSize(PyObject_Size(data.get()));
    FillBuffer(buffer, data.get(), n);
    // The result is len(data) taken again, as the Python return does.
    if (!PyBytes_CheckExact(data.get())) n = core::RequireSize(PyObject_Size(data.get()));
    return PyLong_FromSsize_t(n);
}

// Read(Buffer, Count): reads Count bytes and returns how many were read.
//  * A bytearray (the isinstance test decides) gets them over its first
//    len(data) bytes by slice assignment, which may grow it; an object
//    without a writable buffer gets nothing.  Both as ever: the read first,
//    then the isinstance test.
//  * Any other writable buffer (memoryview, array.array, mmap...) is filled
//    from its start as raw bytes.  It cannot grow, so Count must be an int
//    from 0 to its size in bytes, checked before the read: a refused call
//    moves nothing.  An int subclass (bool too) counts by its value, which
//    is what the stream's read takes from it without running its code.  An
//    object that only converts through __index__ is refused: checking it
//    would run its code before the read and the read would run it again,
//    free to give another number.
// The buffer test runs no Python code, so it may come before the read; the
// buffer is looked at again after the read, whatever that read ran.
// May run Python code (the stream's methods, isinstance on an object with
// a `__class__` property, len() and slice assignment of foreign types).
PyObject* Read(Function* f, PyObject* const* a) {
    PyObject* buffer = a[1];
    PyObject* count = a[2];
    if (!PyByteArray_Check(buffer)) {
        Py_ssize_t size = WritableSize(buffer);
        if (size >= 0 && !IsInstance(buffer, &PyByteArray_Type))
            return ReadIntoFixedBuffer(f, a[0], buffer, count, size);
    }
    Ref data = FetchStreamMethod(f, a[0], kRead, kMethRead)(count);
    bool into = IsInstance(buffer, &PyByteArray_Type);
    Py_ssize_t n = core::RequireSize(PyObject_Size(data.get()));
    if (into) {
        if (PyByteArray_CheckExact(buffer) && PyBytes_CheckExact(data.get()) &&
            n <= PyByteArray_GET_SIZE(buffer)) {
            // Buffer[:n] = data for an exact bytearray that is long enough:
            // the same bytes replaced in place (a resize is not needed, so
            // exported buffers do not matter either).
            if (n) memcpy(PyByteArray_AS_STRING(buffer), PyBytes_AS_STRING(data.get()), (size_t)n);
        } else {
            Ref stop = core::Long(n);
            Ref slice = core::RequireRef(PySlice_New(nullptr, stop.get(), nullptr));
            core::Require(PyObject_SetItem(buffer, slice.get(), data.get()));
            // The result is len(data) taken again, as the Python return does.
            n = core::RequireSize(PyObject_Size(data.get()));
        }
    }
    return PyLong_FromSsize_t(n);
}

// Buffer[:Count]: for exact bytes and an exact int, computed directly (the
// interpreter's own slice gives the same value, and the object itself when
// the slice covers it whole).
inline Ref WritePart(PyObject* buffer, PyObject* count) {
    if (PyBytes_CheckExact(buffer) && PyLong_CheckExact(count)) {
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(count, &overflow);
        Py_ssize_t len = PyBytes_GET_SIZE(buffer);
        if (!overflow || overflow > 0) {
            if (overflow > 0 || c >= (long long)len) return Ref::borrow(buffer);
            Py_ssize_t stop = c >= 0 ? (Py_ssize_t)c : (c + len > 0 ? (Py_ssize_t)(c + len) : 0);
            return core::RequireRef(PyBytes_FromStringAndSize(PyBytes_AS_STRING(buffer), stop));
        }
        return core::RequireRef(PyBytes_FromStringAndSize(nullptr, 0));
    }
    return HeadSlice(buffer, count);
}

// Write(Buffer, Count): writes Buffer[:Count] and returns Count itself.
// May run Python code.
PyObject* Write(Function* f, PyObject* const* a) {
    PyObject* buffer = a[1];
    PyObject* count = a[2];
    if (!IsInstance(buffer, &PyBytes_Type) && !IsInstance(buffer, &PyByteArray_Type)) {
        PyErr_SetString(PyExc_TypeError, "Buffer must be bytes or bytearray");
        return nullptr;
    }
    // As in `self._stream.write(Buffer[:Count])`: the method is fetched
    // before the slice is taken.
    StreamMethod write = FetchStreamMethod(f, a[0], kWrite, kMethWrite);
    Ref part = WritePart(buffer, count);
    write(part.get());
    return Py_NewRef(count);
}

// self._stream.read(Count).  May run Python code.
PyObject* ReadBuffer(Function* f, PyObject* const* a) {
    return FetchStreamMethod(f, a[0], kRead, kMethRead)(a[1]).release();
}

// self._stream.write(Data); result dropped.  May run Python code.
PyObject* WriteBuffer(Function* f, PyObject* const* a) {
    FetchStreamMethod(f, a[0], kWrite, kMethWrite)(a[1]);
    Py_RETURN_NONE;
}

// Clear: a new empty stream; the old one is released, not closed.  May run
// Python code.
PyObject* Clear(Function* f, PyObject* const* a) {
    Ref stream = NewBytesIO(f);
    core::SetAttr(a[0], f->state[kStream], stream.get());
    Py_RETURN_NONE;
}

// SetSize(NewSize): cuts or zero-extends a copy of the content into a new
// stream and keeps the position unless it lies beyond the new size.  May
// run Python code.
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
    Ref current = Tell(f, self);
    Ref data = GenericStreamMethod(f, self, kGetvalue)();
    Ref length = core::Long(core::RequireSize(PyObject_Size(data.get())));
    if (core::Compare(new_size, length.get(), Py_LT)) {
        data = HeadSlice(data.get(), new_size);
    } else {
        // len(data) is taken again here, as the Python expression does.
        length = core::Long(core::RequireSize(PyObject_Size(data.get())));
        Ref missing = core::RequireRef(PyNumber_Subtract(new_size, length.get()));
        Ref fill = core::RequireRef(PyNumber_Multiply(f->state[kZeroByte], missing.get()));
        // data + zeros: a new object, so whatever getvalue() gave (a
        // bytearray someone else holds, say) is left as it was.
        data = core::RequireRef(PyNumber_Add(data.get(), fill.get()));
    }
    Ref stream = NewBytesIO(f, data.get());
    core::SetAttr(self, f->state[kStream], stream.get());
    stream.reset();
    // self._stream.seek(min(current, NewSize)): the method is fetched before
    // the comparison; min takes the first argument unless the second is smaller.
    StreamMethod seek = FetchStreamMethod(f, self, kSeek, kMethSeek);
    PyObject* target = core::Compare(new_size, current.get(), Py_LT) ? new_size : current.get();
    seek(target);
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
