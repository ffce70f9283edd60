// The class builder: a class made the way a class statement makes it
// (see BuildClass in module.hpp), and the class body's view of names.
#include "direct_slots.hpp"
#include "module.hpp"

namespace core {
namespace {

// Resolves __mro_entries__ as the class statement does; returns the
// declared tuple itself when nothing changes.
Ref ResolveBases(PyObject* bases) {
    // Walks the declared bases in order; out stays empty until the first base that has
    // __mro_entries__, so a tuple with no replaced base is never copied.
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    Ref out;  // list, made on the first change
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        Ref meth;
        if (!PyType_Check(base)) {
            // Only a non-type base is asked for __mro_entries__; a missing attribute leaves meth
            // empty with no error, and a negative result means an error is already set.
            if (_PyObject_LookupAttr(base, Ref::steal(Require(PyUnicode_FromString("__mro_entries__"))).get(),
                                     reinterpret_cast<PyObject**>(&meth)) < 0)
                throw PyErrSet{};
        }
        if (!meth) {
            if (out) Require(PyList_Append(out.get(), base));
            continue;
        }
        Ref entries = RequireRef(PyObject_CallOneArg(meth.get(), bases));
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            throw PyErrSet{};
        }
        // On the first change, the bases before i are copied into the list, so bases (A, g, B)
        // where g gives (C, D) end as (A, C, D, B).
        if (!out) {
            Ref head = RequireRef(PyTuple_GetSlice(bases, 0, i));
            out = RequireRef(PySequence_List(head.get()));
        }
        Py_ssize_t len = PyList_GET_SIZE(out.get());
        // Appends the returned entries at the end of the list, in place of the base that produced
        // them.
        Require(PyList_SetSlice(out.get(), len, len, entries.get()));
    }
    // With nothing replaced the declared tuple itself comes back, so BuildClass's comparison finds
    // the two equal and sets no __orig_bases__.
    if (!out) return Ref::borrow(bases);
    return RequireRef(PyList_AsTuple(out.get()));
}

// The most derived metaclass of the bases, starting from `meta`.
PyObject* CalculateMetaclass(PyObject* meta, PyObject* bases) {
    // Keeps whichever of winner and each base's type is the subclass of the other; with meta type
    // and a base whose type M derives from type, M wins.
    PyTypeObject* winner = reinterpret_cast<PyTypeObject*>(meta);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); i++) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        // Neither metaclass derives from the other, so no single metaclass can build the class.
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        throw PyErrSet{};
    }
    return reinterpret_cast<PyObject*>(winner);
}

}  // namespace

Ref ClassBody::Name(const char* name) const {
    Ref key = RequireRef(PyUnicode_FromString(name));
    // The namespace may be any mapping returned by __prepare__, hence the generic item lookup;
    // only a KeyError falls through to the module globals, and any other error propagates.
    PyObject* v = PyObject_GetItem(ns_, key.get());
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyErrSet{};
    PyErr_Clear();
    return GlobalIn(module_, key.get());
}

Ref ClassBody::MakeMethod(const FuncDef& def, PyObject* defaults, PyObject* annotations,
                          PyObject* kwdefaults) {
    return NewFunction(module_, def, class_name_, defaults, kwdefaults, annotations);
}

Ref ClassBody::Method(const FuncDef& def, PyObject* defaults, PyObject* annotations,
                      PyObject* kwdefaults) {
    Ref f = MakeMethod(def, defaults, annotations, kwdefaults);
    Set(def.name, f.get());
    return f;
}

void ClassBody::Set(const char* name, PyObject* value) {
    // Names are interned, so every key this writes into the namespace is an interned exact str.
    Ref key = RequireRef(PyUnicode_InternFromString(name));
    Require(PyObject_SetItem(ns_, key.get(), value));
}

Ref BuildClass(PyObject* module, const char* name, PyObject* bases, const char* doc,
               const std::function<void(ClassBody&)>& body) {
    Ref declared = bases ? Ref::borrow(bases) : RequireRef(PyTuple_New(0));
    Ref resolved = ResolveBases(declared.get());
    // The first resolved base's type, or type when there are no bases, is only the starting
    // candidate; CalculateMetaclass then narrows it across every base.
    PyObject* meta = PyTuple_GET_SIZE(resolved.get())
                         ? reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(resolved.get(), 0)))
                         : reinterpret_cast<PyObject*>(&PyType_Type);
    meta = CalculateMetaclass(meta, resolved.get());
    Ref cls_name = RequireRef(PyUnicode_FromString(name));

    Ref ns;
    Ref prepare;
    Ref prepare_name = RequireRef(PyUnicode_FromString("__prepare__"));
    // A metaclass without __prepare__ is not an error: the namespace is then a fresh dict.
    if (_PyObject_LookupAttr(meta, prepare_name.get(), reinterpret_cast<PyObject**>(&prepare)) < 0)
        throw PyErrSet{};
    if (prepare) {
        PyObject* args[] = {cls_name.get(), resolved.get()};
        ns = RequireRef(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
        if (!PyMapping_Check(ns.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                         reinterpret_cast<PyTypeObject*>(meta)->tp_name, Py_TYPE(ns.get())->tp_name);
            throw PyErrSet{};
        }
    } else {
        ns = RequireRef(PyDict_New());
    }

    ClassBody b(module, ns.get(), name);
    // __module__, __doc__ and __qualname__ go in before the body runs, so the body can read or
    // overwrite them, as in a class statement.
    b.Set("__module__", ModuleName(module));
    if (doc) b.Set("__doc__", Ref::steal(Require(PyUnicode_FromString(doc))).get());
    b.Set("__qualname__", cls_name.get());
    body(b);
    // __orig_bases__ is recorded only when __mro_entries__ changed the bases.
    if (Require(PyObject_RichCompareBool(resolved.get(), declared.get(), Py_NE)))
        b.Set("__orig_bases__", declared.get());

    PyObject* args[] = {cls_name.get(), resolved.get(), ns.get()};
    Ref cls = RequireRef(PyObject_Vectorcall(meta, args, 3, nullptr));
    // Runs after the metaclass has built the class, once its slots and class dict exist to be
    // checked and replaced.
    InstallDirectSlots(cls.get());
    return cls;
}

}  // namespace core
