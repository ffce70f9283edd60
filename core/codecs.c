/* The codec registry's lookup cache, for a codec cache that must notice
   every change of the registry (wendrith's Big5 path).  The cache dict hangs
   off the interpreter state, whose layout only the interpreter's internal
   headers give; like finalizing.c this file alone is compiled against
   them, in C, which they are written for. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_interp.h>

/* The dict mapping normalized encoding names to the CodecInfo that
   codecs.lookup last gave for them (borrowed; NULL before the registry is
   set up).  Its keys are exact str made by the interpreter; Python code
   cannot reach it, and codecs.unregister and codecs._forget_codec remove
   entries from it. */
PyObject* core_codec_search_cache(void) {
    return PyInterpreterState_Get()->codec_search_cache;
}
