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

int Exec(PyObject* m) {
    return core::Guard(-1, [&] {
        core::InitModule(m, kNameStrings);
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
        core::SetAttr(m, "T", core::NewTypeVar(m, "T").get());
        core::SetAttr(m, "HyperDynamicArray", MakeHyperDynamicArray(m).get());
        return 0;
    });
}

}  // namespace
}  // namespace drasmund

CORE_EXTENSION_MODULE(Drasmund, drasmund::Exec, drasmund::kSlotCount)
