// AnsiString text operations: cutting, measuring, searching, case change,
// building and concatenation.
//
// Every result text becomes a new instance through the module attribute
// `AnsiString` fetched at the call (see ModuleClass), so rebinding it is
// seen.  Positions given by callers are 1-based; cuts follow the
// interpreter's slicing rules (bounds clipped, negative values from the end).
#include "wendrith.hpp"

namespace wendrith {

using core::Function;
using core::Ref;

namespace {

const char kModeMessage[] = "mode must be 'byte' or 'unicode'";

// `mode or self.encoding`
Ref SettleMode(Function* f, PyObject* self, PyObject* mode) {
    if (core::Truth(mode)) return Ref::borrow(mode);
    return Attr(f, self, kEncoding);
}

// seq[begin:] when `length` is None, else seq[begin:begin + length].
// Exact str and bytes with machine-sized int bounds are cut directly; all
// else (and bounds too large for a machine word) goes through a slice object.
Ref Cut(PyObject* seq, PyObject* begin, PyObject* length) {
    Ref end;
    if (length != Py_None) end = core::RequireRef(PyNumber_Add(begin, length));
    bool is_str = PyUnicode_CheckExact(seq);
    if ((is_str || PyBytes_CheckExact(seq)) && PyLong_CheckExact(begin) &&
        (!end || PyLong_CheckExact(end.get()))) {
        Py_ssize_t lo = PyLong_AsSsize_t(begin);
        Py_ssize_t hi = PY_SSIZE_T_MAX;
        bool fits = !(lo == -1 && PyErr_Occurred());
        if (fits && end) {
            hi = PyLong_AsSsize_t(end.get());
            fits = !(hi == -1 && PyErr_Occurred());
        }
        if (fits) {
            Py_ssize_t size = is_str ? PyUnicode_GET_LENGTH(seq) : PyBytes_GET_SIZE(seq);
            Py_ssize_t n = PySlice_AdjustIndices(size, &lo, &hi, 1);
            if (n < 0) n = 0;
            if (is_str) return core::RequireRef(PyUnicode_Substring(seq, lo, lo + n));
            return core::RequireRef(PyBytes_FromStringAndSize(PyBytes_AS_STRING(seq) + lo, n));
        }
        // Too large for a machine word: the slice object clips it.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw core::PyErrSet{};
        PyErr_Clear();
    }
    Ref slice = core::RequireRef(PySlice_New(begin, end ? end.get() : Py_None, nullptr));
    return core::RequireRef(PyObject_GetItem(seq, slice.get()));
}

// The result of a text method called with no arguments, as a new instance
// with the source's encoding word.
PyObject* Transform(Function* f, PyObject* self, int method) {
    Ref cls = ModuleClass(f);
    Ref text = Text(f, self);
    Ref result = core::CallMethod(text.get(), f->state[method]);
    Ref encoding = Attr(f, self, kEncoding);
    return NewInstance(f, cls.get(), result.get(), encoding.get()).release();
}

// The text of `self` followed by that of `other` (an AnsiString, read by its
// own encoding word, or a str); TypeError for anything else.
Ref Combine(Function* f, PyObject* self, PyObject* other) {
    Ref cls = ModuleClass(f);
    if (core::Require(PyObject_IsInstance(other, cls.get()))) {
        Ref left = Text(f, self);
        Ref right = Text(f, other);
        return core::RequireRef(PyNumber_Add(left.get(), right.get()));
    }
    if (PyUnicode_Check(other) ||
        core::Require(PyObject_IsInstance(other, reinterpret_cast<PyObject*>(&PyUnicode_Type)))) {
        Ref left = Text(f, self);
        return core::RequireRef(PyNumber_Add(left.get(), other));
    }
    core::Raise(PyExc_TypeError, "Can only add AnsiString or str");
}

}  // namespace

// SubString(self, start, length=None, mode=None)
PyObject* SubString(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    Ref mode = SettleMode(f, self, a[3]);
    if (IsWord(f, mode.get(), kUnicode)) {
        Ref text = Text(f, self);
        Ref begin = core::RequireRef(PyNumber_Subtract(a[1], f->state[kOne]));
        Ref piece = Cut(text.get(), begin.get(), a[2]);
        Ref cls = ModuleClass(f);
        Ref encoding = Attr(f, self, kEncoding);
        return NewInstance(f, cls.get(), piece.get(), encoding.get()).release();
    }
    if (IsWord(f, mode.get(), kByte)) {
        Ref begin = core::RequireRef(PyNumber_Subtract(a[1], f->state[kOne]));
        Ref data = Attr(f, self, kData);
        Ref piece = Cut(data.get(), begin.get(), a[2]);
        // Big5 cuts read back as Big5; UTF-8 cuts as UTF-8, where a cut
        // through a character leaves U+FFFD for its broken bytes.  The word
        // is fetched again for the new instance, as it is for each use.
        Ref word = Attr(f, self, kEncoding);
        Ref text = Decode(f, piece.get(), IsWord(f, word.get(), kByte), true);
        Ref cls = ModuleClass(f);
        Ref encoding = Attr(f, self, kEncoding);
        return NewInstance(f, cls.get(), text.get(), encoding.get()).release();
    }
    core::Raise(PyExc_ValueError, kModeMessage);
}

// Length(self, mode=None)
PyObject* Length(Function* f, PyObject* const* a) {
    Ref mode = SettleMode(f, a[0], a[1]);
    Ref measured;
    if (IsWord(f, mode.get(), kUnicode)) {
        measured = Text(f, a[0]);
    } else if (IsWord(f, mode.get(), kByte)) {
        measured = Attr(f, a[0], kData);
    } else {
        core::Raise(PyExc_ValueError, kModeMessage);
    }
    return PyLong_FromSsize_t(core::RequireSize(PyObject_Size(measured.get())));
}

// strlen(Pms_str, encoding="byte"), static
PyObject* Strlen(Function* f, PyObject* const* a) {
    Ref measured;
    if (IsWord(f, a[1], kUnicode)) {
        measured = Ref::borrow(a[0]);
    } else if (IsWord(f, a[1], kByte)) {
        measured = Encode(f, a[0], true);
    } else {
        core::Raise(PyExc_ValueError, "encoding must be 'byte' or 'unicode'");
    }
    return PyLong_FromSsize_t(core::RequireSize(PyObject_Size(measured.get())));
}

PyObject* Trim(Function* f, PyObject* const* a) { return Transform(f, a[0], kStrip); }
PyObject* UpperCase(Function* f, PyObject* const* a) { return Transform(f, a[0], kUpper); }
PyObject* LowerCase(Function* f, PyObject* const* a) { return Transform(f, a[0], kLower); }

// Pos(self, sub): 1-based character position of the first occurrence, or 0.
PyObject* Pos(Function* f, PyObject* const* a) {
    Ref text = Text(f, a[0]);
    if (PyUnicode_CheckExact(text.get()) && PyUnicode_Check(a[1])) {
        Py_ssize_t at = PyUnicode_Find(text.get(), a[1], 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) return nullptr;
        return PyLong_FromSsize_t(at >= 0 ? at + 1 : 0);
    }
    Ref at = core::CallMethod(text.get(), f->state[kFind], a[1]);
    Ref zero = core::Long(0);
    if (core::Compare(at.get(), zero.get(), Py_GE)) return PyNumber_Add(at.get(), f->state[kOne]);
    return zero.release();
}

// StringOfChar(char, count, encoding="byte"), static
PyObject* StringOfChar(Function* f, PyObject* const* a) {
    Ref cls = ModuleClass(f);
    Ref text = core::RequireRef(PyNumber_Multiply(a[0], a[1]));
    return NewInstance(f, cls.get(), text.get(), a[2]).release();
}

// sprintf(fmt, *args, encoding="byte"), static: bound as fmt, encoding, args.
PyObject* Sprintf(Function* f, PyObject* const* a) {
    Ref cls = ModuleClass(f);
    Ref text = core::RequireRef(PyNumber_Remainder(a[0], a[2]));
    return NewInstance(f, cls.get(), text.get(), a[1]).release();
}

PyObject* Add(Function* f, PyObject* const* a) {
    Ref text = Combine(f, a[0], a[1]);
    Ref cls = ModuleClass(f);
    Ref encoding = Attr(f, a[0], kEncoding);
    return NewInstance(f, cls.get(), text.get(), encoding.get()).release();
}

// __iadd__ stores by the storage rule itself (not through `set`) and keeps
// the instance's identity; a failure leaves `_data` untouched.
PyObject* IAdd(Function* f, PyObject* const* a) {
    Ref text = Combine(f, a[0], a[1]);
    Ref encoding = Attr(f, a[0], kEncoding);
    Ref data = Encode(f, text.get(), IsWord(f, encoding.get(), kByte));
    core::SetAttr(a[0], f->state[kData], data.get());
    return Py_NewRef(a[0]);
}

}  // namespace wendrith
