// Module Drasmund: the load sequence.
//
// Load order: __doc__ = None; os; pickle; Generic, TypeVar and Optional from
// typing; pymysql; is_dataclass from dataclasses; T; HyperDynamicArray.
// Each step completes before the next; any failure (a missing or broken
// PyMySQL included) ends the load with the exception pending, and the import
// machinery discards the module object.
#include "drasmund.hpp"

namespace drasmund {
namespace {

const char* const kNameStrings[] = {
#define X(id, text) text,
    DRASMUND_NAMES(X)
#undef X
};

int Exec(PyObject* m) {
    return core::Guard(-1, [&] {
        core::InitModule(m, core::kFirstModuleSlot, kNameStrings,
                         sizeof(kNameStrings) / sizeof(kNameStrings[0]));
        PyObject** st = core::State(m);
        st[kConnectKwnames] = core::RequireRef(
            Py_BuildValue("(ssssssss)", "host", "port", "user", "password", "database",
                          "autocommit", "charset", "cursorclass")).release();
        st[kScalarTypes] = core::MakeTuple({reinterpret_cast<PyObject*>(&PyLong_Type),
                                            reinterpret_cast<PyObject*>(&PyFloat_Type),
                                            reinterpret_cast<PyObject*>(&PyUnicode_Type)})
                               .release();
        st[kGeneratorType] = core::Require(NewGeneratorType(m));
        core::SetAttr(m, "__doc__", Py_None);
        st[kOs] = core::Import(m, "os").release();
        core::Import(m, "pickle");
        core::FromImport(m, "typing", {"Generic", "TypeVar", "Optional"});
        core::Import(m, "pymysql");
        core::FromImport(m, "dataclasses", {"is_dataclass"});
        // TypeVar called from C takes its __module__ from the calling frame:
        // set it to this module's name afterwards.
        core::Ref typevar = core::GlobalIn(m, st[kTypeVar]);
        core::Ref t = core::RequireRef(PyObject_CallFunction(typevar.get(), "s", "T"));
        core::Ref modname = core::RequireRef(PyModule_GetNameObject(m));
        core::Require(PyObject_SetAttrString(t.get(), "__module__", modname.get()));
        core::SetAttr(m, "T", t.get());
        core::SetAttr(m, "HyperDynamicArray", MakeHyperDynamicArray(m).get());
        return 0;
    });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, (void*)Exec},
    {0, nullptr},
};

PyModuleDef kDef = {
    PyModuleDef_HEAD_INIT,
    "Drasmund",
    nullptr,
    (Py_ssize_t)(sizeof(PyObject*) * kSlotCount),
    nullptr,
    kSlots,
    core::ModuleTraverse,
    core::ModuleClear,
    core::ModuleFree,
};

}  // namespace
}  // namespace drasmund

PyMODINIT_FUNC PyInit_Drasmund(void) { return PyModuleDef_Init(&drasmund::kDef); }
