// AnsiString storage: the encoding word, the stored bytes `_data`, and the
// six methods that keep and expose them.
//
// Invariants kept by the methods (callers may break them by assigning the
// attributes directly, and every method then behaves as the equivalent
// Python code would):
//  * `_data` is replaced whole at each store, never changed in place;
//  * the decoded text is never cached: every read decodes `_data` again
//    with the encoding word current at that moment.
#include "wendrith.hpp"

namespace wendrith {

using core::Function;
using core::Ref;


Ref Encode(Function* f, PyObject* text, bool big5) {
    if (PyUnicode_CheckExact(text)) {
        // What str.encode does with these arguments, minus the method call
        // and the name lookups.
        if (!big5) return core::RequireRef(PyUnicode_AsUTF8String(text));
        return core::RequireRef(PyUnicode_AsEncodedString(text, "big5", "replace"));
    }
    if (big5)
        return core::CallMethodKw(text, f->state[kEncode], f->state[kErrorsOnly], f->state[kBig5],
                                  f->state[kReplace]);
    return core::CallMethod(text, f->state[kEncode], f->state[kUtf8]);
}

Ref Decode(Function* f, PyObject* data, bool big5, bool utf8_replace) {
    if (PyBytes_CheckExact(data)) {
        // What bytes.decode does with these arguments, minus the method call
        // and the name lookups.
        if (!big5)
            return core::RequireRef(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data),
                                                         utf8_replace ? "replace" : nullptr));
        return core::RequireRef(PyUnicode_FromEncodedObject(data, "big5", "replace"));
    }
    if (big5 || utf8_replace)
        return core::CallMethodKw(data, f->state[kDecode], f->state[kErrorsOnly],
                                  f->state[big5 ? kBig5 : kUtf8], f->state[kReplace]);
    return core::CallMethod(data, f->state[kDecode], f->state[kUtf8]);
}

// The class statement's protocol would run type.__call__: object.__new__,
// then __init__ looked up on the class and called.  When the class is an
// ordinary one (metaclass exactly `type`, object's __new__, not abstract)
// and the audited type-side lookup (core::PlainTypeLookup: it ran no Python
// code, so the interpreter's own repeat of it runs none either) finds this
// load's own __init__, that is exactly allocating the instance and running
// that function, which is what the direct path does; any other class
// (rebound name, own __new__ or __init__, another metaclass, an abstract
// class, a class dict whose lookup could run code) goes through the full
// call.  (Shortcut kept: the full call builds an argument tuple and a
// keyword dict and binds through them; see the benchmark figures in the
// commit that audited it.)  May run Python code.
Ref NewInstance(Function* f, PyObject* cls, PyObject* text, PyObject* encoding) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* init;
    if (Py_IS_TYPE(cls, &PyType_Type) && tp->tp_new == PyBaseObject_Type.tp_new &&
        !(tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT) && core::PlainTypeLookup(f, tp, f->state[kDunderInit], &init) &&
        init == f->state[kInitFunction]) {
        Ref self = core::RequireRef(tp->tp_alloc(tp, 0));
        PyObject* argv[] = {self.get(), text, encoding};
        // The function is borrowed from the class dict, which __init__ may
        // change: held for the call, as the interpreter's dispatch holds it.
        Ref keep = Ref::borrow(init);
        core::RequireRef(core::CallBody(reinterpret_cast<Function*>(init), argv));
        return self;
    }
    PyObject* argv[] = {nullptr, text, encoding};
    return core::RequireRef(PyObject_Vectorcall(cls, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                f->state[kEncodingOnly]));
}

// __init__(self, Pms_str, encoding): the word is kept as given; then
// `self.set(Pms_str)`, the method fetched as the interpreter's LOAD_METHOD
// fetches it (so a subclass's `set`, or one in the instance dict, stores
// the text).  May run Python code.
PyObject* Init(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    core::SetAttr(self, f->state[kEncoding], a[2]);
    core::Method set(self, f->state[kSet]);
    set(a[1]);
    Py_RETURN_NONE;
}

// set(self, Pms_str): stores the text by the storage rule; returns self.
// A failing encode leaves the previous `_data` in place.
PyObject* Set(Function* f, PyObject* const* a) {
    Ref encoding = Attr(f, a[0], kEncoding);
    Ref data = Encode(f, a[1], IsWord(f, encoding.get(), kByte));
    core::SetAttr(a[0], f->state[kData], data.get());
    return Py_NewRef(a[0]);
}

// str(self): the stored bytes read back by the decoding rule.
PyObject* StrMethod(Function* f, PyObject* const* a) {
    Ref encoding = Attr(f, a[0], kEncoding);
    bool big5 = IsWord(f, encoding.get(), kByte);
    Ref data = Attr(f, a[0], kData);
    return Decode(f, data.get(), big5).release();
}

PyObject* DunderStr(Function* f, PyObject* const* a) { return Text(f, a[0]).release(); }

PyObject* CStr(Function* f, PyObject* const* a) { return Attr(f, a[0], kData).release(); }

// Indexes the stored bytes; iteration and `in` reach this through the
// interpreter's sequence fallback, which stops at the IndexError.
PyObject* GetItem(Function* f, PyObject* const* a) {
    Ref data = Attr(f, a[0], kData);
    PyObject* index = a[1];
    if (PyBytes_CheckExact(data.get()) && PyLong_CheckExact(index)) {
        // bytes[int] without the generic dispatch; out-of-range and huge
        // indexes take the generic route for the interpreter's own errors.
        Py_ssize_t i = PyLong_AsSsize_t(index);
        if (i == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        } else {
            Py_ssize_t n = PyBytes_GET_SIZE(data.get());
            if (i < 0) i += n;
            if (i >= 0 && i < n) return PyLong_FromLong((unsigned char)PyBytes_AS_STRING(data.get())[i]);
        }
    }
    return PyObject_GetItem(data.get(), index);
}

}  // namespace wendrith
