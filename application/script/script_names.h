#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The process-wide table of names that scripts hand to the engine (ids, profiler scopes): texts
// that outlive the call that passed them are kept here, never as pointers into Lua strings, which
// the collector frees. Bounded: once MAX_SCRIPT_NAMES names or MAX_SCRIPT_NAME_BYTES bytes are
// kept, new names are refused. Any thread.
constexpr u32 MAX_SCRIPT_NAMES = 16384;
constexpr u32 MAX_SCRIPT_NAME_BYTES = 1u << 20;

// The kept copy of the text with that id (the first text kept for it), or null when the table is
// full or the text has a NUL in it.
const char* script_name(u64 id, const char* text, u32 length);

}  // namespace tundra
