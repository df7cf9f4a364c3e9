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

static_assert(sizeof(cpu_set_t) == sizeof(u64[16]));

ThreadPinning::ThreadPinning(u32 mask) : _pinned(false), _restore(false) {
  cpu_set_t& previous = *reinterpret_cast<cpu_set_t*>(_previous);
  if (mask == 0 || sched_getaffinity(0, sizeof previous, &previous) != 0)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (u32 i = 0; i < 32; ++i)
    if ((mask >> i) & 1 && CPU_ISSET(i, &previous))
      CPU_SET(i, &set);
  if (CPU_COUNT(&set) == 0)
    return;
  if (CPU_EQUAL(&set, &previous)) {
    _pinned = true;
    return;
  }
  _pinned = _restore = sched_setaffinity(0, sizeof set, &set) == 0;
}

ThreadPinning::~ThreadPinning() {
  if (_restore)
    sched_setaffinity(0, sizeof(cpu_set_t), reinterpret_cast<const cpu_set_t*>(_previous));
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
