/*
 * Counts and narrows the processors the scheduler lets threads run on. The set captured at load is
 * the reference for confining the process's threads later, whereas a pinning narrows the calling
 * thread's current set and restores it on destruction if it changed it. Counts fall back to 1 when
 * the set cannot be read.
 */
#include "platform/os/processor.h"

#include <dirent.h>
#include <sched.h>

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "platform/os/clock.h"

namespace tundra {

namespace {

cpu_set_t thread_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    CPU_ZERO(&set);
  return set;
}

// Taken as the program loads, on its first thread.
const cpu_set_t g_start_processors = thread_processors();

}  // namespace

u32 processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? u32(n) : 1;
}

u32 start_processor_count() {
  const int n = CPU_COUNT(&g_start_processors);
  return n > 0 ? u32(n) : 1;
}

void confine_threads_to_start_processors() {
  if (CPU_COUNT(&g_start_processors) == 0)
    return;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return;
  while (const dirent* e = readdir(tasks)) {
    // The entries . and .. convert to 0, which would mean the calling thread, so they are skipped.
    const pid_t thread = pid_t(atoi(e->d_name));
    cpu_set_t set;
    if (thread <= 0 || sched_getaffinity(thread, sizeof set, &set) != 0)
      continue;
    cpu_set_t inside;
    CPU_AND(&inside, &set, &g_start_processors);
    // With start processors 0-3, a thread on 2-5 is cut to 2-3; one on 6-7 shares none and gets
    // 0-3.
    if (!CPU_EQUAL(&inside, &set))
      sched_setaffinity(thread, sizeof inside, CPU_COUNT(&inside) > 0 ? &inside : &g_start_processors);
  }
  closedir(tasks);
}

static_assert(sizeof(cpu_set_t) == sizeof(u64[16]));

ThreadPinning::ThreadPinning(u32 mask) : _pinned(false), _restore(false) {
  cpu_set_t& previous = *reinterpret_cast<cpu_set_t*>(_previous);
  if (mask == 0 || sched_getaffinity(0, sizeof previous, &previous) != 0)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Mask 0b110 on a thread allowed 0 and 1 leaves just 1; with no overlap the thread stays
  // unpinned.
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
  // Pid 0 is the calling thread, so destruction belongs on the constructing thread.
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
