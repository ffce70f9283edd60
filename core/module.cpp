// Module state, global lookup, imports and the class builder.
#include "module.hpp"

#include "slots.hpp"

namespace core {

namespace {

Py_ssize_t SlotCount(PyObject* m) {
    PyModuleDef* def = PyModule_GetDef(m);
    return def ? def->m_size / (Py_ssize_t)sizeof(PyObject*) : 0;
}

PyObject* ModuleName(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    PyObject* name = PyDict_GetItemString(globals, "__name__");
    if (!name) {
        PyErr_SetString(PyExc_NameError, "name '__name__' is not defined");
        throw PyErrSet{};
    }
    return name;
}

// Resolves __mro_entries__ as the class statement does; returns the
// declared tuple itself when nothing changes.
Ref ResolveBases(PyObject* bases) {
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    Ref out;  // list, made on the first change
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        Ref meth;
        if (!PyType_Check(base)) {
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
        if (!out) {
            Ref head = RequireRef(PyTuple_GetSlice(bases, 0, i));
            out = RequireRef(PySequence_List(head.get()));
        }
        Py_ssize_t len = PyList_GET_SIZE(out.get());
        Require(PyList_SetSlice(out.get(), len, len, entries.get()));
    }
    if (!out) return Ref::borrow(bases);
    return RequireRef(PyList_AsTuple(out.get()));
}

// The most derived metaclass of the bases, starting from `meta`.
PyObject* CalculateMetaclass(PyObject* meta, PyObject* bases) {
    PyTypeObject* winner = reinterpret_cast<PyTypeObject*>(meta);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); i++) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        throw PyErrSet{};
    }
    return reinterpret_cast<PyObject*>(winner);
}

}  // namespace

int ModuleTraverse(PyObject* m, visitproc visit, void* arg) {
    PyObject** s = State(m);
    if (!s) return 0;
    for (Py_ssize_t i = 0, n = SlotCount(m); i < n; i++) Py_VISIT(s[i]);
    return 0;
}

int ModuleClear(PyObject* m) {
    PyObject** s = State(m);
    if (!s) return 0;
    for (Py_ssize_t i = 0, n = SlotCount(m); i < n; i++) Py_CLEAR(s[i]);
    return 0;
}

void ModuleFree(void* m) { ModuleClear(static_cast<PyObject*>(m)); }

void InitModule(PyObject* m, int first, const char* const* names, int n) {
    PyObject** s = State(m);
    s[kSlotFunctionType] = Require(NewFunctionType(m));
    Ref builtins = RequireRef(PyImport_ImportModule("builtins"));
    s[kSlotBuiltins] = Py_NewRef(Require(PyModule_GetDict(builtins.get())));
    s[kSlotGlobals] = Py_NewRef(Require(PyModule_GetDict(m)));
    for (int i = 0; i < n; i++) s[first + i] = Require(PyUnicode_InternFromString(names[i]));
}

Ref GlobalIn(PyObject* module, PyObject* name) {
    PyObject** s = State(module);
    PyObject* v = PyDict_GetItemWithError(s[kSlotGlobals], name);
    if (!v) {
        if (PyErr_Occurred()) throw PyErrSet{};
        v = PyDict_GetItemWithError(s[kSlotBuiltins], name);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw PyErrSet{};
        }
    }
    return Ref::borrow(v);
}

Ref Global(const Function* f, PyObject* name) { return GlobalIn(f->module, name); }

void SetAttr(PyObject* m, const char* name, PyObject* value) {
    Require(PyObject_SetAttrString(m, name, value));
}

void FromImport(PyObject* m, const char* module, std::initializer_list<const char*> names) {
    Ref fromlist = RequireRef(PyList_New(0));
    for (const char* n : names) {
        Ref s = RequireRef(PyUnicode_FromString(n));
        Require(PyList_Append(fromlist.get(), s.get()));
    }
    PyObject* globals = PyModule_GetDict(m);
    Ref mod = RequireRef(PyImport_ImportModuleLevel(module, globals, nullptr, fromlist.get(), 0));
    for (const char* n : names) {
        Ref v = Ref::steal(PyObject_GetAttrString(mod.get(), n));
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
            PyErr_Clear();
            // The interpreter's from-import: a submodule may stand in sys.modules.
            Ref full = RequireRef(PyUnicode_FromFormat("%s.%s", module, n));
            PyObject* v2 = PyImport_GetModule(full.get());
            if (v2) {
                v = Ref::steal(v2);
            } else {
                if (PyErr_Occurred()) throw PyErrSet{};
                Ref pkgname = RequireRef(PyUnicode_FromString(module));
                Ref path = Ref::steal(PyModule_GetFilenameObject(mod.get()));
                Ref msg;
                if (!path) {
                    PyErr_Clear();
                    msg = RequireRef(PyUnicode_FromFormat(
                        "cannot import name '%s' from '%s' (unknown location)", n, module));
                } else {
                    msg = RequireRef(PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", n,
                                                          module, path.get()));
                }
                PyErr_SetImportError(msg.get(), pkgname.get(), path ? path.get() : Py_None);
                throw PyErrSet{};
            }
        }
        SetAttr(m, n, v.get());
    }
}

Ref Import(PyObject* m, const char* module) {
    PyObject* globals = PyModule_GetDict(m);
    Ref mod = RequireRef(PyImport_ImportModuleLevel(module, globals, nullptr, nullptr, 0));
    SetAttr(m, module, mod.get());
    return mod;
}

Ref MakeDict(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    Ref d = RequireRef(PyDict_New());
    for (auto& kv : items) Require(PyDict_SetItemString(d.get(), kv.first, kv.second));
    return d;
}

Ref MakeTuple(std::initializer_list<PyObject*> items) {
    Ref t = RequireRef(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
    return t;
}

Ref NewTypeVar(PyObject* module, const char* name) {
    Ref key = RequireRef(PyUnicode_InternFromString("TypeVar"));
    Ref typevar = GlobalIn(module, key.get());
    Ref arg = RequireRef(PyUnicode_FromString(name));
    Ref t = RequireRef(PyObject_CallOneArg(typevar.get(), arg.get()));
    Ref modname = RequireRef(PyModule_GetNameObject(module));
    Require(PyObject_SetAttrString(t.get(), "__module__", modname.get()));
    return t;
}

Ref ClassBody::Name(const char* name) const {
    Ref key = RequireRef(PyUnicode_FromString(name));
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
    Ref key = RequireRef(PyUnicode_InternFromString(name));
    Require(PyObject_SetItem(ns_, key.get(), value));
}

Ref BuildClass(PyObject* module, const char* name, PyObject* bases, const char* doc,
               const std::function<void(ClassBody&)>& body) {
    Ref declared = bases ? Ref::borrow(bases) : RequireRef(PyTuple_New(0));
    Ref resolved = ResolveBases(declared.get());
    PyObject* meta = PyTuple_GET_SIZE(resolved.get())
                         ? reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(resolved.get(), 0)))
                         : reinterpret_cast<PyObject*>(&PyType_Type);
    meta = CalculateMetaclass(meta, resolved.get());
    Ref cls_name = RequireRef(PyUnicode_FromString(name));

    Ref ns;
    Ref prepare;
    Ref prepare_name = RequireRef(PyUnicode_FromString("__prepare__"));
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
    b.Set("__module__", ModuleName(module));
    if (doc) b.Set("__doc__", Ref::steal(Require(PyUnicode_FromString(doc))).get());
    b.Set("__qualname__", cls_name.get());
    body(b);
    if (Require(PyObject_RichCompareBool(resolved.get(), declared.get(), Py_NE)))
        b.Set("__orig_bases__", declared.get());

    PyObject* args[] = {cls_name.get(), resolved.get(), ns.get()};
    Ref cls = RequireRef(PyObject_Vectorcall(meta, args, 3, nullptr));
    InstallDirectSlots(cls.get());
    return cls;
}

}  // namespace core
