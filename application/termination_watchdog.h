#pragma once

#include <atomic>

#include "foundation/utility/types.h"
#include "platform/os/semaphore.h"
#include "platform/os/thread.h"

namespace tundra {

// Makes sure a request from outside to end the program (SIGTERM, Ctrl-C) ends it within a few
// seconds, whatever a script is doing. The frame loop reads the request at the end of a frame; a
// script that never returns (an endless loop in the game's update, or in its shutdown) keeps it
// from doing so. A thread of its own watches while the game lives: once a request came, the
// program must make progress (the frame loop comes back, the game ends) within the grace each
// time; otherwise the watchdog logs why and ends the process with status 0, as the request asked.
class TerminationWatchdog {
public:
  static constexpr f64 GRACE_SECONDS = 5.0;

  explicit TerminationWatchdog(f64 grace_seconds = GRACE_SECONDS);
  // Stops the watching thread.
  ~TerminationWatchdog();
  TerminationWatchdog(const TerminationWatchdog&) = delete;
  TerminationWatchdog& operator=(const TerminationWatchdog&) = delete;

  // The program came a step further on its way to the end: the grace starts again.
  void progress() { _progress.fetch_add(1, std::memory_order_relaxed); }

private:
  static void run(void* watchdog);

  f64 _grace_seconds;
  std::atomic<u32> _progress{0};
  Semaphore _stop;
  ThreadHandle _thread = nullptr;
};

}  // namespace tundra
