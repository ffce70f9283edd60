// Module Wendrith: AnsiString, text held as Big5 or UTF-8 bytes.
// Shared declarations of the module's load step, the class and its bodies.
#pragma once

#include "attr.hpp"
#include "call.hpp"
#include "module.hpp"
#include "protocol.hpp"

namespace wendrith {

// Interned names and constant words kept in the module state.
#define WENDRITH_NAMES(X)           \
    X(kEncoding, "encoding")        \
    X(kData, "_data")               \
    X(kSet, "set")                  \
    X(kStr, "str")                  \
    X(kEncode, "encode")            \
    X(kDecode, "decode")            \
    X(kErrors, "errors")            \
    X(kStrip, "strip")              \
    X(kUpper, "upper")              \
    X(kLower, "lower")              \
    X(kFind, "find")                \
    X(kAnsiString, "AnsiString")    \
    X(kByte, "byte")                \
    X(kUnicode, "unicode")          \
    X(kBig5, "big5")                \
    X(kUtf8, "utf-8")               \
    X(kReplace, "replace")          \
    X(kDunderInit, "__init__")      \
    X(kDunderGetItem, "__getitem__") \
    X(kIsTextEncoding, "_is_text_encoding")

enum Slot : int {
    CORE_NAME_SLOTS(WENDRITH_NAMES)
    kErrorsOnly,     // the keyword names ("errors",) of encode/decode calls
    kEncodingOnly,   // the keyword names ("encoding",) of the constructor call
    kOne,            // the int 1, for 1-based positions
    kInitFunction,   // this load's AnsiString.__init__, for the direct construction path
    kSetFunction,    // this load's AnsiString.set, for the direct call from __init__
    kBig5Registry,   // the codec registry's lookup cache dict, once a Big5 codec was trusted
    kBig5Stamp,      // bytes: the CodecInfo trusted for "big5" and the state it was trusted in (storage.cpp)
    kSlotCount
};
CORE_NAME_TABLE(WENDRITH_NAMES, kNameStrings)

core::Ref MakeAnsiString(PyObject* m);
// The module's definition, to recognise a module object of this kind.

// ---------------------------------------------------------------------------
// Storage and decoding rules.  The word compared is the instance's
// `encoding`, fetched afresh by the caller; only a value equal to "byte"
// selects Big5.

// value == "byte" (or "unicode"): the interpreter's own equality test.
// The words are interned, so an interned str equals one only by identity.
inline bool IsWord(core::Function* f, PyObject* value, int word) {
    PyObject* w = f->state[word];
    if (value == w) return true;
    if (PyUnicode_CheckExact(value)) {
        if (PyUnicode_CHECK_INTERNED(value) || PyUnicode_GET_LENGTH(value) != PyUnicode_GET_LENGTH(w))
            return false;
        return PyUnicode_Compare(value, w) == 0;
    }
    return core::Compare(value, w, Py_EQ);
}

// self.<name>, for the instance attributes `encoding` and `_data`, through
// the audited read (core::ReadAttr: the split instance dict read directly
// when the class leaves the name to it).  May run Python code.
inline core::Ref Attr(core::Function* f, PyObject* self, int slot) {
    return core::ReadAttrValue(f, self, f->state[slot]);
}

// text.encode("big5", errors="replace") when `big5`, else text.encode("utf-8").
// An exact str goes straight to the codec machinery that str.encode uses
// (the codec looked up through the registry at each call, as str.encode
// does); anything else has its own `encode` called.  May run Python code.
core::Ref Encode(core::Function* f, PyObject* text, bool big5);

// data.decode("big5", errors="replace") when `big5`, else data.decode("utf-8");
// `errors` "replace" is also used for UTF-8 when `utf8_replace`.  Exact
// bytes go to the codec machinery that bytes.decode uses.  May run Python code.
core::Ref Decode(core::Function* f, PyObject* data, bool big5, bool utf8_replace = false);

// self.str(), looked up on the instance so that overrides take part.
inline core::Ref Text(core::Function* f, PyObject* self) { return core::CallMethod(self, f->state[kStr]); }

// The module attribute `AnsiString`, fetched now (module, then builtins).
inline core::Ref ModuleClass(core::Function* f) { return core::Global(f, f->state[kAnsiString]); }

// cls(text, encoding=encoding).  Callers fetch `cls` (ModuleClass) where the
// equivalent Python expression `AnsiString(...)` would, before its arguments.
core::Ref NewInstance(core::Function* f, PyObject* cls, PyObject* text, PyObject* encoding);

// The storage bodies (storage.cpp) and the text operations (textops.cpp).
PyObject* Init(core::Function* f, PyObject* const* a);
PyObject* Set(core::Function* f, PyObject* const* a);
PyObject* StrMethod(core::Function* f, PyObject* const* a);
PyObject* DunderStr(core::Function* f, PyObject* const* a);
PyObject* CStr(core::Function* f, PyObject* const* a);
PyObject* GetItem(core::Function* f, PyObject* const* a);
PyObject* SubString(core::Function* f, PyObject* const* a);
PyObject* Length(core::Function* f, PyObject* const* a);
PyObject* Strlen(core::Function* f, PyObject* const* a);
PyObject* Trim(core::Function* f, PyObject* const* a);
PyObject* UpperCase(core::Function* f, PyObject* const* a);
PyObject* LowerCase(core::Function* f, PyObject* const* a);
PyObject* Pos(core::Function* f, PyObject* const* a);
PyObject* StringOfChar(core::Function* f, PyObject* const* a);
PyObject* Sprintf(core::Function* f, PyObject* const* a);
PyObject* Add(core::Function* f, PyObject* const* a);
PyObject* IAdd(core::Function* f, PyObject* const* a);

}  // namespace wendrith
