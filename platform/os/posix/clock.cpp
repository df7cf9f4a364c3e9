/*
 * Reads POSIX clocks as single nanosecond counts and sleeps in whole milliseconds.
 */
#include "platform/os/clock.h"

#include <time.h>

#include <cerrno>

namespace tundra {

u64 performance_counter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return u64(ts.tv_sec) * 1000000000ull + u64(ts.tv_nsec);
}

u64 performance_frequency() { return 1000000000ull; }

u64 thread_cpu_nanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return u64(ts.tv_sec) * 1000000000ull + u64(ts.tv_nsec);
}

void sleep_milliseconds(u32 ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // A signal leaves the unslept time in ts, so the retry waits only for that.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace tundra
