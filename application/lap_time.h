#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The frame timer. The counter is read pinned to the processors of a process-wide mask (bit i:
// processor i; 1 until set, 0 for no pinning), of which only those the thread may already run on
// count: with none of them left the counter is read wherever the thread runs.
void set_lap_time_affinity_mask(u32 mask);
u32 lap_time_affinity_mask();

// Seconds since the counter value in last; stores the new value in last.
f64 lap_time(u64& last);

}  // namespace tundra
