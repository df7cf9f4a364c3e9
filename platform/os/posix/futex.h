#pragma once

// The futex calls under the lock, the event and the semaphore (an implementation detail of the
// posix substitutes). Deadlines are performance_counter() readings, which count nanoseconds here.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "foundation/utility/types.h"
#include "platform/os/clock.h"

namespace tundra::futex {

// Sleeps while *word holds expected, until woken or the timeout (none: for ever) has passed.
// It may also return early, so callers look at their state again.
inline void wait(std::atomic<u32>* word, u32 expected, const timespec* timeout = nullptr) {
  syscall(SYS_futex, reinterpret_cast<u32*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// Wakes at most count threads sleeping on word.
inline void wake(std::atomic<u32>* word, u32 count) {
  syscall(SYS_futex, reinterpret_cast<u32*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline u64 deadline_after(u64 milliseconds) { return performance_counter() + milliseconds * 1000000ull; }

// The time from now to the deadline; false once it has passed.
inline bool time_left(u64 deadline, timespec& left) {
  const u64 now = performance_counter();
  if (now >= deadline)
    return false;
  const u64 ns = deadline - now;
  left = timespec{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
  return true;
}

}  // namespace tundra::futex
