#include "platform/os/processor.h"

#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "platform/os/clock.h"

namespace tundra {

u32 processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? u32(n) : 1;
}

u32 current_processor_number() {
  const int cpu = sched_getcpu();
  return cpu < 0 ? 0 : u32(cpu);
}

u64 timestamp_counter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return performance_counter();
#endif
}

}  // namespace tundra
