// Out-of-line parts of the protocol helpers (see protocol.hpp).
#include "protocol.hpp"

namespace core {

Ref Builtin(const Function* f, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(f->state[kSlotBuiltins], name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw PyErrSet{};
    }
    return Ref::borrow(v);
}

namespace {

_Py_IDENTIFIER(__enter__);
_Py_IDENTIFIER(__exit__);

// The interpreter's special_lookup: the attribute found on the type, bound
// to `o`; AttributeError with the bare name when the type has none.
Ref SpecialLookup(PyObject* o, _Py_Identifier* id) {
    PyObject* r = _PyObject_LookupSpecial(o, id);
    if (!r) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, _PyUnicode_FromId(id));
        throw PyErrSet{};
    }
    return Ref::steal(r);
}

}  // namespace

WithEntry EnterWith(PyObject* mgr) {
    Ref enter = SpecialLookup(mgr, &PyId___enter__);
    WithEntry entry;
    entry.exit = SpecialLookup(mgr, &PyId___exit__);
    entry.value = RequireRef(PyObject_CallNoArgs(enter.get()));
    return entry;
}

void ExitWith(PyObject* exit) {
    PyObject* argv[] = {nullptr, Py_None, Py_None, Py_None};
    RequireRef(PyObject_Vectorcall(exit, argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool ExitWithError(PyObject* exit) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    PyObject *otype, *ovalue, *otb;
    PyErr_GetExcInfo(&otype, &ovalue, &otb);
    PyErr_SetExcInfo(Py_XNewRef(type), Py_XNewRef(value), Py_XNewRef(tb));
    PyObject* argv[] = {nullptr, type ? type : Py_None, value ? value : Py_None, tb ? tb : Py_None};
    Ref res = Ref::steal(PyObject_Vectorcall(exit, argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // The result's truth is taken while the body's exception is still the
    // one being handled, as the interpreter does before POP_EXCEPT.
    int suppress = res ? PyObject_IsTrue(res.get()) : -1;
    PyErr_SetExcInfo(otype, ovalue, otb);
    if (suppress < 0) throw PyErrSet{};
    if (suppress) return true;
    PyErr_Restore(t.release(), v.release(), b.release());
    return false;
}

Ref GenericBases(PyObject* module, const char* typevar) {
    Ref generic_name = RequireRef(PyUnicode_InternFromString("Generic"));
    Ref var_name = RequireRef(PyUnicode_InternFromString(typevar));
    Ref generic = GlobalIn(module, generic_name.get());
    Ref var = GlobalIn(module, var_name.get());
    Ref base = RequireRef(PyObject_GetItem(generic.get(), var.get()));
    return MakeTuple({base.get()});
}

}  // namespace core
