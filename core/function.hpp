// Function objects whose bodies are C++.
//
// A `Function` looks and binds like a Python function: it carries
// __name__, __qualname__, __module__, __doc__, __defaults__, __kwdefaults__,
// __annotations__, __dict__, __globals__ and a __code__ that describes its
// parameters (so `inspect.signature` and `help()` work), it is itself when
// fetched from a class and a bound method when fetched from an instance, and
// it binds arguments with the interpreter's rules and TypeError wording.
//
// Parameters are declared as a blank-separated list of names, in the order
// of a `def` line: "self index value", "fmt *args encoding" (names after a
// `*name` or a lone `*` are keyword-only), "a b / c" (names before `/` are
// positional-only), "**kwargs".  The body receives its arguments bound, in
// the order of the code object's co_varnames: positional parameters, then
// keyword-only ones, then the *args tuple, then the **kwargs dict.  All are
// borrowed for the duration of the call.
#pragma once

#include "ref.hpp"

namespace core {

struct Function;
using Impl = PyObject* (*)(Function* f, PyObject* const* args);

enum FuncFlags : int {
    kGenerator = 0x1,  // the body returns a generator: sets CO_GENERATOR in __code__
};

struct FuncDef {
    const char* name;
    const char* params;
    Impl impl;
    const char* doc = nullptr;  // nullptr: __doc__ is None
    int flags = 0;
};

// One remembered answer of a type-side lookup that runs no Python code
// (see attr.hpp).  Holds no references: the type is identified by its
// address and type stamp together (core::TypeStamp), a pair that names one
// state of one type's MRO contents; `name` is an interned name kept alive
// by the function's module; `found` is what the type's MRO gives for
// `name` (NULL for nothing), borrowed from an MRO dict and valid while the
// stamp is, as the interpreter's own method cache keeps it.
struct AttrCacheEntry {
    PyTypeObject* type;
    uint64_t stamp;
    PyObject* name;
    PyObject* found;
};

// The last plain read of one attribute (see attr.hpp): `value` was the
// entry `name` of instance dict `dict` when that dict carried version
// `dict_version`, on an instance of `type` carrying type stamp `stamp`.
// Holds no references and its pointers are only compared, never followed,
// unless the whole entry matches.  A dict gets a new version, unique among
// all dicts, on its creation and on every change, so a match means the very
// same, unchanged dict, which still holds (and keeps alive) `value`.
struct AttrValueMemo {
    PyTypeObject* type;
    uint64_t stamp;
    PyObject* name;
    PyObject* dict;
    uint64_t dict_version;
    PyObject* value;
};

// The last plain read of a module attribute (see ModuleAttr in attr.hpp):
// `value` was the entry `name` of namespace dict `dict` when that dict,
// holding exact-str keys only, carried version `dict_version`.  Holds no
// references; compared only, as AttrValueMemo.
struct ModuleAttrMemo {
    PyObject* name;
    PyObject* dict;
    uint64_t dict_version;
    PyObject* value;
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    PyObject** state;  // the module's state slots; valid while `module` lives
    PyObject* module;  // strong: the module this function was made in
    PyObject* name;
    PyObject* qualname;
    PyObject* modname;  // __module__
    PyObject* doc;
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL (reads back as a new empty dict)
    PyObject* varnames;     // tuple of interned parameter names, co_varnames order
    PyObject* code;         // made on first read of __code__
    PyObject* dict;
    PyObject* weakrefs;
    Py_ssize_t n_pos;      // positional parameters, positional-only included
    Py_ssize_t n_posonly;  // positional-only parameters
    Py_ssize_t n_kwonly;   // keyword-only parameters
    bool star_args;
    bool star_kwargs;
    bool simple;  // no *args, **kwargs or keyword-only: eligible for the direct call
    int flags;
    AttrCacheEntry attr_cache[4];
    AttrValueMemo value_memo[2];
    ModuleAttrMemo module_memo[2];
};

// Module-state slots every module has; a module's own slots follow them.
enum CoreSlot : int {
    kSlotFunctionType = 0,
    kSlotBuiltins = 1,  // the builtins module's dict
    kSlotGlobals = 2,   // the module's own dict
    kFirstModuleSlot = 3,
};

// The body call used by every entry point: recursion guard, and the C++
// error boundary.  `args` are the bound arguments in co_varnames order.
PyObject* CallBody(Function* f, PyObject* const* args);

// True when `o` is a function object made by this library's NewFunction.
bool IsFunction(PyObject* o);

// Makes a function object.  `class_name` is the owning class's name, or
// nullptr for a module-level function (whose __qualname__ is its bare name).
// `defaults` (tuple), `kwdefaults` (dict) and `annotations` (dict) may be
// nullptr; references are added, not stolen.  Returns a new reference.
Ref NewFunction(PyObject* module, const FuncDef& def, const char* class_name,
                PyObject* defaults, PyObject* kwdefaults, PyObject* annotations);

// The function type for one module object (made once per module, at load).
PyObject* NewFunctionType(PyObject* module);

inline PyObject* Slot(const Function* f, int i) { return f->state[i]; }

}  // namespace core
