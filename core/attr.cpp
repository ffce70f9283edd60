// The type stamps and the type-side lookup of the audited attribute read
// (see attr.hpp).
#include "attr.hpp"

namespace core {

namespace {

// The witness's own class: a subclass of `type` whose instances look
// attributes up on the class's class only (the generic lookup of an
// object), so `witness.name` never asks for the witness's own type-side
// lookup, which would give the witness a tag behind the core's back.  Not
// subclassable.
PyTypeObject WitnessMeta = {
    PyVarObject_HEAD_INIT(&PyType_Type, 0)
    "core.type_stamp_witness_type",  // tp_name
};

}  // namespace

// The witness: no instances, no subclasses, immutable (a static type); the
// core tags it only in RenewWitness, and takes no one else's tag.
PyTypeObject TypeStampWitness = {
    PyVarObject_HEAD_INIT(&WitnessMeta, 0)
    "core.type_stamp_witness",  // tp_name
};

// Starts at epoch 1 with no witness tag: no stamp is given before the
// first renewal.
uint64_t type_stamp_epoch = uint64_t{1} << 32;

namespace {

constexpr uint64_t kEpochStep = uint64_t{1} << 32;
constexpr uint64_t kLastEpoch = ~uint64_t{0} << 32;

bool WitnessIsCurrent() {
    return PyType_HasFeature(&TypeStampWitness, Py_TPFLAGS_VALID_VERSION_TAG) &&
           TypeStampWitness.tp_version_tag == static_cast<uint32_t>(type_stamp_epoch);
}

// True when the witness holds the tag the core gave it, after giving it a
// new one (and starting a new epoch) when it had lost it: every stamp given
// so far is void then.  `name` is any interned str (the interpreter tags a
// type only in a lookup of such a name).  After the last epoch no stamp is
// given any more (stamps stay 0: nothing is remembered).  Runs no Python
// code.
bool RenewWitness(PyObject* name) {
    if (WitnessIsCurrent()) return true;
    if ((type_stamp_epoch & kLastEpoch) == kLastEpoch || !PyType_HasFeature(&TypeStampWitness, Py_TPFLAGS_READY))
        return false;
    // A tag someone else gave it after an invalidation says nothing about
    // when the counter started again: drop it and take one now.
    PyType_Modified(&TypeStampWitness);
    type_stamp_epoch = (type_stamp_epoch & kLastEpoch) + kEpochStep;
    // The base first, as the interpreter tags a type only after its bases;
    // a tag taken through 0 here invalidates every tag again.
    _PyType_Lookup(&PyBaseObject_Type, name);
    _PyType_Lookup(&TypeStampWitness, name);
    if (PyType_HasFeature(&TypeStampWitness, Py_TPFLAGS_VALID_VERSION_TAG) &&
        PyType_HasFeature(&PyBaseObject_Type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        type_stamp_epoch |= TypeStampWitness.tp_version_tag;
        return true;
    }
    // A tag without object's would not be cleared by the next invalidation
    // (PyType_Modified stops at a type without one): drop it, try next time.
    PyType_Modified(&TypeStampWitness);
    return false;
}

}  // namespace

bool OnlyExactStrKeys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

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
    if (const uint64_t stamp = FreshTypeStamp(tp, name)) {
        constexpr size_t n = sizeof(f->attr_cache) / sizeof(f->attr_cache[0]);
        for (size_t i = n - 1; i > 0; i--) f->attr_cache[i] = f->attr_cache[i - 1];
        f->attr_cache[0] = AttrCacheEntry{tp, stamp, name, r};
    }
    *found = r;
    return true;
}

uint64_t FreshTypeStamp(PyTypeObject* tp, PyObject* name) {
    // Renewing the witness may invalidate every tag again (a wrap), tp's
    // included: TypeStamp then answers 0.
    return RenewWitness(name) ? TypeStamp(tp) : 0;
}

void InitTypeStamps() {
    if (PyType_HasFeature(&TypeStampWitness, Py_TPFLAGS_READY)) return;
    if (!PyType_HasFeature(&WitnessMeta, Py_TPFLAGS_READY)) {
        WitnessMeta.tp_base = &PyType_Type;
        // Not DISALLOW_INSTANTIATION: a class statement naming the witness
        // as a base calls this metatype's tp_new unchecked, which must be
        // type's own (it then refuses the base).
        WitnessMeta.tp_flags = Py_TPFLAGS_DEFAULT;
        WitnessMeta.tp_getattro = PyObject_GenericGetAttr;
        Require(PyType_Ready(&WitnessMeta));
    }
    TypeStampWitness.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    Require(PyType_Ready(&TypeStampWitness));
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
