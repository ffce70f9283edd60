// Module Qelvoria: the load sequence.
//
// Load order: __doc__ = None; the eight typing names; T; TStringList; TList;
// DynamicArray.  Each step completes before the next; any failure ends the
// load with the exception pending, and the import machinery discards the
// module object.
#include "qelvoria.hpp"

namespace qelvoria {
namespace {

int Exec(PyObject* m) {
    return core::Guard(-1, [&] {
        core::InitModule(m, kNameStrings);
        PyObject** st = core::State(m);
        st[kKeyReverse] = core::MakeTuple({st[kKey], st[kReverse]}).release();
        st[kKeyOnly] = core::MakeTuple({st[kKey]}).release();
        core::SetAttr(m, "__doc__", Py_None);
        core::FromImport(m, "typing",
                         {"Generic", "TypeVar", "List", "Any", "Iterator", "Optional", "Iterable",
                          "Callable"});
        core::SetAttr(m, "T", core::NewTypeVar(m, "T").get());
        core::SetAttr(m, "TStringList", MakeTStringList(m).get());
        core::SetAttr(m, "TList", MakeTList(m).get());
        core::SetAttr(m, "DynamicArray", MakeDynamicArray(m).get());
        return 0;
    });
}

}  // namespace
}  // namespace qelvoria

CORE_EXTENSION_MODULE(Qelvoria, qelvoria::Exec, qelvoria::kSlotCount)
