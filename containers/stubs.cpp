/*
 * Builds TStringList and DynamicArray as classes with no bases and empty bodies.
 */
#include "qelvoria.hpp"
namespace qelvoria {
core::Ref MakeTStringList(PyObject* m) { return core::BuildClass(m, "TStringList", nullptr, nullptr, [](core::ClassBody&) {}); }
core::Ref MakeDynamicArray(PyObject* m) { return core::BuildClass(m, "DynamicArray", nullptr, nullptr, [](core::ClassBody&) {}); }
}
