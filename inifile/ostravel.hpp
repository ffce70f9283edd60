// Module Ostravel: TIniFile, typed access to one INI file in Big5 or UTF-8,
// saved after every change.  Shared declarations of the class file, the save
// step and the load step.
#pragma once

#include "call.hpp"
#include "module.hpp"
#include "protocol.hpp"

namespace ostravel {

// Interned names kept in the module state, used on hot paths: one list that
// numbers the slots (CORE_NAME_SLOTS) and gives their texts
// (CORE_NAME_TABLE), interned at load by core::InitModule.
#define OSTRAVEL_NAMES(X)                 \
    X(kOs, "os")                          \
    X(kConfigparser, "configparser")      \
    X(kConfigParser, "ConfigParser")      \
    X(kFileName, "FileName")              \
    X(kEncoding, "Encoding")              \
    X(kConfig, "config")                  \
    X(kEncodingName, "_encoding_name")    \
    X(kLower, "lower")                    \
    X(kOptionxform, "optionxform")        \
    X(kPath, "path")                      \
    X(kExists, "exists")                  \
    X(kRead, "read")                      \
    X(kEncodingKw, "encoding")            \
    X(kHasSection, "has_section")         \
    X(kHasOption, "has_option")           \
    X(kGet, "get")                        \
    X(kAddSection, "add_section")         \
    X(kSet, "set")                        \
    X(kRemoveOption, "remove_option")     \
    X(kRemoveSection, "remove_section")   \
    X(kWrite, "write")                    \
    X(kReadString, "ReadString")          \
    X(kWriteString, "WriteString")        \
    X(kSave, "_save")                     \
    X(kOpen, "open")                      \
    X(kFlush, "flush")                    \
    X(kGetvalue, "getvalue")              \
    X(kCloseFdKw, "closefd")              \
    X(kTextIOWrapper, "TextIOWrapper")    \
    X(kBytesIO, "BytesIO")                \
    X(kUrandom, "urandom")                \
    X(kHex, "hex")                        \
    X(kByte, "byte")                      \
    X(kBig5, "big5")                      \
    X(kUtf8, "utf-8")                     \
    X(kModeW, "w")                        \
    X(kTrue1, "1")                        \
    X(kTrueWord, "true")                  \
    X(kYes, "yes")                        \
    X(kEmpty, "")

enum Slot : int {
    CORE_NAME_SLOTS(OSTRAVEL_NAMES)
    kEncodingKwnames,  // ("encoding",): keyword names of read() and open()
    kFdOpenKwnames,    // ("encoding", "closefd"): open() of the temporary file
    // _io.TextIOWrapper and _io.BytesIO, which encode a text in memory as
    // open() would write it (the in-place save).
    kTextIOWrapperType,
    kBytesIOType,
    kIoOpen,  // _io.open: the interpreter's own `open`, the one the save stands in for
    // The os module as imported at load: the save step's own tool, so that
    // rebinding the module attribute `os` (which only construction reads)
    // does not reach it.
    kOsModule,
    kSlotCount
};
CORE_NAME_TABLE(OSTRAVEL_NAMES, kNameStrings)

core::Ref MakeTIniFile(PyObject* m);

// config.has_section(section) and config.has_option(section, option): the
// parser's own methods, called every time (an override, a patched class or a
// tracer sees each call); new references.
inline core::Ref HasSection(core::Function* f, PyObject* config, PyObject* section) {
    return core::CallMethod(config, f->state[kHasSection], section);
}
inline core::Ref HasOption(core::Function* f, PyObject* config, PyObject* section, PyObject* option) {
    return core::CallMethod(config, f->state[kHasOption], section, option);
}

// The body of TIniFile._save.
PyObject* Save(core::Function* f, PyObject* const* a);

// Makes the interpreter's exit wait for saves that hold a named temporary
// file (save.cpp); run at every load.
void InstallExitWait();

}  // namespace ostravel
