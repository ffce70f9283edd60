// Module plumbing shared by every extension module: per-module state,
// global-name lookup as a Python function does it (module.cpp), and a class
// builder that follows the class statement's protocol (classbuilder.cpp).
//
// Module state is an array of owned object slots (`PyObject*`), sized by the
// module definition's m_size.  Slots 0..kFirstModuleSlot-1 belong to the core
// (see CoreSlot); a module numbers its own slots from kFirstModuleSlot on,
// typically interned names used on hot paths and objects made at load.
// Nothing Python-level lives in C++ statics: every module object that the
// interpreter creates gets its own state, classes and functions.
#pragma once

#include <functional>
#include <initializer_list>
#include <utility>

#include "function.hpp"

namespace core {

// Generic m_traverse / m_clear / m_free for a state of object slots.
int ModuleTraverse(PyObject* m, visitproc visit, void* arg);
int ModuleClear(PyObject* m);
void ModuleFree(void* m);

// The module's state slots.
inline PyObject** State(PyObject* m) { return static_cast<PyObject**>(PyModule_GetState(m)); }

// Makes a thread that the interpreter ends at exit inside a frame that may
// not be unwound park for good instead of aborting the process (the exit
// rule, thread_exit.hpp).  Idempotent; InitModule calls it.
void InstallExitParking();

// Fills the core slots (function type, builtins, globals) and interns
// `names[0..n)` into the slots from `first` on.  Call first in an exec slot.
void InitModule(PyObject* m, int first, const char* const* names, int n);
// The same, for a module's table of names, interned from kFirstModuleSlot on.
template <int N>
inline void InitModule(PyObject* m, const char* const (&names)[N]) {
    InitModule(m, kFirstModuleSlot, names, N);
}

// Looks `name` up as a Python function's body does: the module's globals,
// then the builtins; NameError "name 'X' is not defined" when neither has it.
// `state` is the module's state slots.  May run Python code (a non-str key
// of either dict with a colliding hash).
Ref GlobalInState(PyObject* const* state, PyObject* name);
Ref GlobalIn(PyObject* module, PyObject* name);

// The same for a function's body: the globals found in the function's own
// module state, the common case (found there) inline.
inline Ref Global(const Function* f, PyObject* name) {
    if (PyObject* v = PyDict_GetItemWithError(f->state[kSlotGlobals], name)) return Ref::borrow(v);
    return GlobalInState(f->state, name);
}

// The module's __name__ from its globals (borrowed); NameError when missing.
PyObject* ModuleName(PyObject* module);

// Binds `value` as module attribute `name` (a new reference is added).
void SetAttr(PyObject* m, const char* name, PyObject* value);

// `from <module> import a, b, ...`: binds each name in order, with the
// interpreter's ImportError for a missing one.
void FromImport(PyObject* m, const char* module, std::initializer_list<const char*> names);
// `import <module>`: binds the module under its own name and returns it.
Ref Import(PyObject* m, const char* module);

// A dict built from (key, value) pairs in order; values are borrowed.
Ref MakeDict(std::initializer_list<std::pair<const char*, PyObject*>> items);
// A tuple of borrowed values.
Ref MakeTuple(std::initializer_list<PyObject*> items);

// What a class body sees while it is being built.
class ClassBody {
public:
    ClassBody(PyObject* module, PyObject* ns, const char* class_name)
        : module_(module), ns_(ns), class_name_(class_name) {}

    // A name as the class body looks it up: namespace, module, builtins.
    Ref Name(const char* name) const;
    // Makes a method and stores it in the namespace under its name.
    // Returns the function (borrowed from the namespace's reference).
    Ref Method(const FuncDef& def, PyObject* defaults = nullptr, PyObject* annotations = nullptr,
               PyObject* kwdefaults = nullptr);
    // Makes a method without storing it (for property/staticmethod wrappers).
    Ref MakeMethod(const FuncDef& def, PyObject* defaults = nullptr, PyObject* annotations = nullptr,
                   PyObject* kwdefaults = nullptr);
    // Stores any object in the namespace.
    void Set(const char* name, PyObject* value);

    PyObject* module() const { return module_; }
    PyObject* ns() const { return ns_; }
    const char* class_name() const { return class_name_; }

private:
    PyObject* module_;
    PyObject* ns_;
    const char* class_name_;
};

// Creates a class the way a class statement does (types.new_class):
// resolves __mro_entries__ of the declared bases, picks the metaclass, calls
// its __prepare__, stores __module__, __doc__ (when `doc` is given) and
// __qualname__, runs `body`, stores __orig_bases__ when the bases changed,
// then calls the metaclass; the new class's protocol slots are then served
// directly (direct_slots.hpp).  `bases` is the tuple of declared bases (may be
// nullptr for none).  Returns the new class.
Ref BuildClass(PyObject* module, const char* name, PyObject* bases, const char* doc,
               const std::function<void(ClassBody&)>& body);

// A new type variable `name` made by the module's own `TypeVar`, with the
// module's name as its __module__ (called from C, TypeVar would take that
// from whatever Python frame is running the import).
Ref NewTypeVar(PyObject* module, const char* name);

}  // namespace core

// Defines an extension module's definition (multi-phase: `exec` runs the
// load sequence on each module object the interpreter creates; the state is
// `slot_count` object slots) and its PyInit_<Name> entry point.  Use once,
// at file scope.
#define CORE_EXTENSION_MODULE(Name, exec, slot_count)                                        \
    namespace {                                                                              \
    PyModuleDef_Slot Name##_module_slots[] = {{Py_mod_exec, (void*)(exec)}, {0, nullptr}};  \
    PyModuleDef Name##_module_def = {                                                        \
        PyModuleDef_HEAD_INIT, #Name, nullptr, (Py_ssize_t)(sizeof(PyObject*) * (slot_count)), \
        nullptr,               Name##_module_slots,   core::ModuleTraverse,                  \
        core::ModuleClear,     core::ModuleFree,                                             \
    };                                                                                       \
    }                                                                                        \
    PyMODINIT_FUNC PyInit_##Name(void) { return PyModuleDef_Init(&Name##_module_def); }
