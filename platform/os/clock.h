#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// A monotonic high-resolution counter and its ticks per second.
u64 performance_counter();
u64 performance_frequency();

// Seconds between two counter readings.
inline f64 counter_seconds(u64 from, u64 to) {
  return f64(to - from) / f64(performance_frequency());
}

// Nanoseconds of processor time the calling thread has used: unlike the counter, it does not run
// on while the thread waits for a processor on a busy machine.
u64 thread_cpu_nanoseconds();

void sleep_milliseconds(u32 ms);

}  // namespace tundra
