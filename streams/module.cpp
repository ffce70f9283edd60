// Module Pellucor: the load sequence.
//
// Load order: __annotations__ = {}; import io, os, pickle (each bound under
// its own name); TStream; TMemoryStream.  Each class is bound as soon as it
// exists.  Any failure ends the load with the exception pending, and the
// import machinery discards the module object.
#include "pellucor.hpp"

namespace pellucor {
namespace {

const char* const kNameStrings[] = {
#define X(id, text) text,
    PELLUCOR_NAMES(X)
#undef X
};

// Fills the fast-path slots from the built-in `_io` module, which the
// interpreter always has loaded.  Anything unexpected leaves them empty and
// every call takes the generic path.
void LoadFastPaths(PyObject** st) {
    core::Ref mod = core::Ref::steal(PyImport_ImportModule("_io"));
    core::Ref tp = mod ? core::Ref::steal(PyObject_GetAttrString(mod.get(), "BytesIO")) : core::Ref();
    if (!tp || !PyType_Check(tp.get()) || reinterpret_cast<PyTypeObject*>(tp.get())->tp_dictoffset <= 0) {
        PyErr_Clear();
        return;
    }
    PyObject* dict = reinterpret_cast<PyTypeObject*>(tp.get())->tp_dict;
    const int slots[] = {kMethTell, kMethSeek, kMethRead, kMethWrite};
    const int names[] = {kTell, kSeek, kRead, kWrite};
    for (int i = 0; i < 4; i++) {
        PyObject* m = PyDict_GetItemWithError(dict, st[names[i]]);
        if (!m || !PyObject_TypeCheck(m, &PyMethodDescr_Type)) {
            PyErr_Clear();
            return;  // kBytesIOType stays NULL: no fast path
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
        st[kLookupCache] = core::Require(PyByteArray_FromStringAndSize(nullptr, sizeof(StreamLookupCache)));
        *reinterpret_cast<StreamLookupCache*>(PyByteArray_AS_STRING(st[kLookupCache])) = StreamLookupCache{nullptr, 0, nullptr, 0, nullptr};
        LoadFastPaths(st);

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
