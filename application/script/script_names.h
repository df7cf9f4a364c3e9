#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The process-wide table of names that scripts hand to the engine as ids: texts that outlive the
// call that passed them are kept here, never as pointers into Lua strings, which the collector
// frees. Bounded: once MAX_SCRIPT_NAMES names or MAX_SCRIPT_NAME_BYTES bytes are kept, new names
// are refused. Any thread.
constexpr u32 MAX_SCRIPT_NAMES = 16384;
constexpr u32 MAX_SCRIPT_NAME_BYTES = 1u << 20;

// The kept copy of the text with that id (the first text kept for it), or null when the table is
// full or the text has a NUL in it.
const char* script_name(u64 id, const char* text, u32 length);

// Profiler scope names of scripts have a table of their own, so that no number of ids looked up
// elsewhere keeps a scope from opening, and never refuse one: once MAX_SCRIPT_SCOPE_NAMES names
// or MAX_SCRIPT_SCOPE_NAME_BYTES bytes are kept, a new name gives OTHER_SCRIPT_SCOPE. Any thread.
constexpr u32 MAX_SCRIPT_SCOPE_NAMES = 4096;
constexpr u32 MAX_SCRIPT_SCOPE_NAME_BYTES = 1u << 18;
constexpr const char* OTHER_SCRIPT_SCOPE = "(other script scopes)";

// The kept copy of the text with that id, or OTHER_SCRIPT_SCOPE; the text has no NUL in it.
const char* script_scope_name(u64 id, const char* text, u32 length);

}  // namespace tundra
