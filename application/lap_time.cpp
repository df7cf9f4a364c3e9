/*
 * Measures the time between calls from a performance counter, with the reading thread pinned by a
 * mask kept in an atomic.
 */
#include "application/lap_time.h"

#include <atomic>

#include "platform/os/clock.h"
#include "platform/os/processor.h"

namespace tundra {

namespace {

std::atomic<u32> g_affinity_mask{1};

}  // namespace

void set_lap_time_affinity_mask(u32 mask) { g_affinity_mask.store(mask, std::memory_order_relaxed); }

u32 lap_time_affinity_mask() { return g_affinity_mask.load(std::memory_order_relaxed); }

f64 lap_time(u64& last) {
  u64 counter, frequency;
  {
    ThreadPinning pinning(lap_time_affinity_mask());
    frequency = performance_frequency();
    counter = performance_counter();
  }
  // At 10,000,000 ticks per second, 160,000 ticks give 0.016 seconds.
  const f64 seconds = f64(counter - last) / f64(frequency);
  last = counter;
  return seconds;
}

}  // namespace tundra
