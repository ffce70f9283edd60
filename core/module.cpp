// Module state, global lookup and imports.  The class builder is in
// classbuilder.cpp.
#include "module.hpp"

#include "attr.hpp"

namespace core {

namespace {

// Gives the number of object slots in the module's state: m_size divided by the pointer size, so
// an m_size of 48 on a 64-bit build gives 6 slots, and a module without a definition gives 0.
Py_ssize_t SlotCount(PyObject* m) {
    PyModuleDef* def = PyModule_GetDef(m);
    return def ? def->m_size / (Py_ssize_t)sizeof(PyObject*) : 0;
}

}  // namespace

// A module whose state is not allocated reports nothing; Py_VISIT skips NULL slots, so slots that
// InitModule has not filled yet are harmless.
int ModuleTraverse(PyObject* m, visitproc visit, void* arg) {
    PyObject** s = State(m);
    if (!s) return 0;
    for (Py_ssize_t i = 0, n = SlotCount(m); i < n; i++) Py_VISIT(s[i]);
    return 0;
}

// Py_CLEAR nulls each slot before dropping it, so a later ModuleFree after this m_clear finds
// nothing left to release.
int ModuleClear(PyObject* m) {
    PyObject** s = State(m);
    if (!s) return 0;
    for (Py_ssize_t i = 0, n = SlotCount(m); i < n; i++) Py_CLEAR(s[i]);
    return 0;
}

void ModuleFree(void* m) { ModuleClear(static_cast<PyObject*>(m)); }

// PyDict_GetItemString reports no lookup error of its own, so a missing __name__ is the only
// failure; the result is borrowed from the module's dict.
PyObject* ModuleName(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    PyObject* name = PyDict_GetItemString(globals, "__name__");
    if (!name) {
        PyErr_SetString(PyExc_NameError, "name '__name__' is not defined");
        throw PyErrSet{};
    }
    return name;
}


// Fills the function-type slot before anything that calls NewFunction reads it. If a Require
// throws partway, the slots already filled are owned and are released later by ModuleClear.
void InitModule(PyObject* m, int first, const char* const* names, int n) {
    InstallExitParking();
    InitTypeStamps();
    PyObject** s = State(m);
    s[kSlotFunctionType] = Require(NewFunctionType(m));
    // Only the builtins dict is kept, through its own new reference; the module reference is
    // dropped on return.
    Ref builtins = RequireRef(PyImport_ImportModule("builtins"));
    s[kSlotBuiltins] = Py_NewRef(Require(PyModule_GetDict(builtins.get())));
    s[kSlotGlobals] = Py_NewRef(Require(PyModule_GetDict(m)));
    for (int i = 0; i < n; i++) s[first + i] = Require(PyUnicode_InternFromString(names[i]));
}

// An error raised during the globals lookup, such as a key's __eq__ failing, propagates at once
// instead of falling back to the builtins.
Ref GlobalInState(PyObject* const* s, PyObject* name) {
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

Ref GlobalIn(PyObject* module, PyObject* name) { return GlobalInState(State(module), name); }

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
    // A non-empty fromlist makes the import return the named module itself rather than its
    // top-level package; level 0 means an absolute import.
    Ref mod = RequireRef(PyImport_ImportModuleLevel(module, globals, nullptr, fromlist.get(), 0));
    for (const char* n : names) {
        Ref v = Ref::steal(PyObject_GetAttrString(mod.get(), n));
        if (!v) {
            // Only AttributeError moves on to the sys.modules fallback; any other error stays
            // pending.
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
                // A module without a usable __file__ gets the "unknown location" wording and None
                // as the ImportError path.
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
    // Keys are set in order, so a repeated key keeps its last value.
    for (auto& kv : items) Require(PyDict_SetItemString(d.get(), kv.first, kv.second));
    return d;
}

Ref MakeTuple(std::initializer_list<PyObject*> items) {
    Ref t = RequireRef(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so Py_NewRef gives the tuple its own reference to each
    // borrowed item.
    for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
    return t;
}

Ref NewTypeVar(PyObject* module, const char* name) {
    Ref key = RequireRef(PyUnicode_InternFromString("TypeVar"));
    // TypeVar must already be bound in the module's globals, as FromImport binds it, or be found
    // in the builtins; otherwise NameError is raised.
    Ref typevar = GlobalIn(module, key.get());
    Ref arg = RequireRef(PyUnicode_FromString(name));
    Ref t = RequireRef(PyObject_CallOneArg(typevar.get(), arg.get()));
    Ref modname = RequireRef(PyModule_GetNameObject(module));
    Require(PyObject_SetAttrString(t.get(), "__module__", modname.get()));
    return t;
}

}  // namespace core
