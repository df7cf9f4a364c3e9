#include "application/termination_watchdog.h"

#include "foundation/error/log.h"
#include "platform/os/clock.h"
#include "platform/os/debugger.h"
#include "platform/os/termination.h"

namespace tundra {

namespace {
// How often the thread looks at the request and the progress.
constexpr u32 LOOK_MILLISECONDS = 50;
}  // namespace

TerminationWatchdog::TerminationWatchdog(f64 grace_seconds) : _grace_seconds(grace_seconds), _stop(0, 1) {
  u32 id = 0;
  _thread = create_suspended_thread(&TerminationWatchdog::run, this, &id);
  if (!_thread) {
    log_warning("Application", "No thread for the termination watchdog: a script that never returns keeps the "
                               "program from ending when asked");
    return;
  }
  set_thread_name(id, "watchdog");
  resume_thread(_thread);
}

TerminationWatchdog::~TerminationWatchdog() {
  if (!_thread)
    return;
  _stop.release();
  wait_for_thread(_thread);
  close_thread_handle(_thread);
}

void TerminationWatchdog::run(void* data) {
  TerminationWatchdog& w = *static_cast<TerminationWatchdog*>(data);
  u64 since = 0;
  u32 seen = 0;
  while (!w._stop.wait(LOOK_MILLISECONDS)) {
    if (!termination_requested())
      continue;
    const u64 now = performance_counter();
    const u32 progress = w._progress.load(std::memory_order_relaxed);
    if (since == 0 || progress != seen) {
      since = now;
      seen = progress;
      continue;
    }
    if (counter_seconds(since, now) < w._grace_seconds)
      continue;
    log_warning("Application", "The program was asked to end, but its frame loop has not come back for %g s (a "
                "script that never returns, or frames that slow): the program ends now without shutting down",
                w._grace_seconds);
    exit_process_immediately(0);
  }
}

}  // namespace tundra
