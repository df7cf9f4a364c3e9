#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The arguments the process was started with, the program's path first, as the system keeps
// them for the process (not as main received them, so any code can read them at any time).
u32 process_argument_count();
// Argument i (below the count), as UTF-8 text that lives as long as the process.
const char* process_argument(u32 i);

}  // namespace tundra
