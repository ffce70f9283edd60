// An opt-in call path for function objects with trailing defaults.
//
// The general binder (function.cpp) handles every call shape; a call that
// passes positional arguments only and leaves out some defaulted trailing
// parameters is common (`s.Length()`, `s.SubString(3)`) and pays for the
// general binder's bookkeeping.  With this path installed, such a call has
// the defaults (read live from __defaults__) put on the stack after the
// given arguments and takes the direct call; every other call shape, and
// any call that is missing a required argument, goes to the general binder
// unchanged, so argument errors keep the interpreter's wording.
#pragma once

#include "function.hpp"

namespace core {

// Installs the path on a function made by NewFunction (no effect on one
// with *args, **kwargs or keyword-only parameters, or without defaults).
void UseDefaultsFastPath(PyObject* function);

}  // namespace core
