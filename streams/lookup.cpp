// The plain read of `self._stream` behind the memo in pellucor.hpp.
#include "pellucor.hpp"

namespace pellucor {

PyObject* PlainStreamRead(core::Function* f, PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject* name = f->state[kStream];
    // Only where the generic lookup would find nothing on the class and then
    // read the instance dict: that read is all it does.
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_dictoffset <= 0) return nullptr;
    if (_PyType_Lookup(tp, name)) return nullptr;
    PyObject* dict = InstanceDict(self, tp);
    if (!dict) return nullptr;
    // The name is an interned str, so its hash is already cached.
    PyObject* v = _PyDict_GetItem_KnownHash(dict, name, reinterpret_cast<PyASCIIObject*>(name)->hash);
    if (!v) {
        if (PyErr_Occurred()) throw core::PyErrSet{};
        return nullptr;  // the protocol raises the interpreter's AttributeError
    }
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        *LookupCache(f) = StreamLookupCache{tp, tp->tp_version_tag, dict,
                                            reinterpret_cast<PyDictObject*>(dict)->ma_version_tag, v};
    }
    return v;
}

}  // namespace pellucor
