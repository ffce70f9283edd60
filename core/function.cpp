// The function object type: storage, binding, descriptor and introspection.
//
// Invariants:
//  * name, qualname are str; modname, doc may be any object (NULL reads None);
//  * defaults is NULL or a tuple, kwdefaults NULL or a dict, annotations NULL
//    or a dict (NULL reads back as a new empty dict, stored on first read);
//  * varnames holds n_pos + n_kwonly (+1 for *args, +1 for **kwargs) interned
//    names in co_varnames order and never changes.
// Defaults, keyword defaults and the qualified name are read live at every
// call, as CPython's own functions do.
#include "function.hpp"

#include <structmember.h>

#include <cstring>
#include <string>
#include <vector>

#include "module.hpp"

namespace core {
namespace {

// ---------------------------------------------------------------------------
// Argument binding (the order and texts of CPython 3.10's frame setup)

void FormatMissing(Function* f, const char* kind, PyObject* names /* list of reprs */) {
    // Joins the quoted names as CPython does: 'a'; 'a' and 'b'; or, for three or more, every name
    // but the last two joined by ", " followed by ", 'y', and 'z'". For ['x','y','z'] the tail is
    // ", 'y', and 'z'", the list is cut to ['x'] and the result is "'x', 'y', and 'z'". On any
    // failed call it returns with that call's error set.
    Py_ssize_t len = PyList_GET_SIZE(names);
    Ref name_str;
    if (len == 1) {
        name_str = Ref::borrow(PyList_GET_ITEM(names, 0));
    } else if (len == 2) {
        name_str = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0),
                                                   PyList_GET_ITEM(names, 1)));
    } else {
        // The tail is built from the last two names before they are cut off the list.
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2),
                                                   PyList_GET_ITEM(names, len - 1)));
        if (!tail) return;
        // This shortens the caller's list in place.
        if (PyList_SetSlice(names, len - 2, len, nullptr) < 0) return;
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!comma) return;
        Ref head = Ref::steal(PyUnicode_Join(comma.get(), names));
        if (!head) return;
        name_str = Ref::steal(PyUnicode_Concat(head.get(), tail.get()));
    }
    if (!name_str) return;
    // For example: "f() missing 2 required positional arguments: 'a' and 'b'".
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->qualname,
                 (int)len, kind, len == 1 ? "" : "s", name_str.get());
}

// `slots` are the bound parameters in co_varnames order.
void MissingArguments(Function* f, PyObject** slots, Py_ssize_t start, Py_ssize_t end,
                      const char* kind) {
    // Collects the repr of each unbound name in [start, end), so each name is quoted in the
    // message.
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return;
    for (Py_ssize_t i = start; i < end; i++) {
        if (slots[i]) continue;
        // Slot i and varnames[i] name the same parameter because slots follow co_varnames order.
        Ref r = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->varnames, i)));
        if (!r || PyList_Append(names.get(), r.get()) < 0) return;
    }
    FormatMissing(f, kind, names.get());
}

void TooManyPositional(Function* f, PyObject** slots, Py_ssize_t given, PyObject* defaults) {
    // Keyword-only parameters already bound by keyword are counted, because the message reports
    // them separately.
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = f->n_pos; i < f->n_pos + f->n_kwonly; i++)
        if (slots[i]) kwonly_given++;
    Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    bool plural;
    Ref sig;
    // With defaults the range is always plural: n_pos=3 with one default gives "from 2 to 3".
    // Without defaults only n_pos=1 is singular.
    if (defcount) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", f->n_pos - defcount, f->n_pos));
    } else {
        plural = f->n_pos != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%zd", f->n_pos));
    }
    if (!sig) return;
    Ref kwonly_sig;
    // When keyword-only arguments were given, the word "positional" moves after the count: "takes
    // 2 positional arguments but 3 positional arguments (and 1 keyword-only argument) were given".
    if (kwonly_given) {
        kwonly_sig = Ref::steal(
            PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                 given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : ""));
    } else {
        kwonly_sig = Ref::steal(PyUnicode_FromString(""));
    }
    if (!kwonly_sig) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                 f->qualname, sig.get(), plural ? "s" : "", given, kwonly_sig.get(),
                 given == 1 && !kwonly_given ? "was" : "were");
}

// Returns true (error set) when some keyword names a positional-only parameter.
bool PositionalOnlyAsKeyword(Function* f, PyObject* kwnames) {
    // Each positional-only name is checked against every keyword, first by identity (names are
    // interned) and then by equality. Matches are listed in parameter order.
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return true;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < f->n_posonly; k++) {
        PyObject* posonly = PyTuple_GET_ITEM(f->varnames, k);
        for (Py_ssize_t k2 = 0; k2 < nkw; k2++) {
            PyObject* kw = PyTuple_GET_ITEM(kwnames, k2);
            int cmp = kw == posonly ? 1 : PyObject_RichCompareBool(posonly, kw, Py_EQ);
            if (cmp < 0) return true;
            if (cmp > 0 && PyList_Append(names.get(), posonly) < 0) return true;
        }
    }
    // No match returns false with no error set, so the caller goes on to report an unexpected
    // keyword.
    if (PyList_GET_SIZE(names.get()) == 0) return false;
    Ref comma = Ref::steal(PyUnicode_FromString(", "));
    if (!comma) return true;
    Ref joined = Ref::steal(PyUnicode_Join(comma.get(), names.get()));
    if (!joined) return true;
    PyErr_Format(PyExc_TypeError,
                 "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 f->qualname, joined.get());
    return true;
}

// Binds a call into `slots` (owned references, co_varnames order); returns
// false with the interpreter's TypeError set when the call does not fit.
bool Bind(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) {
    // Slot layout: [0, n_pos) positional, [n_pos, total) keyword-only, then *args, then **kwargs.
    // For params "a b *rest c **kw": total=3, star_at=3, kw_at=4.
    const Py_ssize_t n_pos = f->n_pos;
    const Py_ssize_t total = n_pos + f->n_kwonly;
    Py_ssize_t at = total;
    Py_ssize_t star_at = -1, kw_at = -1;
    if (f->star_args) star_at = at++;
    if (f->star_kwargs) kw_at = at++;

    PyObject* kwdict = nullptr;
    // The kwargs dict goes into its slot first, so SlowCall's cleanup releases it on any later
    // failure.
    if (kw_at >= 0) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        slots[kw_at] = kwdict;
    }
    // n counts the arguments that land in named positional parameters. Any beyond n_pos go to
    // *args.
    Py_ssize_t n = nargs < n_pos ? nargs : n_pos;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_INCREF(args[i]);
        slots[i] = args[i];
    }
    if (star_at >= 0) {
        // The *args tuple holds args[n..nargs). It is an empty tuple when no extra arguments were
        // passed.
        PyObject* t = PyTuple_New(nargs - n);
        if (!t) return false;
        for (Py_ssize_t i = n; i < nargs; i++) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(t, i - n, args[i]);
        }
        slots[star_at] = t;
    }

    // Keyword values follow the positional ones in args, so the value for kwnames[i] is args[nargs
    // + i].
    if (kwnames) {
        PyObject** names = &PyTuple_GET_ITEM(f->varnames, 0);
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; i++) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            PyObject* value = args[nargs + i];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            Py_ssize_t j;
            // The search starts after the positional-only parameters, so those can never be bound
            // by keyword. The identity pass catches interned keywords cheaply before the equality
            // pass.
            for (j = f->n_posonly; j < total; j++)
                if (names[j] == keyword) goto found;
            for (j = f->n_posonly; j < total; j++) {
                int cmp = PyObject_RichCompareBool(keyword, names[j], Py_EQ);
                if (cmp > 0) goto found;
                if (cmp < 0) return false;
            }
            // Without **kwargs, an unknown keyword that names a positional-only parameter gets
            // that more specific error.
            if (!kwdict) {
                if (f->n_posonly && PositionalOnlyAsKeyword(f, kwnames)) return false;
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             f->qualname, keyword);
                return false;
            }
            // A keyword matching no bindable parameter goes into **kwargs. This includes a
            // positional-only name, as in Python.
            if (PyDict_SetItem(kwdict, keyword, value) < 0) return false;
            continue;
        found:
            // The slot was already filled, either positionally or by an earlier keyword.
            if (slots[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, keyword);
                return false;
            }
            Py_INCREF(value);
            slots[j] = value;
        }
    }

    // Defaults are read from the live object, as a Python function's are.
    Ref defaults = Ref::borrow(f->defaults);
    // This check comes after keyword binding, so TooManyPositional can count the keyword-only
    // arguments that were bound.
    if (nargs > n_pos && star_at < 0) {
        TooManyPositional(f, slots, nargs, defaults.get());
        return false;
    }
    // Example: n_pos=4 with 2 defaults gives m=2. A call f(1) with no keywords leaves slot 1
    // empty, so 'b' is reported missing. Only slots from nargs to m need checking, because those
    // before nargs are filled.
    if (nargs < n_pos) {
        Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
        Py_ssize_t m = n_pos - defcount;
        bool missing = false;
        for (Py_ssize_t i = nargs; i < m; i++)
            if (!slots[i]) missing = true;
        if (missing) {
            MissingArguments(f, slots, 0, m, "positional");
            return false;
        }
        // Default i belongs to slot m+i. Starting at n-m skips defaults whose parameters were
        // filled positionally. With m=2, defcount=2 and nargs=3, only slot 3 is considered, and it
        // is filled only if no keyword filled it.
        for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; i++) {
            if (!slots[m + i]) {
                PyObject* d = PyTuple_GET_ITEM(defaults.get(), i);
                Py_INCREF(d);
                slots[m + i] = d;
            }
        }
    }
    // Each unfilled keyword-only parameter is looked up by name in __kwdefaults__. All that remain
    // are reported together.
    if (f->n_kwonly) {
        Ref kwdefs = Ref::borrow(f->kwdefaults);
        bool missing = false;
        for (Py_ssize_t i = n_pos; i < total; i++) {
            if (slots[i]) continue;
            if (kwdefs) {
                PyObject* d = PyDict_GetItemWithError(kwdefs.get(), PyTuple_GET_ITEM(f->varnames, i));
                if (d) {
                    Py_INCREF(d);
                    slots[i] = d;
                    continue;
                }
                // PyDict_GetItemWithError returns NULL both for an absent key and for an error;
                // PyErr_Occurred tells the two apart.
                if (PyErr_Occurred()) return false;
            }
            missing = true;
        }
        if (missing) {
            MissingArguments(f, slots, n_pos, total, "keyword-only");
            return false;
        }
    }
    return true;
}

PyObject* SlowCall(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->varnames);
    // The slots start zeroed, so Bind can test which are unbound. The cleanup below drops every
    // slot, however far Bind got. Up to 16 slots fit on the stack; more use a vector.
    PyObject* small[16] = {};
    std::vector<PyObject*> big;
    PyObject** slots = small;
    if (count > 16) {
        big.assign(count, nullptr);
        slots = big.data();
    }
    PyObject* result = nullptr;
    // CallBody borrows the slots. The references Bind took are dropped after it returns.
    if (Bind(f, args, nargs, kwnames, slots)) result = CallBody(f, slots);
    for (Py_ssize_t i = 0; i < count; i++) Py_XDECREF(slots[i]);
    return result;
}

// Positional calls of a function without *args, **kwargs or keyword-only
// parameters take the direct path: all arguments given, or the missing
// trailing ones covered by __defaults__ (read live, and kept alive for the
// call since the body may replace them).  Every other call shape, and every
// call that does not fit, goes through the general binder.
constexpr Py_ssize_t kDirectMax = 8;

PyObject* Vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = reinterpret_cast<Function*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // An empty kwnames tuple is treated as no keywords, so such calls still qualify for the direct
    // path.
    if (kwnames && PyTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;
    if (f->simple && !kwnames) {
        // With the exact count, args is passed straight to the body, with no copy and no new
        // references.
        if (nargs == f->n_pos) return CallBody(f, args);
        PyObject* defaults = f->defaults;
        if (nargs < f->n_pos && f->n_pos <= kDirectMax && defaults) {
            // Example: n_pos=3 and defaults (10, 20) give first_default=1, so f(a) runs with [a,
            // 10, 20]. f() has nargs < first_default and goes to SlowCall, which reports the
            // missing argument.
            Py_ssize_t first_default = f->n_pos - PyTuple_GET_SIZE(defaults);
            if (nargs >= first_default) {
                PyObject* full[kDirectMax];
                for (Py_ssize_t i = 0; i < nargs; i++) full[i] = args[i];
                for (Py_ssize_t i = nargs; i < f->n_pos; i++)
                    full[i] = PyTuple_GET_ITEM(defaults, i - first_default);
                Py_INCREF(defaults);
                PyObject* r = CallBody(f, full);
                Py_DECREF(defaults);
                return r;
            }
        }
    }
    // Keywords, *args, **kwargs, keyword-only parameters, too many arguments and more than
    // kDirectMax parameters all go through Bind, which also produces every argument error.
    return SlowCall(f, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// Introspection

// A code object with the parameter layout, for inspect.signature and help().
PyObject* MakeCode(Function* f) {
    // The flags mirror the parameter layout, so introspection that reads code flags sees *args,
    // **kwargs and generator functions.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (f->star_args) flags |= CO_VARARGS;
    if (f->star_kwargs) flags |= CO_VARKEYWORDS;
    if (f->flags & kGenerator) flags |= CO_GENERATOR;
    // LOAD_CONST 0; RETURN_VALUE: a well-formed body that is never run.
    Ref bytecode = Ref::steal(PyBytes_FromStringAndSize("d\x00S\x00", 4));
    Ref consts = Ref::steal(PyTuple_Pack(1, Py_None));
    Ref empty = Ref::steal(PyTuple_New(0));
    // The line table is empty because the placeholder body carries no line information.
    Ref table = Ref::steal(PyBytes_FromStringAndSize("", 0));
    if (!bytecode || !consts || !empty || !table) return nullptr;
    // The module name serves as filename when it is a str; otherwise the function's name is used.
    PyObject* filename = f->modname && PyUnicode_Check(f->modname) ? f->modname : f->name;
    // The local count includes the *args and **kwargs names, since varnames is passed as
    // co_varnames.
    Py_ssize_t nlocals = PyTuple_GET_SIZE(f->varnames);
    return reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        (int)f->n_pos, (int)f->n_posonly, (int)f->n_kwonly, (int)nlocals, 1, flags, bytecode.get(),
        consts.get(), empty.get(), f->varnames, empty.get(), empty.get(), filename, f->name, 1,
        table.get()));
}

// ---------------------------------------------------------------------------
// Attributes

PyObject* GetName(Function* f, void*) { return Py_NewRef(f->name); }
int SetName(Function* f, PyObject* v, void*) {
    // Deletion (v is NULL) is rejected with the same TypeError as a non-str value.
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(f->name, Py_NewRef(v));
    return 0;
}
PyObject* GetQualname(Function* f, void*) { return Py_NewRef(f->qualname); }
int SetQualname(Function* f, PyObject* v, void*) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(f->qualname, Py_NewRef(v));
    return 0;
}
PyObject* GetDefaults(Function* f, void*) { return Py_NewRef(f->defaults ? f->defaults : Py_None); }
int SetDefaults(Function* f, PyObject* v, void*) {
    // Both None and deletion store NULL. GetDefaults reads NULL back as None, and calls treat it
    // as having no defaults. The audit hooks run before the change, and a failing hook leaves the
    // old value in place.
    if (v == Py_None) v = nullptr;
    if (v && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (v && PySys_Audit("object.__setattr__", "OsO", f, "__defaults__", v) < 0) return -1;
    if (!v && PySys_Audit("object.__delattr__", "Os", f, "__defaults__") < 0) return -1;
    Py_XSETREF(f->defaults, Py_XNewRef(v));
    return 0;
}
PyObject* GetKwdefaults(Function* f, void*) {
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
int SetKwdefaults(Function* f, PyObject* v, void*) {
    // Same rules as __defaults__, but with a dict.
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    if (v && PySys_Audit("object.__setattr__", "OsO", f, "__kwdefaults__", v) < 0) return -1;
    if (!v && PySys_Audit("object.__delattr__", "Os", f, "__kwdefaults__") < 0) return -1;
    Py_XSETREF(f->kwdefaults, Py_XNewRef(v));
    return 0;
}
PyObject* GetAnnotations(Function* f, void*) {
    // The dict is created on first read and stored, so edits made through the returned dict
    // persist.
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}
int SetAnnotations(Function* f, PyObject* v, void*) {
    // None or deletion stores NULL; the next read creates a fresh empty dict.
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_XNewRef(v));
    return 0;
}
PyObject* GetCode(Function* f, void*) {
    // The code object is built on first read and cached. Clear drops it, so it would be rebuilt.
    if (!f->code) {
        f->code = MakeCode(f);
        if (!f->code) return nullptr;
    }
    return Py_NewRef(f->code);
}
PyObject* GetGlobals(Function* f, void*) { return Py_NewRef(f->state[kSlotGlobals]); }
PyObject* GetBuiltins(Function* f, void*) { return Py_NewRef(f->state[kSlotBuiltins]); }
// Always None: these functions have no closure cells.
PyObject* GetClosure(Function*, void*) { Py_RETURN_NONE; }
// __globals__, __builtins__ and __closure__ are read-only members on
// Python functions, with that wording.
int SetReadonly(Function*, PyObject*, void*) {
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

// __code__ has no setter, so assigning to it raises AttributeError from the getset machinery.
PyGetSetDef kGetSet[] = {
    {"__name__", (getter)GetName, (setter)SetName, nullptr, nullptr},
    {"__qualname__", (getter)GetQualname, (setter)SetQualname, nullptr, nullptr},
    {"__defaults__", (getter)GetDefaults, (setter)SetDefaults, nullptr, nullptr},
    {"__kwdefaults__", (getter)GetKwdefaults, (setter)SetKwdefaults, nullptr, nullptr},
    {"__annotations__", (getter)GetAnnotations, (setter)SetAnnotations, nullptr, nullptr},
    {"__code__", (getter)GetCode, nullptr, nullptr, nullptr},
    {"__globals__", (getter)GetGlobals, (setter)SetReadonly, nullptr, nullptr},
    {"__builtins__", (getter)GetBuiltins, (setter)SetReadonly, nullptr, nullptr},
    {"__closure__", (getter)GetClosure, (setter)SetReadonly, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr},
};

// __doc__ and __module__ are T_OBJECT members, so NULL reads as None. The offset members tell
// PyType_FromSpec where the vectorcall pointer, instance dict and weakref list sit.
PyMemberDef kMembers[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, modname), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {nullptr},
};

// Pickled by reference, as functions are: module attribute path = qualname.
PyObject* Reduce(Function* f, PyObject*) { return Py_NewRef(f->qualname); }

PyMethodDef kMethods[] = {
    {"__reduce__", (PyCFunction)Reduce, METH_NOARGS, nullptr},
    {nullptr},
};

// ---------------------------------------------------------------------------
// Descriptor, repr, lifecycle, GC

PyObject* DescrGet(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class (obj NULL) or with None returns the function itself; otherwise a
    // bound method is made. Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter skip that method
    // object for obj.m() calls.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* Repr(Function* f) { return PyUnicode_FromFormat("<function %U at %p>", f->qualname, f); }

int Traverse(Function* f, visitproc visit, void* arg) {
    // The type is visited because each instance of a heap type holds a reference to it. state is
    // not visited; it points into module, which is.
    Py_VISIT(Py_TYPE(f));
    Py_VISIT(f->module);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->modname);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->varnames);
    Py_VISIT(f->code);
    Py_VISIT(f->dict);
    return 0;
}

int Clear(Function* f) {
    // `module` is kept until dealloc: `state` points into it.
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->modname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->dict);
    return 0;
}

void Dealloc(Function* f) {
    // The type is saved before the object is freed, then released last, since the instance owns a
    // reference to it. Untracking comes first so the collector never sees a half-freed object.
    PyTypeObject* tp = Py_TYPE(f);
    PyObject_GC_UnTrack(f);
    if (f->weakrefs) PyObject_ClearWeakRefs(reinterpret_cast<PyObject*>(f));
    Clear(f);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->module);
    PyObject_GC_Del(f);
    Py_DECREF(tp);
}

// tp_call is PyVectorcall_Call, so tuple-and-dict calls also reach the per-instance vectorcall
// pointer.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, (void*)Dealloc},
    {Py_tp_repr, (void*)Repr},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)DescrGet},
    {Py_tp_traverse, (void*)Traverse},
    {Py_tp_clear, (void*)Clear},
    {Py_tp_getset, kGetSet},
    {Py_tp_members, kMembers},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "function",
    sizeof(Function),
    0,
    // Instances come only from NewFunction: one made by calling the type
    // would have no name, parameters or module state.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

// Splits a parameter declaration into names and fills the layout fields.
Ref ParseParams(Function* f, const char* params) {
    // Tokens are separated by spaces. "a b / c * d **kw" gives pos [a, b, c] with posonly=2,
    // kwonly [d] and starstar kw. The names become (a, b, c, d, kw), and simple is false.
    std::vector<std::string> pos, kwonly;
    std::string star, starstar;
    bool after_star = false;
    Py_ssize_t posonly = 0;
    const char* p = params;
    while (*p) {
        while (*p == ' ') p++;
        if (!*p) break;
        const char* b = p;
        while (*p && *p != ' ') p++;
        std::string tok(b, p);
        // "/" records how many positional names precede it.
        if (tok == "/") {
            posonly = (Py_ssize_t)pos.size();
        } else if (tok == "*") {
            after_star = true;
        } else if (tok.rfind("**", 0) == 0) {
            starstar = tok.substr(2);
        } else if (tok[0] == '*') {
            star = tok.substr(1);
            after_star = true;
        } else if (after_star) {
            kwonly.push_back(tok);
        } else {
            pos.push_back(tok);
        }
    }
    std::vector<std::string> all(pos);
    all.insert(all.end(), kwonly.begin(), kwonly.end());
    if (!star.empty()) all.push_back(star);
    if (!starstar.empty()) all.push_back(starstar);
    // Require throws on failure, and the tuple is then released by its Ref. PyTuple_SET_ITEM takes
    // over each interned string's reference.
    Ref names = RequireRef(PyTuple_New((Py_ssize_t)all.size()));
    for (size_t i = 0; i < all.size(); i++) {
        PyObject* s = Require(PyUnicode_InternFromString(all[i].c_str()));
        PyTuple_SET_ITEM(names.get(), (Py_ssize_t)i, s);
    }
    f->n_pos = (Py_ssize_t)pos.size();
    f->n_posonly = posonly;
    f->n_kwonly = (Py_ssize_t)kwonly.size();
    f->star_args = !star.empty();
    f->star_kwargs = !starstar.empty();
    // simple marks functions with only plain positional parameters. Vectorcall's direct path and
    // UseDefaultsFastPath accept only those.
    f->simple = !f->star_args && !f->star_kwargs && f->n_kwonly == 0;
    return names;
}

}  // namespace

PyObject* CallBody(Function* f, PyObject* const* args) {
    // The recursion guard raises RecursionError on deep recursion between bodies rather than
    // exhausting the C stack. The body gets its arguments in co_varnames order as borrowed
    // references.
    if (Py_EnterRecursiveCall("")) return nullptr;
    PyObject* r = Guard<PyObject*>(nullptr, [&] { return f->impl(f, args); });
    Py_LeaveRecursiveCall();
    return r;
}

// Instances are recognised by their dealloc pointer, which every function type made from kSpec
// shares, whichever module made it.
bool IsFunction(PyObject* o) { return Py_TYPE(o)->tp_dealloc == reinterpret_cast<destructor>(Dealloc); }

// The type is tied to its module, so methods can reach the module's state.
PyObject* NewFunctionType(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &kSpec, nullptr);
}

Ref NewFunction(PyObject* module, const FuncDef& def, const char* class_name, PyObject* defaults,
                PyObject* kwdefaults, PyObject* annotations) {
    PyObject** state = State(module);
    // The function type comes from the module's state slots.
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(state[kSlotFunctionType]);
    // PyObject_GC_New adds the instance's reference to its (heap) type.
    Function* f = PyObject_GC_New(Function, tp);
    if (!f) throw PyErrSet{};
    // Every field gets NULL or a default before the first call that can throw. A throw then drops
    // self and runs Dealloc on valid pointers or NULLs only.
    f->vectorcall = Vectorcall;
    f->impl = def.impl;
    f->state = state;
    f->module = Py_NewRef(module);
    f->name = f->qualname = f->modname = f->doc = nullptr;
    f->defaults = f->kwdefaults = f->annotations = f->varnames = f->code = f->dict = nullptr;
    f->weakrefs = nullptr;
    f->flags = def.flags;
    f->n_pos = f->n_posonly = f->n_kwonly = 0;
    f->star_args = f->star_kwargs = false;
    f->simple = true;
    for (AttrCacheEntry& e : f->attr_cache) e = AttrCacheEntry{nullptr, 0, nullptr, nullptr};
    for (AttrValueMemo& m : f->value_memo) m = AttrValueMemo{nullptr, 0, nullptr, nullptr, 0, nullptr};
    for (ModuleAttrMemo& m : f->module_memo) m = ModuleAttrMemo{nullptr, nullptr, 0, nullptr};
    // From here self owns the new reference, and any throw below releases it.
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(f));

    f->varnames = ParseParams(f, def.params).release();
    f->name = Require(PyUnicode_InternFromString(def.name));
    f->qualname = class_name ? Require(PyUnicode_FromFormat("%s.%s", class_name, def.name))
                             : Py_NewRef(f->name);
    // __module__ comes from the module globals' "__name__". When that key is absent it stays NULL,
    // which reads as None.
    f->modname = PyDict_GetItemWithError(state[kSlotGlobals], Ref::steal(Require(PyUnicode_FromString("__name__"))).get());
    if (!f->modname && PyErr_Occurred()) throw PyErrSet{};
    Py_XINCREF(f->modname);
    f->doc = def.doc ? Require(PyUnicode_FromString(def.doc)) : Py_NewRef(Py_None);
    f->defaults = Py_XNewRef(defaults);
    f->kwdefaults = Py_XNewRef(kwdefaults);
    // Without annotations passed in, a fresh empty dict is stored.
    f->annotations = annotations ? Py_NewRef(annotations) : Require(PyDict_New());
    // The object is tracked only after all fields are set, so the collector never traverses a
    // half-built function.
    PyObject_GC_Track(f);
    return self;
}

}  // namespace core
