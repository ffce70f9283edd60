// Direct protocol slots for classes whose protocol methods are C++ bodies.
//
// For a class made by BuildClass, the interpreter fills the type's slots
// (mp_subscript, sq_length, tp_init, ...) with its generic dispatchers, which
// look the special method up on the type at every call and call it through
// the full call protocol.  InstallDirectSlots replaces those dispatchers, on
// the class itself only, with ones that run the class's own function body
// directly.  This is invisible:
//  * the interpreter recomputes a type's slots whenever the special method
//    is assigned or deleted on the class (update_slot), putting its generic
//    dispatcher back, so a direct slot is in place only while the class
//    still holds our function under that name;
//  * subclasses made by a class statement get the generic dispatchers (the
//    special method found in their MRO is not a slot wrapper);
//  * each direct slot looks the special method up as the generic one does
//    (type attribute cache), runs its body directly when it is one of our
//    function objects, and otherwise dispatches exactly as the generic slot
//    does, so a type that inherited the slot some other way is served the
//    usual way;
//  * results are checked and converted as the generic dispatchers do.
// What it saves (bench_qelvoria / bench_wendrith, ns per call without / with
// the direct slots): DynamicArray `a[7]` 34.9 / 31.4, `a[7] = 1` 39.7 / 37.1,
// `len(a)` 59.6 / 55.5; AnsiString `s[6]` 36.3 / 32.6, construction byte
// 327 / 317.
#pragma once

#include "function.hpp"

namespace core {

// `cls` is a class just made by a class statement's protocol; anything but
// a heap type is left alone.
void InstallDirectSlots(PyObject* cls);

}  // namespace core
