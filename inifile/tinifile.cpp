// TIniFile: typed access to the keys of one INI file, held in memory by a
// configparser.ConfigParser and written back whole after every change.
//
// Every method fetches the instance attributes it uses (`config`,
// `FileName`, `_encoding_name`, `ReadString`, `WriteString`, `_save`) by name
// at each use, so reassigning an attribute or overriding a method in a
// subclass reaches the next call.  The built-ins `str`, `int` and `float`
// are the interpreter's own (C API), never module attributes.
#include "ostravel.hpp"

namespace ostravel {
namespace {

using core::Function;
using core::Ref;

// Reads self.config by name on every call rather than caching it, so a config replaced on the
// instance, including the None that Close stores, is what the next method sees.
Ref Config(Function* f, PyObject* self) { return core::GetAttr(self, f->state[kConfig]); }

// ---------------------------------------------------------------------------
// Construction

const char kInitDoc[] =
    "\n"
    "        Encoding:\n"
    "            \"byte\"    -> Big5 \xe7\xb7\xa8\xe7\xa2\xbc\n"
    "            \"unicode\" -> UTF-8 \xe7\xb7\xa8\xe7\xa2\xbc\n"
    "        ";

// Arguments arrive as self, FileName, Encoding; a missing file leaves config as an empty parser
// and raises nothing.
PyObject* Init(Function* f, PyObject* const* a) {
    PyObject** st = f->state;
    PyObject* self = a[0];
    core::SetAttr(self, st[kFileName], a[1]);
    // Encoding is stored lowercased, so "BYTE" and "Byte" choose the same codec below.
    core::SetAttr(self, st[kEncoding], core::CallMethod(a[2], st[kLower]).get());
    {
        Ref configparser = core::Global(f, st[kConfigparser]);
        Ref parser_class = core::GetAttr(configparser.get(), st[kConfigParser]);
        core::SetAttr(self, st[kConfig], core::Call(parser_class.get()).get());
    }
    // Setting optionxform to the str type keeps option names exactly as written, since
    // ConfigParser lowercases them by default; this must happen before read so loaded keys keep
    // their case.
    core::SetAttr(Config(f, self).get(), st[kOptionxform], reinterpret_cast<PyObject*>(&PyUnicode_Type));
    {
        Ref encoding = core::GetAttr(self, st[kEncoding]);
        // The stored Encoding is read back and compared with kByte; only an exact match picks the
        // kBig5 name, and any other value, "unicode" or a misspelling alike, falls to kUtf8.
        Ref eq = core::RequireRef(PyObject_RichCompare(encoding.get(), st[kByte], Py_EQ));
        core::SetAttr(self, st[kEncodingName], core::Truth(eq.get()) ? st[kBig5] : st[kUtf8]);
    }
    // os.path.exists(self.FileName) and self.config.read(self.FileName,
    // encoding=self._encoding_name): each method is fetched before its
    // arguments, as the expressions evaluate.
    Ref os = core::Global(f, st[kOs]);
    Ref path = core::GetAttr(os.get(), st[kPath]);
    core::Method exists(path.get(), st[kExists]);
    if (core::Truth(exists(core::GetAttr(self, st[kFileName]).get()).get())) {
        Ref config = Config(f, self);
        core::Method read(config.get(), st[kRead]);
        Ref name = core::GetAttr(self, st[kFileName]);
        Ref codec = core::GetAttr(self, st[kEncodingName]);
        // The kwnames tuple makes the last argument, codec, the encoding keyword, so the call is
        // read(name, encoding=codec).
        read.CallKw(st[kEncodingKwnames], name.get(), codec.get());
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Reading

PyObject* ReadString(Function* f, PyObject* const* a) {
    // Both checks are needed because ConfigParser.get raises on a missing section or option. When
    // either is absent, Default comes back untouched and unconverted, so ReadString("s", "k", 5)
    // on a missing key returns 5.
    PyObject* self = a[0];
    if (core::Truth(HasSection(f, Config(f, self).get(), a[1]).get()) &&
        core::Truth(HasOption(f, Config(f, self).get(), a[1], a[2]).get()))
        return core::CallMethod(Config(f, self).get(), f->state[kGet], a[1], a[2]).release();
    return Py_NewRef(a[3]);
}

// int(self.ReadString(Section, Ident, str(Default))) and the float
// counterpart; a ValueError anywhere in that step answers Default itself.
PyObject* ReadNumber(Function* f, PyObject* const* a, PyObject* (*convert)(PyObject*)) {
    // A failure inside the lambda leaves result null with a Python exception pending, which the
    // check below inspects.
    PyObject* result = core::Guard<PyObject*>(nullptr, [&] {
        core::Method read(a[0], f->state[kReadString]);
        // str(Default) is passed as the fallback, so a missing key converts that text back:
        // Default 7 gives "7", then 7.
        Ref text = core::RequireRef(PyObject_Str(a[3]));
        Ref value = read(a[1], a[2], text.get());
        return convert(value.get());
    });
    // Only ValueError is swallowed. A stored "abc", or "3.5" under ReadInteger, makes int() fail,
    // and the caller gets Default itself. Any other exception propagates.
    if (!result && core::CatchPending(PyExc_ValueError)) return Py_NewRef(a[3]);
    return result;
}

PyObject* ReadInteger(Function* f, PyObject* const* a) { return ReadNumber(f, a, PyNumber_Long); }

PyObject* ReadFloat(Function* f, PyObject* const* a) { return ReadNumber(f, a, PyNumber_Float); }

// There is no exception handling here, so the stored text decides the result. A missing key reads
// str(Default): True gives "true" and returns True, while False gives "false" and returns False.
PyObject* ReadBool(Function* f, PyObject* const* a) {
    PyObject** st = f->state;
    core::Method read(a[0], st[kReadString]);
    Ref text = core::RequireRef(PyObject_Str(a[3]));
    Ref value = read(a[1], a[2], text.get());
    Ref lowered = core::CallMethod(value.get(), st[kLower]);
    // lowered in ("1", "true", "yes")
    for (int word : {kTrue1, kTrueWord, kYes})
        if (core::Compare(st[word], lowered.get(), Py_EQ)) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

// With no section, the falsy has_section result is returned as is; otherwise the answer is
// has_option's.
PyObject* ValueExists(Function* f, PyObject* const* a) {
    Ref has = HasSection(f, Config(f, a[0]).get(), a[1]);
    if (!core::Truth(has.get())) return has.release();
    return HasOption(f, Config(f, a[0]).get(), a[1], a[2]).release();
}

// ---------------------------------------------------------------------------
// Writing and removing

PyObject* WriteString(Function* f, PyObject* const* a) {
    PyObject** st = f->state;
    PyObject* self = a[0];
    if (!core::Truth(HasSection(f, Config(f, self).get(), a[1]).get()))
        core::CallMethod(Config(f, self).get(), st[kAddSection], a[1]);
    core::CallMethod(Config(f, self).get(), st[kSet], a[1], a[2], a[3]);
    // The whole file is rewritten after each single write, through _save fetched by name.
    core::CallMethod(self, st[kSave]);
    Py_RETURN_NONE;
}

// self.WriteString(Section, Ident, str(Value))
PyObject* WriteText(Function* f, PyObject* const* a, PyObject* value) {
    // WriteString is looked up on self, so a subclass override also changes WriteInteger and
    // WriteFloat.
    core::Method write(a[0], f->state[kWriteString]);
    Ref text = core::RequireRef(PyObject_Str(value));
    write(a[1], a[2], text.get());
    Py_RETURN_NONE;
}

// WriteInteger and WriteFloat share this, so 3 is stored as "3" and 3.0 as "3.0".
PyObject* WriteNumber(Function* f, PyObject* const* a) { return WriteText(f, a, a[3]); }

PyObject* WriteBool(Function* f, PyObject* const* a) {
    core::Method write(a[0], f->state[kWriteString]);
    // int() comes before str(), so True is stored as "1" and False as "0". ReadBool reads "1" back
    // as True and "0" as False.
    Ref number = core::RequireRef(PyNumber_Long(a[3]));
    Ref text = core::RequireRef(PyObject_Str(number.get()));
    write(a[1], a[2], text.get());
    Py_RETURN_NONE;
}

// A section's remover (remove_option / remove_section): only an existing
// section is touched, and the file is then rewritten whatever the answer.
template <int kRemover, int kArgs>
PyObject* Remove(Function* f, PyObject* const* a) {
    PyObject** st = f->state;
    PyObject* self = a[0];
    // A missing section returns None at once, with no removal and no save.
    if (!core::Truth(HasSection(f, Config(f, self).get(), a[1]).get())) Py_RETURN_NONE;
    // kArgs is fixed per instantiation: DeleteKey passes section and ident, and EraseSection
    // passes section alone.
    if (kArgs == 2)
        core::CallMethod(Config(f, self).get(), st[kRemover], a[1], a[2]);
    else
        core::CallMethod(Config(f, self).get(), st[kRemover], a[1]);
    // Saving happens whether or not the option existed, so DeleteKey on an absent key in an
    // existing section still rewrites the file.
    core::CallMethod(self, st[kSave]);
    Py_RETURN_NONE;
}

PyObject* Close(Function* f, PyObject* const* a) {
    // Close stores None as config without saving; unsaved state is only what was already written
    // by each change.
    core::SetAttr(a[0], f->state[kConfig], Py_None);
    Py_RETURN_NONE;
}

}  // namespace

Ref MakeTIniFile(PyObject* m) {
    return core::BuildClass(m, "TIniFile", nullptr, nullptr, [m](core::ClassBody& b) {
        PyObject** st = core::State(m);
        Ref Str = b.Name("str"), Int = b.Name("int"), Float = b.Name("float"), Bool = b.Name("bool");
        // Every annotation dict holds Section and Ident as str; the value parameter and return
        // entry are added only when given.
        auto annotations = [&](PyObject* value_type, const char* value_name, PyObject* ret) {
            Ref d = core::MakeDict({{"Section", Str.get()}, {"Ident", Str.get()}});
            if (value_type) core::Require(PyDict_SetItemString(d.get(), value_name, value_type));
            if (ret) core::Require(PyDict_SetItemString(d.get(), "return", ret));
            return d;
        };
        Ref zero = core::Long(0);
        Ref zero_f = core::RequireRef(PyFloat_FromDouble(0.0));

        // Each defaults tuple covers the trailing parameter, so Encoding defaults to st[kByte] and
        // each Read method's Default is optional.
        b.Method({"__init__", "self FileName Encoding", Init, kInitDoc},
                 core::MakeTuple({st[kByte]}).get(),
                 core::MakeDict({{"FileName", Str.get()}, {"Encoding", Str.get()}}).get());
        b.Method({"ReadString", "self Section Ident Default", ReadString},
                 core::MakeTuple({st[kEmpty]}).get(), annotations(Str.get(), "Default", Str.get()).get());
        // The numeric and bool readers default to 0, 0.0 and False respectively.
        b.Method({"ReadInteger", "self Section Ident Default", ReadInteger}, core::MakeTuple({zero.get()}).get(),
                 annotations(Int.get(), "Default", Int.get()).get());
        b.Method({"ReadFloat", "self Section Ident Default", ReadFloat}, core::MakeTuple({zero_f.get()}).get(),
                 annotations(Float.get(), "Default", Float.get()).get());
        b.Method({"ReadBool", "self Section Ident Default", ReadBool}, core::MakeTuple({Py_False}).get(),
                 annotations(Bool.get(), "Default", Bool.get()).get());
        b.Method({"WriteString", "self Section Ident Value", WriteString}, nullptr,
                 annotations(Str.get(), "Value", nullptr).get());
        b.Method({"WriteInteger", "self Section Ident Value", WriteNumber}, nullptr,
                 annotations(Int.get(), "Value", nullptr).get());
        b.Method({"WriteFloat", "self Section Ident Value", WriteNumber}, nullptr,
                 annotations(Float.get(), "Value", nullptr).get());
        b.Method({"WriteBool", "self Section Ident Value", WriteBool}, nullptr,
                 annotations(Bool.get(), "Value", nullptr).get());
        // Passing no value type or return leaves DeleteKey annotated with Section and Ident only.
        b.Method({"DeleteKey", "self Section Ident", Remove<kRemoveOption, 2>}, nullptr,
                 annotations(nullptr, nullptr, nullptr).get());
        // EraseSection has no Ident, so its dict is built directly instead of through annotations.
        b.Method({"EraseSection", "self Section", Remove<kRemoveSection, 1>}, nullptr,
                 core::MakeDict({{"Section", Str.get()}}).get());
        b.Method({"ValueExists", "self Section Ident", ValueExists}, nullptr,
                 annotations(nullptr, nullptr, Bool.get()).get());
        // WriteString and Remove call _save through self by name, so overriding it here changes
        // how every change is persisted.
        b.Method({"_save", "self", Save});
        b.Method({"Close", "self", Close});
    });
}

}  // namespace ostravel
