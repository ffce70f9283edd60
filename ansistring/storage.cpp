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
        // What str.encode does with these arguments, minus the method call.
        if (big5) return core::RequireRef(PyUnicode_AsEncodedString(text, "big5", "replace"));
        return core::RequireRef(PyUnicode_AsUTF8String(text));
    }
    if (big5)
        return core::CallMethodKw(text, f->state[kEncode], f->state[kErrorsOnly], f->state[kBig5],
                                  f->state[kReplace]);
    return core::CallMethod(text, f->state[kEncode], f->state[kUtf8]);
}

Ref Decode(Function* f, PyObject* data, bool big5, bool utf8_replace) {
    if (PyBytes_CheckExact(data)) {
        // What bytes.decode does with these arguments, minus the method call.
        if (big5) return core::RequireRef(PyUnicode_FromEncodedObject(data, "big5", "replace"));
        return core::RequireRef(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data),
                                                     utf8_replace ? "replace" : nullptr));
    }
    if (big5 || utf8_replace)
        return core::CallMethodKw(data, f->state[kDecode], f->state[kErrorsOnly],
                                  f->state[big5 ? kBig5 : kUtf8], f->state[kReplace]);
    return core::CallMethod(data, f->state[kDecode], f->state[kUtf8]);
}

Ref NewInstance(Function* f, PyObject* text, PyObject* encoding) {
    Ref cls = core::Global(f, f->state[kAnsiString]);
    PyObject* argv[] = {nullptr, text, encoding};
    return core::RequireRef(PyObject_Vectorcall(cls.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                f->state[kEncodingOnly]));
}

// __init__(self, Pms_str, encoding): the word is kept as given; `set` is
// looked up on the instance so that a subclass's `set` stores the text.
PyObject* Init(Function* f, PyObject* const* a) {
    core::SetAttr(a[0], f->state[kEncoding], a[2]);
    core::CallMethod(a[0], f->state[kSet], a[1]);
    Py_RETURN_NONE;
}

// set(self, Pms_str): stores the text by the storage rule; returns self.
// A failing encode leaves the previous `_data` in place.
PyObject* Set(Function* f, PyObject* const* a) {
    Ref encoding = core::GetAttr(a[0], f->state[kEncoding]);
    Ref data = Encode(f, a[1], IsWord(f, encoding.get(), kByte));
    core::SetAttr(a[0], f->state[kData], data.get());
    return Py_NewRef(a[0]);
}

// str(self): the stored bytes read back by the decoding rule.
PyObject* StrMethod(Function* f, PyObject* const* a) {
    Ref encoding = core::GetAttr(a[0], f->state[kEncoding]);
    bool big5 = IsWord(f, encoding.get(), kByte);
    Ref data = core::GetAttr(a[0], f->state[kData]);
    return Decode(f, data.get(), big5).release();
}

PyObject* DunderStr(Function* f, PyObject* const* a) { return Text(f, a[0]).release(); }

PyObject* CStr(Function* f, PyObject* const* a) { return core::GetAttr(a[0], f->state[kData]).release(); }

// Indexes the stored bytes; iteration and `in` reach this through the
// interpreter's sequence fallback, which stops at the IndexError.
PyObject* GetItem(Function* f, PyObject* const* a) {
    Ref data = core::GetAttr(a[0], f->state[kData]);
    return PyObject_GetItem(data.get(), a[1]);
}

}  // namespace wendrith
