// The class AnsiString: its seventeen functions in class order, with their
// defaults, annotations and the one docstring.  Annotations name the
// built-in types themselves (the class's own method `str` does not shadow
// the built-in `str` in them).
#include "fastdefaults.hpp"
#include "wendrith.hpp"

namespace wendrith {

using core::Ref;

namespace {

const char kInitDoc[] =
    "\n"
    "        encoding:\n"
    "            'byte' -> Vantrel5 byte\u6a21\u5f0f\uff08\u4e2d\u6587\u4f54\u5169\u500bbyte\uff09\n"
    "            'unicode' -> Unicode \u5b57\u5143\u6a21\u5f0f\n"
    "        ";

// The slots below are installed on the class itself.  A type that gets
// them another way (a type built from a spec with this class as its base
// inherits slots without the interpreter's fix-up) has no state of ours:
// it is served as the interpreter's own slots would serve it.
PyObject** OwnState(PyTypeObject* tp) {
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    PyObject* module = reinterpret_cast<PyHeapTypeObject*>(tp)->ht_module;
    if (!module || !PyModule_Check(module) || PyModule_GetDef(module) != Definition()) return nullptr;
    PyObject** st = core::State(module);
    return st[kClass] == reinterpret_cast<PyObject*>(tp) ? st : nullptr;
}

// type(self).<name>(self, *args, **kwds), as the interpreter's slots call it.
PyObject* CallDunder(PyObject* self, const char* name, PyObject* args, PyObject* kwds) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return nullptr;
    PyObject* fn = _PyType_Lookup(Py_TYPE(self), key.get());
    if (!fn) {
        PyErr_SetObject(PyExc_AttributeError, key.get());
        return nullptr;
    }
    Ref keep = Ref::borrow(fn);
    descrgetfunc get = Py_TYPE(fn)->tp_descr_get;
    Ref bound = get ? Ref::steal(get(fn, self, reinterpret_cast<PyObject*>(Py_TYPE(self)))) : Ref::borrow(fn);
    if (!bound) return nullptr;
    return PyObject_Call(bound.get(), args, kwds);
}

// The class's subscript slot (`s[i]`).  It is installed on the class while
// the class's `__getitem__` is this load's own, and the interpreter replaces
// the slot whenever `__getitem__` is assigned or deleted on the class, just
// as it does for its own built-in slots; subclasses made by a class
// statement get the interpreter's generic slot.  So while this slot is in
// place, the interpreter's slot would look up and call exactly our
// __getitem__, and this one runs its body directly.
PyObject* SubscriptSlot(PyObject* self, PyObject* key) {
    PyObject** st = OwnState(Py_TYPE(self));
    if (!st) {
        Ref args = Ref::steal(PyTuple_Pack(1, key));
        return args ? CallDunder(self, "__getitem__", args.get(), nullptr) : nullptr;
    }
    core::Function* fn = reinterpret_cast<core::Function*>(st[kGetItemFunction]);
    PyObject* argv[] = {self, key};
    return core::Guard<PyObject*>(nullptr, [&] { return GetItem(fn, argv); });
}

// The class's init slot, installed under the same rule for `__init__`: the
// interpreter's slot would look up our __init__ and call it with the
// instance put before the arguments, then insist on None (which our
// __init__ always returns); this one makes that call itself.
int InitSlot(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject** st = OwnState(Py_TYPE(self));
    Ref result;
    if (!st) {
        result = Ref::steal(CallDunder(self, "__init__", args, kwds));
        if (result && result.get() != Py_None) {
            PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                         Py_TYPE(result.get())->tp_name);
            return -1;
        }
        return result ? 0 : -1;
    }
    PyObject* fn = st[kInitFunction];
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if ((!kwds || PyDict_GET_SIZE(kwds) == 0) && n < 3) {
        PyObject* argv[3] = {self};
        for (Py_ssize_t i = 0; i < n; i++) argv[i + 1] = PyTuple_GET_ITEM(args, i);
        if (n == 2) {
            // Every parameter given: the body runs as the function's
            // direct call would run it.
            if (Py_EnterRecursiveCall("")) return -1;
            result = Ref::steal(core::Guard<PyObject*>(
                nullptr, [&] { return Init(reinterpret_cast<core::Function*>(fn), argv); }));
            Py_LeaveRecursiveCall();
        } else {
            result = Ref::steal(PyObject_Vectorcall(fn, argv, (size_t)n + 1, nullptr));
        }
    } else {
        Ref bound = Ref::steal(PyMethod_New(fn, self));
        if (!bound) return -1;
        result = Ref::steal(PyObject_Call(bound.get(), args, kwds));
    }
    return result ? 0 : -1;
}

}  // namespace

Ref MakeAnsiString(PyObject* m) {
    Ref cls = core::BuildClass(m, "AnsiString", nullptr, nullptr, [](core::ClassBody& b) {
        PyObject** st = core::State(b.module());
        PyObject* str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
        PyObject* integer = reinterpret_cast<PyObject*>(&PyLong_Type);
        PyObject* byte = st[kByte];
        Ref empty = core::RequireRef(PyUnicode_New(0, 0));
        Ref none_none = core::MakeTuple({Py_None, Py_None});
        Ref none_only = core::MakeTuple({Py_None});
        Ref byte_only = core::MakeTuple({byte});
        auto staticmethod = [&b](const core::FuncDef& def, PyObject* defaults, PyObject* annotations,
                                 PyObject* kwdefaults) {
            Ref fn = b.MakeMethod(def, defaults, annotations, kwdefaults);
            core::UseDefaultsFastPath(fn.get());
            b.Set(def.name, Ref::steal(core::Require(PyStaticMethod_New(fn.get()))).get());
        };

        Ref init = b.Method({"__init__", "self Pms_str encoding", Init, kInitDoc},
                 core::MakeTuple({empty.get(), byte}).get(),
                 core::MakeDict({{"Pms_str", str}, {"encoding", str}}).get());
        core::UseDefaultsFastPath(init.get());
        st[kInitFunction] = init.release();
        st[kSetFunction] =
            b.Method({"set", "self Pms_str", Set}, nullptr, core::MakeDict({{"Pms_str", str}}).get()).release();
        b.Method({"str", "self", StrMethod});
        b.Method({"__str__", "self", DunderStr});
        b.Method({"c_str", "self", CStr});
        st[kGetItemFunction] = b.Method({"__getitem__", "self index", GetItem}).release();
        core::UseDefaultsFastPath(
            b.Method({"SubString", "self start length mode", SubString}, none_none.get(),
                     core::MakeDict({{"start", integer}, {"length", integer}, {"mode", str}}).get())
                .get());
        core::UseDefaultsFastPath(
            b.Method({"Length", "self mode", Length}, none_only.get(), core::MakeDict({{"mode", str}}).get())
                .get());
        staticmethod({"strlen", "Pms_str encoding", Strlen}, byte_only.get(),
                     core::MakeDict({{"Pms_str", str}, {"encoding", str}}).get(), nullptr);
        b.Method({"Trim", "self", Trim});
        b.Method({"UpperCase", "self", UpperCase});
        b.Method({"LowerCase", "self", LowerCase});
        b.Method({"Pos", "self sub", Pos}, nullptr, core::MakeDict({{"sub", str}}).get());
        staticmethod({"StringOfChar", "char count encoding", StringOfChar}, byte_only.get(),
                     core::MakeDict({{"char", str}, {"count", integer}}).get(), nullptr);
        staticmethod({"sprintf", "fmt *args encoding", Sprintf}, nullptr, core::MakeDict({{"fmt", str}}).get(),
                     core::MakeDict({{"encoding", byte}}).get());
        b.Method({"__add__", "self other", Add});
        b.Method({"__iadd__", "self other", IAdd});
    });
    // The class's module, so that its slot finds this load's state; a type
    // made by type() has none of its own.  (The type keeps the reference and
    // its GC traversal visits it.)
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.get());
    if (PyType_Check(cls.get()) && (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
        !reinterpret_cast<PyHeapTypeObject*>(tp)->ht_module) {
        reinterpret_cast<PyHeapTypeObject*>(tp)->ht_module = Py_NewRef(m);
        core::State(m)[kClass] = Py_NewRef(cls.get());
        if (tp->tp_as_mapping && tp->tp_as_mapping->mp_subscript) tp->tp_as_mapping->mp_subscript = SubscriptSlot;
        if (tp->tp_init) tp->tp_init = InitSlot;
    }
    return cls;
}

}  // namespace wendrith
