// Module Kimbrask: the load sequence.
//
// Load order: __annotations__ = {}; threading; time; TTimer; time again;
// the annotations Timer1 and Timer2 (the class object itself, no value
// bound); OnTimerEvent; OnTimerEvent2.  The module has no docstring.  Each
// step completes before the next; any failure ends the load with the
// exception pending, and the import machinery discards the module object.
#include "kimbrask.hpp"

namespace kimbrask {
namespace {

// `Name: TTimer` at module level: TTimer and __annotations__ are looked up
// by name, as the statement does, when the entry is recorded.
void Annotate(PyObject* m, int name_slot) {
    PyObject** st = core::State(m);
    core::Ref cls = core::GlobalIn(m, st[kTTimer]);
    core::Ref annotations = core::GlobalIn(m, st[kAnnotations]);
    core::Require(PyObject_SetItem(annotations.get(), st[name_slot], cls.get()));
}

int Exec(PyObject* m) {
    return core::Guard(-1, [&] {
        core::InitModule(m, kNameStrings);
        PyObject** st = core::State(m);
        st[kPollSleep] = core::Require(PyFloat_FromDouble(0.0005));
        st[kMainLoopSleep] = core::Require(PyFloat_FromDouble(0.1));
        st[kThousand] = core::Require(PyFloat_FromDouble(1000.0));
        st[kThreadKwnames] = core::MakeTuple({st[kTarget], st[kDaemon]}).release();
        st[kBlockingKwnames] = core::MakeTuple({st[kBlocking]}).release();

        core::SetAttr(m, "__annotations__", core::RequireRef(PyDict_New()).get());
        core::Import(m, "threading");
        {
            // The type of threading.Lock(): the timer thread calls its
            // acquire with `blocking` by position.  _thread is loaded by now
            // (threading imports it); nothing is bound in this module.
            core::Ref thread_module = core::RequireRef(PyImport_ImportModule("_thread"));
            core::Ref lock_type = core::RequireRef(PyObject_GetAttrString(thread_module.get(), "LockType"));
            st[kLockType] = lock_type.release();
        }
        core::Import(m, "time");
        core::SetAttr(m, "TTimer", MakeTTimer(m).get());
        core::Import(m, "time");
        Annotate(m, kTimer1);
        Annotate(m, kTimer2);
        core::SetAttr(m, "OnTimerEvent", MakeOnTimerEvent(m).get());
        core::SetAttr(m, "OnTimerEvent2", MakeOnTimerEvent2(m).get());
        return 0;
    });
}

}  // namespace
}  // namespace kimbrask

CORE_EXTENSION_MODULE(Kimbrask, kimbrask::Exec, kimbrask::kSlotCount)
