// Threads at interpreter exit: the one rule for every module's C++ code.
//
// Once finalization has begun, the interpreter ends every thread but the
// finalizing one as soon as it asks for the interpreter lock (a daemon
// thread coming back from a sleep or a blocking call, a thread entering the
// interpreter from outside): it calls pthread_exit right there, and that
// forced unwind runs the destructors of the C++ frames on the thread,
// without the lock.  Any release of the lock in any frame may be the last
// thing such a thread does.  So:
//
//  * References are owned only by core::Ref (ref.hpp).  Once finalization
//    has begun, a Ref drops its reference only on the thread that holds
//    the lock and leaks it on any other.
//  * Nothing catches that unwind for good: no catch (...) that does not
//    rethrow.  core::Guard and core::With catch only the types they name,
//    and the unwind is none of them.
//  * Apart from dropping a reference, no noexcept function (destructors
//    are noexcept by default) calls into Python or lets the lock go: the
//    unwind cannot pass such a frame.  A dropped reference may still run a
//    __del__ that lets the lock go; the unwind then meets the destructor's
//    frame and std::terminate is called, and the handler each module
//    installs (thread_exit.cpp) parks that thread for good instead of
//    aborting the process, as the interpreter meant to end it.  A parked
//    thread never unwinds further: what its outer frames hold (a C++ lock,
//    a guard) is never given back.
//  * The finalizing thread never waits for something that another thread
//    gives back only as it unwinds: a parked thread never does.  On a
//    thread that holds the lock, Finalizing() true means this is the
//    finalizing thread, and every other thread is ended when it asks for
//    the lock.
//
// Parking is kept to that one case.  A thread is parked only when
// finalization has begun, the thread is one the interpreter knows (it has
// a thread state; in the last steps, once the interpreter has let go of
// every thread's state, any thread) and not the finalizing one, and
// std::terminate was called by the unwinder itself, which is how a forced
// unwind ends at a frame that may not be unwound.  Every other call of
// std::terminate (any thread's uncaught exception, the finalizing thread,
// a thread Python never knew) goes to the handler that was in place
// before: the process aborts with its message, as it would without these
// modules.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

// The interpreter's "finalization has begun" word (finalizing.c): zero
// before, then the finalizing thread's state.
extern "C" const volatile uintptr_t* const core_finalizing_flag;
// Once finalization has begun: drops `p` when this thread holds the
// interpreter lock, leaks it otherwise (finalizing.c).  Out of line: it is
// the rare path, and keeping it out keeps every destructor small.
extern "C" void core_drop_ref_finalizing(PyObject* p);

namespace core {

// Finalization has begun.  One load; may be called without the lock.
inline bool Finalizing() noexcept {
    return __atomic_load_n(core_finalizing_flag, __ATOMIC_RELAXED) != 0;
}

}  // namespace core
