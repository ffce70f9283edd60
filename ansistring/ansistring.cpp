// The class AnsiString: its seventeen functions in class order, with their
// defaults, annotations and the one docstring.  Annotations name the
// built-in types themselves (the class's own method `str` does not shadow
// the built-in `str` in them).
#include "wendrith.hpp"

namespace wendrith {

using core::Ref;

namespace {

const char kInitDoc[] =
    "\n"
    "        encoding:\n"
    "            'byte' -> Vantrel5 byte\u6a21\u5f0f\uff08\u4e2d\u6587\u4f54\u5169\u500bbyte\uff09\n"
    "            'unicode' -> Unicode \u5b57\u5143\u6a21\u5f0f\n"
    "        ";

}  // namespace

// Builds the class in module m and keeps its __init__ and set functions in the module state, where
// NewInstance and Init compare against them by identity to take their direct paths.
Ref MakeAnsiString(PyObject* m) {
    Ref cls = core::BuildClass(m, "AnsiString", nullptr, nullptr, [](core::ClassBody& b) {
        PyObject** st = core::State(b.module());
        PyObject* str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
        PyObject* integer = reinterpret_cast<PyObject*>(&PyLong_Type);
        // The default word is the interned "byte" from the module state, so IsWord matches it on
        // its first identity test.
        PyObject* byte = st[kByte];
        Ref empty = core::RequireRef(PyUnicode_New(0, 0));
        Ref none_none = core::MakeTuple({Py_None, Py_None});
        Ref none_only = core::MakeTuple({Py_None});
        Ref byte_only = core::MakeTuple({byte});
        // Makes the function and then rebinds its name in the class body to a staticmethod
        // wrapper, so calls bind no instance.
        auto staticmethod = [&b](const core::FuncDef& def, PyObject* defaults, PyObject* annotations,
                                 PyObject* kwdefaults) {
            Ref fn = b.MakeMethod(def, defaults, annotations, kwdefaults);
            b.Set(def.name, Ref::steal(core::Require(PyStaticMethod_New(fn.get()))).get());
        };

        // Defaults fill the last two parameters: AnsiString() stores an empty text with encoding
        // "byte", which selects Big5.
        Ref init = b.Method({"__init__", "self Pms_str encoding", Init, kInitDoc},
                 core::MakeTuple({empty.get(), byte}).get(),
                 core::MakeDict({{"Pms_str", str}, {"encoding", str}}).get());
        // release() hands the reference to the state slot, which holds it for the module's life.
        st[kInitFunction] = init.release();
        st[kSetFunction] =
            b.Method({"set", "self Pms_str", Set}, nullptr, core::MakeDict({{"Pms_str", str}}).get()).release();
        b.Method({"str", "self", StrMethod});
        b.Method({"__str__", "self", DunderStr});
        b.Method({"c_str", "self", CStr});
        b.Method({"__getitem__", "self index", GetItem});
        // Defaults are right-aligned: length and mode fall back to None, while start stays
        // required.
        b.Method({"SubString", "self start length mode", SubString}, none_none.get(),
                 core::MakeDict({{"start", integer}, {"length", integer}, {"mode", str}}).get());
        b.Method({"Length", "self mode", Length}, none_only.get(), core::MakeDict({{"mode", str}}).get());
        staticmethod({"strlen", "Pms_str encoding", Strlen}, byte_only.get(),
                     core::MakeDict({{"Pms_str", str}, {"encoding", str}}).get(), nullptr);
        b.Method({"Trim", "self", Trim});
        b.Method({"UpperCase", "self", UpperCase});
        b.Method({"LowerCase", "self", LowerCase});
        b.Method({"Pos", "self sub", Pos}, nullptr, core::MakeDict({{"sub", str}}).get());
        staticmethod({"StringOfChar", "char count encoding", StringOfChar}, byte_only.get(),
                     core::MakeDict({{"char", str}, {"count", integer}}).get(), nullptr);
        // encoding follows *args, so it is keyword-only and its default "byte" comes from the
        // kwdefaults dict.
        staticmethod({"sprintf", "fmt *args encoding", Sprintf}, nullptr, core::MakeDict({{"fmt", str}}).get(),
                     core::MakeDict({{"encoding", byte}}).get());
        b.Method({"__add__", "self other", Add});
        b.Method({"__iadd__", "self other", IAdd});
    });
    return cls;
}

}  // namespace wendrith
