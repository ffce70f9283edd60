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

// Normalizing makes the exception instance when only its class and
// arguments were raised: may run Python code.
Handling::Handling() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(tb);
    // As the interpreter binds it on entering a handler: the exception's
    // __traceback__ is the one fetched, None when there is none (a stale
    // one from an earlier raise of the same instance does not stay).
    if (value_) PyException_SetTraceback(value_.get(), traceback_ ? traceback_.get() : Py_None);
}

// The entry saved and written is the thread's CURRENT one (tstate->exc_info),
// as the interpreter's handler saves it on entry and POP_EXCEPT restores it:
// inside a generator or coroutine that is the generator's own entry.  Not
// PyErr_GetExcInfo, which answers the topmost non-empty entry (possibly the
// caller's), while PyErr_SetExcInfo writes the current one.
Handling::ExcInfo Handling::Enter() const {
    _PyErr_StackItem* current = PyThreadState_Get()->exc_info;
    ExcInfo previous{Ref::borrow(current->exc_type), Ref::borrow(current->exc_value),
                     Ref::borrow(current->exc_traceback)};
    PyErr_SetExcInfo(Py_XNewRef(type_.get()), Py_XNewRef(value_.get()), Py_XNewRef(traceback_.get()));
    return previous;
}

void Handling::Leave(ExcInfo& previous) noexcept {
    PyErr_SetExcInfo(previous.type.release(), previous.value.release(), previous.traceback.release());
}

void Handling::Reraise() {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    throw PyErrSet{};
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

void ExitWithError(PyObject* exit) {
    Handling body;
    // The result's truth is taken while the body's exception is still the
    // one being handled, as the interpreter does before POP_EXCEPT.
    bool suppress = body.Run([&] {
        PyObject* argv[] = {nullptr, body.type(), body.value() ? body.value() : Py_None,
                            body.traceback() ? body.traceback() : Py_None};
        Ref res = RequireRef(PyObject_Vectorcall(exit, argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        return Truth(res.get());
    });
    if (!suppress) body.Reraise();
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
