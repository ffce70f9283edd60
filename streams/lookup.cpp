// The plain read of `self._stream` behind the memo in pellucor.hpp.
#include "pellucor.hpp"

namespace pellucor {
namespace {

// A dict whose keys are all exact str answers a lookup by an exact str
// without running Python code; any other key may run its own __eq__ on a
// lookup (as often as the interpreter looks), which a memo would skip.
bool OnlyExactStrKeys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

}  // namespace

core::Ref PlainStreamRead(core::Function* f, PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject* name = f->state[kStream];
    // Only where the generic lookup would find nothing on the class and then
    // read the instance dict: that read is all it does.
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_dictoffset <= 0) return {};
    if (_PyType_Lookup(tp, name)) return {};
    PyObject* dict = InstanceDict(self, tp);
    if (!dict) return {};
    // A key of another type whose hash matches runs its __eq__ during the
    // read, and that code may replace the instance dict, change the class or
    // drop the value: hold the class, the dict and the value, and remember
    // the result only when nothing moved meanwhile.
    core::Ref keep_type = core::Ref::borrow(reinterpret_cast<PyObject*>(tp));
    core::Ref keep_dict = core::Ref::borrow(dict);
    const bool tagged = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
    const unsigned int tag = tp->tp_version_tag;
    const uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    // The name is an interned str, so its hash is already cached.
    core::Ref v = core::Ref::borrow(
        _PyDict_GetItem_KnownHash(dict, name, reinterpret_cast<PyASCIIObject*>(name)->hash));
    if (!v) {
        if (PyErr_Occurred()) throw core::PyErrSet{};
        // What the generic lookup raises at this point, without running the
        // read (and whatever it ran) a second time.
        core::Ref exc = core::RequireRef(PyUnicode_FromFormat("'%.50s' object has no attribute '%U'", tp->tp_name, name));
        exc = core::RequireRef(PyObject_CallOneArg(PyExc_AttributeError, exc.get()));
        core::SetAttr(exc.get(), f->state[kName], name);
        core::SetAttr(exc.get(), f->state[kObj], self);
        PyErr_SetObject(PyExc_AttributeError, exc.get());
        throw core::PyErrSet{};
    }
    if (tagged && Py_TYPE(self) == tp && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) &&
        tp->tp_version_tag == tag && InstanceDict(self, tp) == dict &&
        reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == version && OnlyExactStrKeys(dict)) {
        *LookupCache(f) = StreamLookupCache{tp, tag, dict, version, v.get()};
    }
    return v;
}

}  // namespace pellucor
