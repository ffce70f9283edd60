// The terminate handler of the exit rule (thread_exit.hpp): parks a thread
// that the interpreter is ending at exit when its unwind meets a frame that
// may not be unwound, and hands every other std::terminate to the handler
// that was in place before.
//
// How the case is told apart.  No exception is current when a forced
// unwind ends in std::terminate (or an older one is, when the unwind began
// inside a catch block), so the current exception cannot tell, and the
// unwinder hands the unwind's own record to no one but the frames it
// unwinds.  But the C++ runtime's personality routine calls std::terminate
// itself only for an unwind that is not one of its own exceptions: a
// forced unwind (pthread_exit, a cancellation) or a foreign exception.  A
// C++ exception that meets such a frame gets there through
// __cxa_call_terminate, an uncaught one through __cxa_throw or
// __cxa_rethrow, and any other caller calls it directly.  So the handler
// looks at its own stack, for the frame that called std::terminate; the
// interpreter's state then tells whether this thread is one the interpreter
// is ending (finalizing.c).
#include <dlfcn.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <exception>

#include "module.hpp"
#include "thread_exit.hpp"

extern "C" int core_interpreter_ends_thread(void);
// The C++ runtime's personality routine (its entry point in the ABI).
extern "C" _Unwind_Reason_Code __gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                    _Unwind_Exception*, _Unwind_Context*);

namespace core {
namespace {

std::terminate_handler previous_handler = nullptr;

// The function a frame is running, or null.  The address looked up is the
// one before the return address, which lies inside the call: a call to a
// function that does not return may be a function's last instruction.
void* FunctionOf(_Unwind_Context* frame) {
    int before = 0;
    uintptr_t ip = _Unwind_GetIPInfo(frame, &before);
    if (!before) ip--;
    Dl_info info;
    return dladdr(reinterpret_cast<void*>(ip), &info) ? info.dli_saddr : nullptr;
}

struct CallerSearch {
    int frames = 0;
    bool past_terminate = false;
    bool by_unwinder = false;
};

_Unwind_Reason_Code StepToTerminateCaller(_Unwind_Context* frame, void* arg) {
    auto* search = static_cast<CallerSearch*>(arg);
    void* fn = FunctionOf(frame);
    if (search->past_terminate) {
        search->by_unwinder = fn == reinterpret_cast<void*>(&__gxx_personality_v0);
        return _URC_END_OF_STACK;
    }
    search->past_terminate = fn == reinterpret_cast<void*>(static_cast<void (*)()>(&std::terminate));
    // This handler, those of other module libraries it hands over to, and
    // the runtime's own frames come first.
    return ++search->frames < 32 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// std::terminate was called by the unwinder: a forced unwind (or a foreign
// exception) met a frame that may not be unwound.
bool TerminateCalledByUnwinder() {
    CallerSearch search;
    _Unwind_Backtrace(StepToTerminateCaller, &search);
    return search.by_unwinder;
}

[[noreturn]] void ParkThreadEndedAtExit() {
    if (core_interpreter_ends_thread() && TerminateCalledByUnwinder())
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
