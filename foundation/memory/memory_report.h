#pragma once

#include <ostream>

#include "foundation/utility/types.h"

namespace tundra {

// Writes every registered allocator as a tree, each under the allocators it takes its memory
// from, with its current total in KiB from column 60. Children are listed largest first;
// childless allocators that share a name literal merge into one line ("name * count"); an
// allocator met a second time (one with several parents) is shown only as "(name)"; totals under
// 1 KiB are left out, with their subtrees. Holds the registry's lock throughout; prints nothing
// without a registry. Needs the calling thread's temp memory.
void print_memory_report(std::ostream& os);

// The "memory" console command's work: the report, logged as one "command" line.
void log_memory_report();

// The value with a space between groups of three digits ("1 234 567"), in a buffer of the
// calling thread that the next call overwrites.
const char* group_digits(u32 value);

}  // namespace tundra
