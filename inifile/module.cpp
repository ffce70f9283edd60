// Module Ostravel: the load sequence.
//
// Load order: `import os`; `_io` (kept in the state, not bound);
// `import configparser`; TIniFile.  The module has
// no docstring.  Any failure ends the load with the exception pending, and
// the import machinery discards the module object.
#include "ostravel.hpp"

namespace ostravel {
namespace {

int Exec(PyObject* m) {
    return core::Guard(-1, [&] {
        core::InitModule(m, kNameStrings);
        PyObject** st = core::State(m);
        st[kEncodingKwnames] = core::MakeTuple({st[kEncodingKw]}).release();
        st[kFdOpenKwnames] = core::MakeTuple({st[kEncodingKw], st[kCloseFdKw]}).release();
        st[kOsModule] = core::Import(m, "os").release();
        {
            // Not bound in the module: the save's own tools.
            core::Ref io = core::RequireRef(PyImport_ImportModule("_io"));
            st[kTextIOWrapperType] = core::GetAttr(io.get(), st[kTextIOWrapper]).release();
            st[kBytesIOType] = core::GetAttr(io.get(), st[kBytesIO]).release();
            st[kIoOpen] = core::GetAttr(io.get(), st[kOpen]).release();
        }
        core::Import(m, "configparser");
        core::SetAttr(m, "TIniFile", MakeTIniFile(m).get());
        InstallExitWait();
        return 0;
    });
}

}  // namespace
}  // namespace ostravel

CORE_EXTENSION_MODULE(Ostravel, ostravel::Exec, ostravel::kSlotCount)
