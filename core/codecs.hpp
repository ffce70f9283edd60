// The codec registry's lookup cache (see codecs.c).
#pragma once

#include "ref.hpp"

extern "C" PyObject* core_codec_search_cache(void);
