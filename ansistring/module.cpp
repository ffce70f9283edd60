// Module Wendrith: the load sequence.
//
// Load order: __doc__ = None; the class AnsiString.  The module imports
// nothing; any failure ends the load with the exception pending, and the
// import machinery discards the module object.
#include "wendrith.hpp"

namespace wendrith {
namespace {

int Exec(PyObject* m) {
    return core::Guard(-1, [&] {
        core::InitModule(m, kNameStrings);
        PyObject** st = core::State(m);
        st[kErrorsOnly] = core::MakeTuple({st[kErrors]}).release();
        st[kEncodingOnly] = core::MakeTuple({st[kEncoding]}).release();
        st[kOne] = core::Long(1).release();
        core::SetAttr(m, "__doc__", Py_None);
        core::SetAttr(m, "AnsiString", MakeAnsiString(m).get());
        return 0;
    });
}

}  // namespace

}  // namespace wendrith

CORE_EXTENSION_MODULE(Wendrith, wendrith::Exec, wendrith::kSlotCount)
