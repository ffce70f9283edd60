// The type-side lookup of the audited attribute read (see attr.hpp).
#include "attr.hpp"

namespace core {

namespace {

// True when every key of `dict` is an exact str, so looking a str up in it
// runs no Python code.  Walks the table only.
bool OnlyExactStrKeys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

}  // namespace

bool PlainTypeLookupSlow(Function* f, PyTypeObject* tp, PyObject* name, PyObject** found) {
    // Only a key that is not an exact str can make a dict lookup call back
    // into Python (its __eq__, for a colliding hash); the check itself only
    // walks the tables.
    PyObject* mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) return false;
        PyObject* dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
        if (!dict || !PyDict_CheckExact(dict) || !OnlyExactStrKeys(dict)) return false;
    }
    PyObject* r = _PyType_Lookup(tp, name);
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        constexpr size_t n = sizeof(f->attr_cache) / sizeof(f->attr_cache[0]);
        for (size_t i = n - 1; i > 0; i--) f->attr_cache[i] = f->attr_cache[i - 1];
        f->attr_cache[0] = AttrCacheEntry{tp, tp->tp_version_tag, name, r};
    }
    *found = r;
    return true;
}


Ref ModuleAttrSlow(Function* f, PyObject* module, PyObject* name) {
    if (PyModule_CheckExact(module) && !_PyType_Lookup(&PyModule_Type, name)) {
        PyObject* dict = PyModule_GetDict(module);
        if (PyDict_CheckExact(dict) && OnlyExactStrKeys(dict)) {
            if (PyObject* v = PyDict_GetItemWithError(dict, name)) {
                const uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
                Remember(f->module_memo, ModuleAttrMemo{name, dict, version, v});
                return Ref::borrow(v);
            }
        }
    }
    return GetAttr(module, name);
}

}  // namespace core
