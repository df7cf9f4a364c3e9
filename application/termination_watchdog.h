#pragma once

#include <atomic>

#include "foundation/utility/types.h"
#include "platform/os/semaphore.h"
#include "platform/os/thread.h"

namespace tundra {

// Makes sure a request from outside to end the program (SIGTERM, Ctrl-C) ends it within a few
// seconds, whatever the program is doing. The program reads the request between the steps of its
// start-up, at the end of a frame and between two files it compiles, and then shuts down in
// order; a script that never returns, a step that stalls (a fatal report waiting for console
// tools) or a shutdown slowed down by a busy machine keeps it from ending. A thread of its own
// watches from the moment the program takes requests over until the process exits: once
// GRACE_SECONDS have passed since a request, it says why and ends the process where it stands. A
// shutdown that began without a request (the game quit, the window closed) gets the same time: a
// game's shutdown blocked in a call (a process it waits for) does not hold the program.
class TerminationWatchdog {
public:
  static constexpr f64 GRACE_SECONDS = 5.0;

  explicit TerminationWatchdog(f64 grace_seconds = GRACE_SECONDS);
  // Stops the watching thread.
  ~TerminationWatchdog();
  TerminationWatchdog(const TerminationWatchdog&) = delete;
  TerminationWatchdog& operator=(const TerminationWatchdog&) = delete;

  // The exit status of a process the watchdog ends: 0 (what the request asked) by default; a
  // run that does not succeed when cut short (a compile) sets another while it runs. After a
  // fatal report the status is 255 whatever was set: the program had failed.
  void set_exit_status(i32 status) { _exit_status.store(status, std::memory_order_relaxed); }

private:
  static void run(void* watchdog);

  f64 _grace_seconds;
  std::atomic<i32> _exit_status{0};
  Semaphore _stop;
  ThreadHandle _thread = nullptr;
};

}  // namespace tundra
