// A thread that the interpreter ends at exit, caught in a frame that may not
// be unwound.
//
// At exit CPython 3.10 ends every daemon thread that asks for the
// interpreter lock with pthread_exit.  Its forced unwind runs the
// destructors of the C++ frames on that thread (core::Ref then leaves its
// references alone) and normally ends the thread.  But the lock can be asked
// for inside a frame that may not be unwound: a destructor (noexcept by
// default) whose dropped reference ran a finalizer that released the lock
// (a file object closing its descriptor, a __del__), or any other noexcept
// function that calls into Python.  The unwind then ends in std::terminate,
// and the whole process aborts during an orderly exit.
//
// The handler installed here tells that case apart (finalization has begun
// and this thread does not hold the lock, so it is one the interpreter is
// ending) and parks the thread for good instead: the interpreter meant to
// end it anyway, it holds no lock the finalizing thread needs (the
// interpreter releases its own before ending the thread), and the process
// exit takes it down.  Every other call of std::terminate goes to the
// handler that was in place before.
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "ref.hpp"

extern "C" int core_thread_holds_lock(void);

namespace core {
namespace {

std::terminate_handler previous_handler = nullptr;

[[noreturn]] void ParkThreadEndedAtExit() {
    if (__atomic_load_n(core_finalizing_flag, __ATOMIC_RELAXED) != 0 && !core_thread_holds_lock())
        for (;;) pause();
    if (previous_handler) previous_handler();
    std::abort();
}

}  // namespace

void InstallExitParking() {
    // Once per shared library (the core is linked into each module); a
    // module loaded again in the same process finds it in place.
    static bool installed = false;
    if (installed) return;
    installed = true;
    previous_handler = std::set_terminate(ParkThreadEndedAtExit);
}

}  // namespace core
