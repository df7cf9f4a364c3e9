#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The processors this process may run on (its affinity set), at least 1.
u32 processor_count();

// The processor the calling thread runs on at this moment.
u32 current_processor_number();

// The processor's time-stamp counter (the monotonic clock where there is none).
u64 timestamp_counter();

}  // namespace tundra
