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

namespace {

// The Big5 encode or decode function that the codec registry gives for
// "big5": the very function str.encode / bytes.decode reach for that name
// (the registry caches its lookups, so the function does not change).
// Kept in the module state from the first use on.
PyObject* Big5Codec(Function* f, int slot) {
    PyObject*& codec = f->state[slot];
    if (!codec) codec = core::Require(slot == kBig5Encoder ? PyCodec_Encoder("big5") : PyCodec_Decoder("big5"));
    return codec;
}

// codec(value, "replace") -> (result, consumed): the result when it has the
// expected type, else nullptr (no error set) to take the long way.
Ref CallBig5(Function* f, int slot, PyObject* value, bool (*expected)(PyObject*)) {
    PyObject* argv[] = {value, f->state[kReplace]};
    Ref pair = core::RequireRef(PyObject_Vectorcall(Big5Codec(f, slot), argv, 2, nullptr));
    if (PyTuple_CheckExact(pair.get()) && PyTuple_GET_SIZE(pair.get()) == 2 &&
        expected(PyTuple_GET_ITEM(pair.get(), 0)))
        return Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
    return Ref();
}

bool IsExactBytes(PyObject* o) { return PyBytes_CheckExact(o); }
bool IsExactStr(PyObject* o) { return PyUnicode_CheckExact(o); }

}  // namespace

Ref Encode(Function* f, PyObject* text, bool big5) {
    if (PyUnicode_CheckExact(text)) {
        // What str.encode does with these arguments, minus the method call
        // and the name lookups.
        if (!big5) return core::RequireRef(PyUnicode_AsUTF8String(text));
        if (Ref data = CallBig5(f, kBig5Encoder, text, IsExactBytes)) return data;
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
        if (Ref text = CallBig5(f, kBig5Decoder, data, IsExactStr)) return text;
        return core::RequireRef(PyUnicode_FromEncodedObject(data, "big5", "replace"));
    }
    if (big5 || utf8_replace)
        return core::CallMethodKw(data, f->state[kDecode], f->state[kErrorsOnly],
                                  f->state[big5 ? kBig5 : kUtf8], f->state[kReplace]);
    return core::CallMethod(data, f->state[kDecode], f->state[kUtf8]);
}

// The class statement's protocol would run type.__call__: object.__new__,
// then __init__ looked up on the class.  When the class is an ordinary one
// whose __new__ is object's and whose __init__ is this load's own, that is
// exactly allocating the instance and running our __init__ body, which is
// what the direct path does; any other class (rebound name, own __new__ or
// __init__, another metaclass, an abstract class) goes through the full call.
Ref NewInstance(Function* f, PyObject* cls, PyObject* text, PyObject* encoding) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls);
    if (Py_IS_TYPE(cls, &PyType_Type) && tp->tp_new == PyBaseObject_Type.tp_new &&
        !(tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT) && _PyType_Lookup(tp, f->state[kDunderInit]) == f->state[kInitFunction]) {
        Ref self = core::RequireRef(tp->tp_alloc(tp, 0));
        PyObject* argv[] = {self.get(), text, encoding};
        Ref none = core::RequireRef(Init(f, argv));
        return self;
    }
    PyObject* argv[] = {nullptr, text, encoding};
    return core::RequireRef(PyObject_Vectorcall(cls, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                f->state[kEncodingOnly]));
}

// __init__(self, Pms_str, encoding): the word is kept as given; `set` is
// looked up on the instance so that a subclass's `set` stores the text.
// When that lookup would find this load's own `set` (the class attribute,
// not shadowed by an instance attribute), its body is run directly.
PyObject* Init(Function* f, PyObject* const* a) {
    PyObject* self = a[0];
    core::SetAttr(self, f->state[kEncoding], a[2]);
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_getattro == PyObject_GenericGetAttr && tp->tp_dictoffset > 0 &&
        _PyType_Lookup(tp, f->state[kSet]) == f->state[kSetFunction]) {
        PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + tp->tp_dictoffset);
        bool shadowed = dict && PyDict_GetItemWithError(dict, f->state[kSet]);
        if (!shadowed) {
            if (PyErr_Occurred()) return nullptr;
            Ref keep = Ref::borrow(self);
            Ref none = core::RequireRef(Set(f, a));
            Py_RETURN_NONE;
        }
    }
    core::CallMethod(self, f->state[kSet], a[1]);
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
