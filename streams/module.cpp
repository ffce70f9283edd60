// Module Pellucor: the load sequence.
//
// Load order: __annotations__ = {}; import io, os, pickle (each bound under
// its own name); TStream; TMemoryStream.  Each class is bound as soon as it
// exists.  Any failure ends the load with the exception pending, and the
// import machinery discards the module object.
#include "pellucor.hpp"

namespace pellucor {
namespace {

// Fills the slots of the direct BytesIO calls (see StreamMethod in
// pellucor.hpp) from the built-in `_io` module, which the interpreter always
// has loaded.  Only an immutable type whose own dict holds the four method
// descriptors qualifies (nothing can then rebind them); anything unexpected
// leaves kBytesIOType empty and every call takes core::Method.  Runs no
// Python code beyond the import of an already loaded module.
void LoadDirectCalls(PyObject** st) {
    core::Ref mod = core::Ref::steal(PyImport_ImportModule("_io"));
    core::Ref tp = mod ? core::Ref::steal(PyObject_GetAttrString(mod.get(), "BytesIO")) : core::Ref();
    PyTypeObject* type = tp && PyType_Check(tp.get()) ? reinterpret_cast<PyTypeObject*>(tp.get()) : nullptr;
    if (!type || !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) || type->tp_dictoffset <= 0 ||
        type->tp_getattro != PyObject_GenericGetAttr) {
        PyErr_Clear();
        return;
    }
    const int slots[] = {kMethTell, kMethSeek, kMethRead, kMethWrite};
    const int names[] = {kTell, kSeek, kRead, kWrite};
    for (int i = 0; i < 4; i++) {
        PyObject* m = PyDict_GetItemWithError(type->tp_dict, st[names[i]]);
        if (!m || !Py_IS_TYPE(m, &PyMethodDescr_Type) ||
            reinterpret_cast<PyDescrObject*>(m)->d_type != type) {
            PyErr_Clear();
            return;
        }
        st[slots[i]] = Py_NewRef(m);
    }
    st[kBytesIOType] = tp.release();
}

const char kMemoryDoc[] = "模擬 Vantrel5 的 TMemoryStream";

int Exec(PyObject* m) {
    return core::Guard(-1, [&] {
        core::InitModule(m, kNameStrings);
        PyObject** st = core::State(m);
        st[kZeroByte] = core::Require(PyBytes_FromStringAndSize("\0", 1));
        LoadDirectCalls(st);

        core::SetAttr(m, "__annotations__", core::RequireRef(PyDict_New()).get());
        core::Import(m, "io");
        core::Import(m, "os");
        core::Import(m, "pickle");

        core::Ref tstream = core::BuildClass(m, "TStream", nullptr, nullptr, StreamBody);
        core::SetAttr(m, "TStream", tstream.get());

        core::Ref bases = core::MakeTuple({tstream.get()});
        core::Ref memory = core::BuildClass(m, "TMemoryStream", bases.get(), kMemoryDoc,
                                            [](core::ClassBody& b) { b.Method({"__init__", "self", MemoryInit}); });
        // The class cell of TMemoryStream.__init__: fixed to this class,
        // whatever the module attribute is later rebound to.
        st[kMemoryClass] = Py_NewRef(memory.get());
        core::SetAttr(m, "TMemoryStream", memory.get());
        return 0;
    });
}

}  // namespace
}  // namespace pellucor

CORE_EXTENSION_MODULE(Pellucor, pellucor::Exec, pellucor::kSlotCount)
