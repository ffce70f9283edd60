// The generator object that HyperDynamicArray.__iter__ returns.
//
// It behaves as the generator of
//     def __iter__(self):
//         for i in range(self._count):
//             yield self[i]
// would: nothing runs until the first next(); that step reads `_count` once
// and fixes the range; each step subscribes the instance through the
// interpreter (so the class's __getitem__, with its checks, does the work);
// the first exception ends the generator.  send/throw/close, gi_running,
// the writable __name__/__qualname__ and the error texts follow the
// interpreter's own generators.
//
// States: fresh (not started) -> suspended (after a yield) -> finished.
// `running` is set while a step is inside __getitem__, which may run
// arbitrary Python code that could re-enter this generator.  `self` is
// released once the generator finishes, as a finished frame would be.
#include "drasmund.hpp"

#include <structmember.h>

namespace drasmund {
namespace {

using core::Ref;

enum class State : char { kFresh, kSuspended, kFinished };

struct Generator {
    PyObject_HEAD
    PyObject* self;        // the array; NULL once finished
    PyObject* count_name;  // interned "_count"
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    Py_ssize_t next_index;
    Py_ssize_t stop;  // range end, fixed by the first step
    State state;
    bool running;
};

Generator* Gen(PyObject* o) { return reinterpret_cast<Generator*>(o); }

void Finish(Generator* g) {
    g->state = State::kFinished;
    Py_CLEAR(g->self);
}

// An exception leaving the body ends the generator; a StopIteration becomes
// the RuntimeError the interpreter raises for it (PEP 479).
void FinishWithError(Generator* g) {
    Finish(g);
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        _PyErr_FormatFromCause(PyExc_RuntimeError, "generator raised StopIteration");
}

bool RefuseIfRunning(Generator* g) {
    if (!g->running) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

// One step of the body.  Returns the next element (new reference), or NULL:
// with an exception set on failure, without one at the normal end.
PyObject* Step(Generator* g) {
    if (RefuseIfRunning(g)) return nullptr;
    if (g->state == State::kFinished) return nullptr;
    g->running = true;
    PyObject* result = nullptr;
    if (g->state == State::kFresh) {
        // range(self._count): fixed now, later changes to _count do not count.
        // A count beyond Py_ssize_t is clamped: range() takes it, and no
        // walk ever reaches the clamped end.
        Ref count = Ref::steal(PyObject_GetAttr(g->self, g->count_name));
        Ref index = count ? Ref::steal(PyNumber_Index(count.get())) : Ref();
        g->stop = index ? PyNumber_AsSsize_t(index.get(), nullptr) : -1;
        if (!index || (g->stop == -1 && PyErr_Occurred())) {
            g->running = false;
            FinishWithError(g);
            return nullptr;
        }
        g->next_index = 0;
        g->state = State::kSuspended;
    }
    if (g->next_index < g->stop) {
        Ref i = Ref::steal(PyLong_FromSsize_t(g->next_index));
        result = i ? PyObject_GetItem(g->self, i.get()) : nullptr;
        g->running = false;
        if (!result) {
            FinishWithError(g);
            return nullptr;
        }
        g->next_index++;
        return result;
    }
    g->running = false;
    Finish(g);
    return nullptr;
}

PyObject* IterNext(PyObject* o) { return Step(Gen(o)); }

PyObject* Send(PyObject* o, PyObject* arg) {
    Generator* g = Gen(o);
    if (RefuseIfRunning(g)) return nullptr;
    if (g->state == State::kFresh && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    // The body ignores the value of its yield expression.
    PyObject* r = Step(g);
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

// throw(typ[, val[, tb]]): the body has no handler, so the exception is
// raised at the current yield (or at the start) and ends the generator.
PyObject* Throw(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    Generator* g = Gen(o);
    if (!_PyArg_CheckPositional("throw", nargs, 1, 3)) return nullptr;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(typ)) {
        PyErr_NormalizeException(&typ, &val, &tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            Py_DECREF(typ);
            Py_XDECREF(val);
            Py_XDECREF(tb);
            return nullptr;
        }
        Py_XDECREF(val);
        val = typ;
        typ = Py_NewRef(reinterpret_cast<PyObject*>(PyExceptionInstance_Class(val)));
        if (!tb) tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return nullptr;
    }
    PyErr_Restore(typ, val, tb);
    if (g->running) {
        PyErr_Clear();
        RefuseIfRunning(g);
        return nullptr;
    }
    if (g->state != State::kFinished) FinishWithError(g);
    return nullptr;
}

// close(): GeneratorExit at the current yield ends the body quietly.
PyObject* Close(PyObject* o, PyObject*) {
    Generator* g = Gen(o);
    if (RefuseIfRunning(g)) return nullptr;
    Finish(g);
    Py_RETURN_NONE;
}

PyObject* Repr(PyObject* o) {
    return PyUnicode_FromFormat("<generator object %S at %p>", Gen(o)->qualname, o);
}

PyObject* GetName(PyObject* o, void*) { return Py_NewRef(Gen(o)->name); }
PyObject* GetQualname(PyObject* o, void*) { return Py_NewRef(Gen(o)->qualname); }

int SetNameField(PyObject** field, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*field, Py_NewRef(value));
    return 0;
}
int SetName(PyObject* o, PyObject* v, void*) { return SetNameField(&Gen(o)->name, v, "__name__"); }
int SetQualname(PyObject* o, PyObject* v, void*) { return SetNameField(&Gen(o)->qualname, v, "__qualname__"); }

PyObject* GetRunning(PyObject* o, void*) { return PyBool_FromLong(Gen(o)->running); }
PyObject* GetNone(PyObject*, void*) { Py_RETURN_NONE; }

int Traverse(PyObject* o, visitproc visit, void* arg) {
    Generator* g = Gen(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(g->self);
    Py_VISIT(g->count_name);
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    return 0;
}

int Clear(PyObject* o) {
    Generator* g = Gen(o);
    Py_CLEAR(g->self);
    Py_CLEAR(g->count_name);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    return 0;
}

void Dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    if (Gen(o)->weakrefs) PyObject_ClearWeakRefs(o);
    Clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyMethodDef kMethods[] = {
    {"send", Send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Throw)), METH_FASTCALL,
     "throw(typ[,val[,tb]]) -> raise exception in generator,\nreturn next yielded value or raise "
     "StopIteration."},
    {"close", Close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"__name__", GetName, SetName, "name of the generator", nullptr},
    {"__qualname__", GetQualname, SetQualname, "qualified name of the generator", nullptr},
    {"gi_running", GetRunning, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", GetNone, nullptr, "object being iterated by yield from, or None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kMembers[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Generator, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, (void*)Dealloc},
    {Py_tp_repr, (void*)Repr},
    {Py_tp_traverse, (void*)Traverse},
    {Py_tp_clear, (void*)Clear},
    {Py_tp_iter, (void*)PyObject_SelfIter},
    {Py_tp_iternext, (void*)IterNext},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_members, kMembers},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "Drasmund.generator",
    sizeof(Generator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

}  // namespace

PyObject* NewGeneratorType(PyObject* m) {
    Ref tp = Ref::steal(PyType_FromModuleAndSpec(m, &kSpec, nullptr));
    if (!tp) return nullptr;
    // Named as the interpreter's own generator type, so that messages naming
    // the type (attribute errors, pickling) read the same.  Set after
    // creation: a type name without a module part is deprecated.
    Ref name = Ref::steal(PyUnicode_InternFromString("generator"));
    Ref module = Ref::steal(PyUnicode_InternFromString("builtins"));
    if (!name || !module || PyObject_SetAttrString(tp.get(), "__name__", name.get()) < 0 ||
        PyObject_SetAttrString(tp.get(), "__module__", module.get()) < 0)
        return nullptr;
    return tp.release();
}

PyObject* NewGenerator(core::Function* f, PyObject* self) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(f->state[kGeneratorType]);
    Generator* g = PyObject_GC_New(Generator, tp);
    if (!g) return nullptr;  // PyObject_Init has taken a reference to the heap type
    g->self = Py_NewRef(self);
    g->count_name = Py_NewRef(f->state[kCount]);
    g->name = Py_NewRef(f->name);
    g->qualname = Py_NewRef(f->qualname);
    g->weakrefs = nullptr;
    g->next_index = g->stop = 0;
    g->state = State::kFresh;
    g->running = false;
    PyObject_GC_Track(g);
    return reinterpret_cast<PyObject*>(g);
}

}  // namespace drasmund
