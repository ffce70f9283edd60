// AnsiString storage: the encoding word, the stored bytes `_data`, and the
// six methods that keep and expose them.
//
// Invariants kept by the methods (callers may break them by assigning the
// attributes directly, and every method then behaves as the equivalent
// Python code would):
//  * `_data` is replaced whole at each store, never changed in place;
//  * the decoded text is never cached: every read decodes `_data` again
//    with the encoding word current at that moment.
#include <cstring>

#include "codecs.hpp"
#include "wendrith.hpp"

namespace wendrith {

using core::Function;
using core::Ref;

namespace {

// The Big5 codec as str.encode / bytes.decode reach it: the registry's
// lookup (its cache first) gives a CodecInfo, whose `_is_text_encoding`
// must be true, and whose item 0 / 1 is then called with the text and
// "replace".  Doing that lookup at every call doubles the cost of every
// Big5 read and store (SubString byte 530 -> 1085 ns, construction byte
// 325 -> 581 ns), so the CodecInfo is remembered (not held), and trusted
// only while
//  * the registry's lookup cache is unchanged since it mapped "big5" to
//    that very object (the dict's version tag: every insertion or removal,
//    as codecs.unregister or codecs._forget_codec make, gives a new one; the
//    lookup would then return the same object without asking any search
//    function);
//  * its class and instance dict are as they were when it was checked
//    (the class's type stamp, core::TypeStamp; the dict's identity and
//    version tag), so `_is_text_encoding` still reads the class's True;
//  * both functions are the interpreter's multibyte codec methods, which
//    with "replace" always return (exact bytes or str, length) and raise
//    nothing the interpreter would wrap.
// Checking that is a few loads and compares: it runs no Python code.
struct Big5Stamp {
    uint64_t registry_version;
    PyObject* info;  // borrowed: alive while the registry is unchanged, which holds it
    PyObject* dict;
    uint64_t dict_version;
    PyTypeObject* type;
    uint64_t type_stamp;
};

uint64_t DictVersion(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

// A bound method of the interpreter's multibyte codec type (a built-in
// type; a class written in Python has its class's deallocator, as `info`
// itself has).
bool IsMultibyteMethod(PyObject* fn, PyObject* info) {
    if (!PyCFunction_Check(fn)) return false;
    PyObject* self = PyCFunction_GET_SELF(fn);
    return self && std::strcmp(Py_TYPE(self)->tp_name, "_multibytecodec.MultibyteCodec") == 0 &&
           Py_TYPE(self)->tp_dealloc != Py_TYPE(info)->tp_dealloc;
}

// The trusted codec function (0: encode, 1: decode), or nullptr.  The
// CodecInfo is not held (holding it would keep a replaced codec alive past
// its removal from the registry): the registry's unchanged version proves
// that the registry still holds it, and only then is it read.
PyObject* TrustedBig5(Function* f, int item) {
    PyObject* stamp = f->state[kBig5Stamp];
    if (!stamp) return nullptr;
    const Big5Stamp* st = reinterpret_cast<const Big5Stamp*>(PyBytes_AS_STRING(stamp));
    if (__builtin_expect(DictVersion(f->state[kBig5Registry]) != st->registry_version, 0)) return nullptr;
    // Every object read from here on is alive: `info` is held by the
    // registry, `dict` is info's current instance dict (a new dict at a
    // freed one's address has a new version tag).
    PyTypeObject* tp = Py_TYPE(st->info);
    PyObject* dict = core::InstanceDict(st->info);
    if (__builtin_expect(!dict, 0)) return nullptr;
    bool same = (dict == st->dict) & (DictVersion(dict) == st->dict_version) & (tp == st->type) &
                (core::TypeStamp(tp) == st->type_stamp);
    if (__builtin_expect(!same, 0)) return nullptr;
    return PyTuple_GET_ITEM(st->info, item);
}

// After the interpreter's own lookup: remembers what its cache now holds
// for "big5" when every condition above holds.  Runs no Python code: the
// registry's keys are exact str, the class-side lookup is the audited one,
// and the instance dict is walked for exact-str keys before it is searched.
// The registry dict is held (it lives as long as the interpreter anyway), so
// its address is never reused while its version is compared.
void LearnBig5(Function* f) {
    Py_CLEAR(f->state[kBig5Stamp]);
    PyObject* cache = core_codec_search_cache();
    PyObject* info = cache ? PyDict_GetItemWithError(cache, f->state[kBig5]) : nullptr;
    if (!info || !PyTuple_Check(info) || PyTuple_GET_SIZE(info) < 2) return;
    if (!IsMultibyteMethod(PyTuple_GET_ITEM(info, 0), info) || !IsMultibyteMethod(PyTuple_GET_ITEM(info, 1), info))
        return;
    PyTypeObject* tp = Py_TYPE(info);
    PyObject* found;
    if (tp->tp_getattro != PyObject_GenericGetAttr ||
        !core::PlainTypeLookup(f, tp, f->state[kIsTextEncoding], &found) || found != Py_True)
        return;
    // The lookup just ran or matched its stamp, with no code run since.
    const uint64_t type_stamp = core::TypeStamp(tp);
    PyObject* dict = core::InstanceDict(info);
    if (!type_stamp || !dict || !PyDict_CheckExact(dict) || !core::OnlyExactStrKeys(dict) ||
        PyDict_GetItemWithError(dict, f->state[kIsTextEncoding]))
        return;
    Big5Stamp stamp{DictVersion(cache), info, dict, DictVersion(dict), tp, type_stamp};
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&stamp), sizeof stamp));
    if (!bytes) {
        PyErr_Clear();
        return;
    }
    Py_XSETREF(f->state[kBig5Registry], Py_NewRef(cache));
    f->state[kBig5Stamp] = bytes.release();
}

// codec(value, "replace")[0] for a trusted codec function (which returns
// a 2-tuple or raises).
inline Ref CallTrusted(Function* f, PyObject* codec, PyObject* value) {
    PyObject* argv[] = {value, f->state[kReplace]};
    PyObject* pair = core::Require(PyObject_Vectorcall(codec, argv, 2, nullptr));
    if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
        PyObject* result = Py_NewRef(PyTuple_GET_ITEM(pair, 0));
        Py_DECREF(pair);
        return Ref::steal(result);
    }
    Py_DECREF(pair);
    core::Raise(PyExc_TypeError, "encoder must return a tuple (object, integer)");
}

}  // namespace


Ref Encode(Function* f, PyObject* text, bool big5) {
    if (PyUnicode_CheckExact(text)) {
        // What str.encode does with these arguments, minus the method call
        // and the name lookups.
        if (!big5) return core::RequireRef(PyUnicode_AsUTF8String(text));
        if (PyObject* codec = TrustedBig5(f, 0)) return CallTrusted(f, codec, text);
        Ref data = core::RequireRef(PyUnicode_AsEncodedString(text, "big5", "replace"));
        LearnBig5(f);
        return data;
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
        if (PyObject* codec = TrustedBig5(f, 1)) return CallTrusted(f, codec, data);
        Ref text = core::RequireRef(PyUnicode_FromEncodedObject(data, "big5", "replace"));
        LearnBig5(f);
        return text;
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
// keyword dict and binds through them; without it SubString byte takes
// 797 ns instead of 560, `s + "abc"` 1073 instead of 786, bench_wendrith.)
// May run Python code.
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
        // The body is run within this call's own error boundary and
        // recursion count, as the direct path always has.
        core::RequireRef(Init(reinterpret_cast<Function*>(init), argv));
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
    PyObject* found = f->state[kSetFunction];
    if (core::PlainMethodIs(f, self, f->state[kSet], found)) {
        // LOAD_METHOD provably finds this load's own `set` on the type,
        // having run no code (core::PlainMethodIs): the call is that
        // function's body.  (Shortcut kept: through core::Method and the
        // function object, construction byte takes 366 ns instead of 347,
        // construction unicode 272 instead of 258, bench_wendrith.)
        Ref keep = Ref::borrow(found);
        PyObject* argv[] = {self, a[1]};
        core::RequireRef(Set(reinterpret_cast<Function*>(found), argv));
        Py_RETURN_NONE;
    }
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
