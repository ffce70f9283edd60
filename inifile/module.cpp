// Module Ostravel: the load sequence.
//
// Load order: `import os`; `import configparser`; TIniFile.  The module has
// no docstring.  Any failure ends the load with the exception pending, and
// the import machinery discards the module object.
#include "ostravel.hpp"

namespace ostravel {
namespace {

const char* const kNameStrings[] = {
#define X(id, text) text,
    OSTRAVEL_NAMES(X)
#undef X
};

int Exec(PyObject* m) {
    return core::Guard(-1, [&] {
        core::InitModule(m, core::kFirstModuleSlot, kNameStrings,
                         sizeof(kNameStrings) / sizeof(kNameStrings[0]));
        PyObject** st = core::State(m);
        st[kEncodingKwnames] = core::MakeTuple({st[kEncodingKw]}).release();
        st[kOsModule] = core::Import(m, "os").release();
        core::Import(m, "configparser");
        core::SetAttr(m, "TIniFile", MakeTIniFile(m).get());
        return 0;
    });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, (void*)Exec},
    {0, nullptr},
};

PyModuleDef kDef = {
    PyModuleDef_HEAD_INIT,
    "Ostravel",
    nullptr,
    (Py_ssize_t)(sizeof(PyObject*) * kSlotCount),
    nullptr,
    kSlots,
    core::ModuleTraverse,
    core::ModuleClear,
    core::ModuleFree,
};

}  // namespace
}  // namespace ostravel

PyMODINIT_FUNC PyInit_Ostravel(void) { return PyModuleDef_Init(&ostravel::kDef); }
