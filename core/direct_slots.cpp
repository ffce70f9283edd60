// Direct protocol slots: see direct_slots.hpp for why they are invisible.
#include "direct_slots.hpp"


namespace core {
namespace {

_Py_IDENTIFIER(__getitem__);
_Py_IDENTIFIER(__setitem__);
_Py_IDENTIFIER(__len__);
_Py_IDENTIFIER(__iter__);
_Py_IDENTIFIER(__repr__);
_Py_IDENTIFIER(__init__);

// The special method `id` as the interpreter's dispatcher finds it (the
// type's MRO, through the type attribute cache), when it is one of our
// function objects; NULL (no error set) otherwise.
Function* OwnFunction(PyTypeObject* tp, _Py_Identifier* id) {
    PyObject* fn = _PyType_LookupId(tp, id);
    if (!fn) {
        PyErr_Clear();
        return nullptr;
    }
    return IsFunction(fn) ? reinterpret_cast<Function*>(fn) : nullptr;
}

// type(self).<name>(self, *args) as the generic dispatchers call it; args
// are given as a vector.  `name` is a C string: this is the rare path.
PyObject* CallSpecial(PyObject* self, const char* name, PyObject* const* args, Py_ssize_t n) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return nullptr;
    PyObject* fn = _PyType_Lookup(Py_TYPE(self), key.get());
    if (!fn) {
        PyErr_SetObject(PyExc_AttributeError, key.get());
        return nullptr;
    }
    Ref keep = Ref::borrow(fn);
    if (PyType_HasFeature(Py_TYPE(fn), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyObject* argv[4] = {self};
        for (Py_ssize_t i = 0; i < n; i++) argv[i + 1] = args[i];
        return PyObject_Vectorcall(fn, argv, (size_t)n + 1, nullptr);
    }
    descrgetfunc get = Py_TYPE(fn)->tp_descr_get;
    Ref bound = get ? Ref::steal(get(fn, self, reinterpret_cast<PyObject*>(Py_TYPE(self)))) : Ref::borrow(fn);
    if (!bound) return nullptr;
    return PyObject_Vectorcall(bound.get(), args, (size_t)n, nullptr);
}

// The function found on the type is borrowed from the class dict; the body
// may run code that replaces or deletes that class attribute, so each direct
// call holds its own reference, as the generic dispatchers do.
PyObject* Call1(Function* f, PyObject* self) {
    Ref keep = Ref::borrow(reinterpret_cast<PyObject*>(f));
    PyObject* argv[] = {self};
    return f->simple && f->n_pos == 1 ? CallBody(f, argv)
                                      : PyObject_Vectorcall(reinterpret_cast<PyObject*>(f), argv, 1, nullptr);
}
PyObject* Call2(Function* f, PyObject* self, PyObject* a) {
    Ref keep = Ref::borrow(reinterpret_cast<PyObject*>(f));
    PyObject* argv[] = {self, a};
    return f->simple && f->n_pos == 2 ? CallBody(f, argv)
                                      : PyObject_Vectorcall(reinterpret_cast<PyObject*>(f), argv, 2, nullptr);
}
PyObject* Call3(Function* f, PyObject* self, PyObject* a, PyObject* b) {
    Ref keep = Ref::borrow(reinterpret_cast<PyObject*>(f));
    PyObject* argv[] = {self, a, b};
    return f->simple && f->n_pos == 3 ? CallBody(f, argv)
                                      : PyObject_Vectorcall(reinterpret_cast<PyObject*>(f), argv, 3, nullptr);
}

PyObject* GetItemSlot(PyObject* self, PyObject* key) {
    if (Function* f = OwnFunction(Py_TYPE(self), &PyId___getitem__)) return Call2(f, self, key);
    PyObject* argv[] = {key};
    return CallSpecial(self, "__getitem__", argv, 1);
}

int AssSubscriptSlot(PyObject* self, PyObject* key, PyObject* value) {
    Ref r;
    if (!value) {
        PyObject* argv[] = {key};
        r = Ref::steal(CallSpecial(self, "__delitem__", argv, 1));
    } else if (Function* f = OwnFunction(Py_TYPE(self), &PyId___setitem__)) {
        r = Ref::steal(Call3(f, self, key, value));
    } else {
        PyObject* argv[] = {key, value};
        r = Ref::steal(CallSpecial(self, "__setitem__", argv, 2));
    }
    return r ? 0 : -1;
}

Py_ssize_t LenSlot(PyObject* self) {
    Ref res;
    if (Function* f = OwnFunction(Py_TYPE(self), &PyId___len__))
        res = Ref::steal(Call1(f, self));
    else
        res = Ref::steal(CallSpecial(self, "__len__", nullptr, 0));
    if (!res) return -1;
    // As the interpreter converts a __len__ result (an exact int is its
    // own index).
    Ref index = PyLong_CheckExact(res.get()) ? std::move(res) : Ref::steal(PyNumber_Index(res.get()));
    if (!index) return -1;
    if (Py_SIZE(index.get()) < 0) {
        PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
        return -1;
    }
    Py_ssize_t len = PyNumber_AsSsize_t(index.get(), PyExc_OverflowError);
    return len;
}

PyObject* IterSlot(PyObject* self) {
    if (Function* f = OwnFunction(Py_TYPE(self), &PyId___iter__)) return Call1(f, self);
    return CallSpecial(self, "__iter__", nullptr, 0);
}

PyObject* ReprSlot(PyObject* self) {
    if (Function* f = OwnFunction(Py_TYPE(self), &PyId___repr__)) return Call1(f, self);
    return CallSpecial(self, "__repr__", nullptr, 0);
}

int InitSlot(PyObject* self, PyObject* args, PyObject* kwds) {
    Ref res;
    Function* f = OwnFunction(Py_TYPE(self), &PyId___init__);
    Ref keep = Ref::borrow(reinterpret_cast<PyObject*>(f));
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (f && n < 8) {
        PyObject* argv[9] = {self};
        for (Py_ssize_t i = 0; i < n; i++) argv[i + 1] = PyTuple_GET_ITEM(args, i);
        res = Ref::steal(PyObject_VectorcallDict(reinterpret_cast<PyObject*>(f), argv, (size_t)n + 1, kwds));
    } else {
        Ref key = Ref::steal(PyUnicode_InternFromString("__init__"));
        if (!key) return -1;
        PyObject* fn = _PyType_Lookup(Py_TYPE(self), key.get());
        if (!fn) {
            PyErr_SetObject(PyExc_AttributeError, key.get());
            return -1;
        }
        Ref keep = Ref::borrow(fn);
        descrgetfunc get = Py_TYPE(fn)->tp_descr_get;
        Ref bound = get ? Ref::steal(get(fn, self, reinterpret_cast<PyObject*>(Py_TYPE(self)))) : Ref::borrow(fn);
        if (!bound) return -1;
        res = Ref::steal(PyObject_Call(bound.get(), args, kwds));
    }
    if (!res) return -1;
    if (res.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(res.get())->tp_name);
        return -1;
    }
    return 0;
}

}  // namespace

void InstallDirectSlots(PyObject* cls) {
    if (!PyType_Check(cls)) return;
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls);
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
    // Each slot is replaced only where the interpreter put its dispatcher
    // for our own function.
    if (OwnFunction(tp, &PyId___getitem__) && tp->tp_as_mapping && tp->tp_as_mapping->mp_subscript)
        tp->tp_as_mapping->mp_subscript = GetItemSlot;
    if (OwnFunction(tp, &PyId___setitem__) && tp->tp_as_mapping && tp->tp_as_mapping->mp_ass_subscript)
        tp->tp_as_mapping->mp_ass_subscript = AssSubscriptSlot;
    if (OwnFunction(tp, &PyId___len__)) {
        if (tp->tp_as_sequence && tp->tp_as_sequence->sq_length) tp->tp_as_sequence->sq_length = LenSlot;
        if (tp->tp_as_mapping && tp->tp_as_mapping->mp_length) tp->tp_as_mapping->mp_length = LenSlot;
    }
    if (OwnFunction(tp, &PyId___iter__) && tp->tp_iter) tp->tp_iter = IterSlot;
    if (OwnFunction(tp, &PyId___repr__) && tp->tp_repr) tp->tp_repr = ReprSlot;
    if (OwnFunction(tp, &PyId___init__) && tp->tp_init) tp->tp_init = InitSlot;
}

}  // namespace core
