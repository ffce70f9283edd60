// The interpreter's protocols that method bodies need, written once:
// `with` statements, method calls with LOAD_METHOD semantics, builtins,
// raising, truth, the Generic[T] base, and a module's table of names.
#pragma once

#include <new>
#include <type_traits>

#include "call.hpp"
#include "module.hpp"

namespace core {

// ---------------------------------------------------------------------------
// Raising and truth

// Sets `type(message)` as the pending exception and unwinds to the entry
// point.
[[noreturn]] inline void Raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrSet{};
}

// bool(obj) as `if obj:` computes it; True, False and None answer without a
// call, anything else through PyObject_IsTrue (may run Python code).
inline bool Truth(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False || obj == Py_None) return false;
    return Require(PyObject_IsTrue(obj)) != 0;
}

// Non-zero while a signal waits for its handler (signals.c).
extern "C" const volatile int* const core_signals_pending;

// Runs pending signal handlers as the interpreter's loop does at each pass:
// PyErr_CheckSignals, called only while the interpreter's word says a
// signal is waiting (the loop itself decides by that word), so that a loop
// checking at every pass costs one load a pass.  Throws PyErrSet when a
// handler raised.  May run Python code (the handlers, on the main thread).
inline void CheckSignals() {
    if (__builtin_expect(__atomic_load_n(core_signals_pending, __ATOMIC_RELAXED) != 0, 0) &&
        PyErr_CheckSignals() < 0)
        throw PyErrSet{};
}

// ---------------------------------------------------------------------------
// Handling an exception

// The exception an `except` or `finally` block is handling.  Made from the
// pending exception, which it takes over from the error indicator (now
// clear) normalized and with its traceback attached, as `except ... as e`
// binds it.  Owns type, value and traceback; dropping it drops the
// exception, as leaving an `except` block does.
//
// Run(fn) is the block's body: fn runs with this exception as
// sys.exc_info(), so that an exception raised inside gets it as its
// __context__ (the interpreter's raise chains to sys.exc_info()), and the
// thread's current exception entry is put back as it was however fn ends,
// as the interpreter's handler saves it and POP_EXCEPT restores it.  That
// entry is the running generator's or coroutine's own one when the block
// runs inside one, which may be empty while sys.exc_info() answers a
// caller's exception from further down the stack.  fn's result is
// returned; when fn fails its error stays pending and PyErrSet is thrown on.
// Only the error marker and bad_alloc (as MemoryError, raised while this is
// still being handled) are caught: the forced unwind of a thread that the
// interpreter ends at exit must pass through untouched (thread_exit.hpp),
// and leaves sys.exc_info() alone, since that thread no longer holds the
// lock.
//
// Reraise() is the bare `raise`, or the end of a `finally` block entered
// with an exception: the exception is pending again (this is then empty)
// and PyErrSet is thrown.
class Handling {
public:
    // Takes the pending exception; one must be set (SystemError "error
    // return without exception set" is taken otherwise, as core::Guard
    // reports a marker with nothing pending).  May run Python code (the
    // exception class, when the instance is made here).
    Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

    PyObject* type() const noexcept { return type_.get(); }
    PyObject* value() const noexcept { return value_.get(); }
    // The traceback; nullptr when the exception has none.
    PyObject* traceback() const noexcept { return traceback_.get(); }

    // May run Python code (fn).
    template <typename F>
    auto Run(F&& fn) -> decltype(fn()) {
        ExcInfo previous = Enter();
        try {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                Leave(previous);
            } else {
                auto result = fn();
                Leave(previous);
                return result;
            }
        } catch (const PyErrSet&) {
            Leave(previous);
            throw;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            Leave(previous);
            throw PyErrSet{};
        }
    }

    [[noreturn]] void Reraise();

private:
    struct ExcInfo {
        Ref type, value, traceback;
    };
    // Makes this exception the thread's current exception entry (so
    // sys.exc_info()) and returns what that entry held.
    ExcInfo Enter() const;
    // Puts `previous` back into the current entry (leaving it empty).
    static void Leave(ExcInfo& previous) noexcept;

    Ref type_, value_, traceback_;
};

// ---------------------------------------------------------------------------
// Names

// The interpreter's builtins dict only (the builtins module's dict recorded
// at load), as a body's bare name finds a built-in that its module does
// not shadow; NameError "name 'X' is not defined" when it is missing.
// Runs no Python code for an interned str name.
Ref Builtin(const Function* f, PyObject* name);

// ---------------------------------------------------------------------------
// Method calls

// obj.name(...) split as the interpreter's LOAD_METHOD / CALL_METHOD split
// it (_PyObject_GetMethod): the method is fetched when the object is made
// (which may run Python code and raise) and called later.  A method
// descriptor found on the type (a plain function, a built-in method) is
// called with obj prepended, without a bound-method object; anything else
// is the attribute itself.  Holds its references.
class Method {
public:
    Method(PyObject* obj, PyObject* name) {
        PyObject* meth = nullptr;
        int unbound = _PyObject_GetMethod(obj, name, &meth);
        callable_ = RequireRef(meth);
        if (unbound) self_ = Ref::borrow(obj);
    }

    // method(args...)
    template <typename... A>
    Ref operator()(A... args) const {
        return Vector(nullptr, args...);
    }

    // method(positional..., **{kwnames: values}): the last
    // PyTuple_GET_SIZE(kwnames) arguments are the keyword values.
    template <typename... A>
    Ref CallKw(PyObject* kwnames, A... args) const {
        return Vector(kwnames, args...);
    }

private:
    template <typename... A>
    Ref Vector(PyObject* kwnames, A... args) const {
        PyObject* argv[] = {self_.get(), args...};
        size_t n = sizeof...(A) - (kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0);
        if (self_) return RequireRef(PyObject_Vectorcall(callable_.get(), argv, n + 1, kwnames));
        return RequireRef(
            PyObject_Vectorcall(callable_.get(), argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    }

    Ref callable_, self_;
};

// ---------------------------------------------------------------------------
// The with statement

// State of a `with` between its entry and its exit.
struct WithEntry {
    Ref exit;   // type(mgr).__exit__ bound to mgr
    Ref value;  // what __enter__ returned (the `as` target)
};

// SETUP_WITH: __enter__ and then __exit__ looked up as special methods on
// the type (AttributeError carrying the bare name when one is missing, as
// the interpreter's special_lookup raises), then __enter__ called.  May run
// Python code.
WithEntry EnterWith(PyObject* mgr);
// The normal exit: __exit__(None, None, None), its result discarded.
void ExitWith(PyObject* exit);
// The exit with the body's exception pending (WITH_EXCEPT_START): the
// exception is handled (core::Handling) while __exit__(type, value, tb)
// runs and its result's truth is taken, so an exception raised there gets
// the body's as its __context__ and sys.exc_info() is the previous one
// again afterwards.  Returns
// when __exit__ suppressed the exception (nothing pending); otherwise
// throws PyErrSet with the body's exception, or the one __exit__ raised,
// pending.
void ExitWithError(PyObject* exit);

// `with mgr as value: body(value)`.  Only the error marker and bad_alloc
// are caught: the forced unwind of a thread that the interpreter ends at
// exit must pass through untouched (thread_exit.hpp).  May run Python code.
template <typename Body>
void With(PyObject* mgr, Body&& body) {
    WithEntry entry = EnterWith(mgr);
    try {
        body(entry.value.get());
    } catch (const PyErrSet&) {
        ExitWithError(entry.exit.get());
        return;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        ExitWithError(entry.exit.get());
        return;
    }
    ExitWith(entry.exit.get());
}

// ---------------------------------------------------------------------------
// Classes and module tables

// The bases tuple `(Generic[T],)` of a generic class, made from the
// module's own globals `Generic` and `typevar` (as the class statement
// `class C(Generic[T])` evaluates it at load).
Ref GenericBases(PyObject* module, const char* typevar);

}  // namespace core

// A module's interned names from ONE X-macro list `LIST(X)` whose entries
// are X(id, "text"):
//   enum Slot : int { CORE_NAME_SLOTS(LIST) kOther, ..., kSlotCount };
//   CORE_NAME_TABLE(LIST, kNameStrings)
// numbers the ids from core::kFirstModuleSlot on, in list order, and makes
// the string table that core::InitModule(m, kNameStrings) interns into
// those very slots.
#define CORE_NAME_ENUM_ENTRY_(id, text) id,
#define CORE_NAME_TEXT_ENTRY_(id, text) text,
#define CORE_NAME_SLOTS(LIST) kNamesBefore_ = ::core::kFirstModuleSlot - 1, LIST(CORE_NAME_ENUM_ENTRY_)
#define CORE_NAME_TABLE(LIST, table) \
    inline constexpr const char* const table[] = {LIST(CORE_NAME_TEXT_ENTRY_)};
