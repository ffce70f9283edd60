// Module Qelvoria: the load sequence.
//
// Load order: __doc__ = None; the eight typing names; T; TStringList; TList;
// DynamicArray.  Each step completes before the next; any failure ends the
// load with the exception pending, and the import machinery discards the
// module object.
#include "qelvoria.hpp"

namespace qelvoria {
namespace {

const char* const kNameStrings[] = {
#define X(id, text) text,
    QELVORIA_NAMES(X)
#undef X
};

int Exec(PyObject* m) {
    return core::Guard(-1, [&] {
        core::InitModule(m, core::kFirstModuleSlot, kNameStrings,
                         sizeof(kNameStrings) / sizeof(kNameStrings[0]));
        PyObject** st = core::State(m);
        st[kKeyReverse] = core::MakeTuple({st[kKey], st[kReverse]}).release();
        st[kKeyOnly] = core::MakeTuple({st[kKey]}).release();
        core::SetAttr(m, "__doc__", Py_None);
        core::FromImport(m, "typing",
                         {"Generic", "TypeVar", "List", "Any", "Iterator", "Optional", "Iterable",
                          "Callable"});
        // TypeVar called from C takes its __module__ from the calling frame:
        // set it to this module's name afterwards.
        core::Ref typevar = core::GlobalIn(m, core::State(m)[kTypeVar]);
        core::Ref t = core::RequireRef(PyObject_CallFunction(typevar.get(), "s", "T"));
        core::Ref modname = core::RequireRef(PyModule_GetNameObject(m));
        core::Require(PyObject_SetAttrString(t.get(), "__module__", modname.get()));
        core::SetAttr(m, "T", t.get());
        core::SetAttr(m, "TStringList", MakeTStringList(m).get());
        core::SetAttr(m, "TList", MakeTList(m).get());
        core::SetAttr(m, "DynamicArray", MakeDynamicArray(m).get());
        return 0;
    });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, (void*)Exec},
    {0, nullptr},
};

PyModuleDef kDef = {
    PyModuleDef_HEAD_INIT,
    "Qelvoria",
    nullptr,
    (Py_ssize_t)(sizeof(PyObject*) * kSlotCount),
    nullptr,
    kSlots,
    core::ModuleTraverse,
    core::ModuleClear,
    core::ModuleFree,
};

}  // namespace
}  // namespace qelvoria

PyMODINIT_FUNC PyInit_Qelvoria(void) { return PyModuleDef_Init(&qelvoria::kDef); }
