#include "application/termination_watchdog.h"

#include <cstdio>
#include <cstring>

#include "application/exit_request.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/error/repeated_reports.h"
#include "platform/os/clock.h"
#include "platform/os/debugger.h"
#include "platform/os/termination.h"

namespace tundra {

namespace {
// How often the thread looks at the request.
constexpr u32 LOOK_MILLISECONDS = 50;
// The status of a process that had reported a fatal error.
constexpr i32 FAILED_STATUS = 255;
}  // namespace

TerminationWatchdog::TerminationWatchdog(f64 grace_seconds) : _grace_seconds(grace_seconds), _stop(0, 1) {
  u32 id = 0;
  _thread = create_suspended_thread(&TerminationWatchdog::run, this, &id);
  if (!_thread) {
    fprintf(stderr, "warning Application No thread for the termination watchdog: a script that never returns "
                    "keeps the program from ending when asked\n");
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
  while (!w._stop.wait(LOOK_MILLISECONDS)) {
    // A shutdown that began without a request (a script quit, the window closed) gets the same time.
    const bool requested = termination_requested();
    if (!requested && !shutdown_started())
      continue;
    const u64 now = performance_counter();
    if (since == 0)
      since = now;
    if (counter_seconds(since, now) < w._grace_seconds)
      continue;
    // Straight to standard error, without the streams' locks: the log and the console may be going
    // away on the main thread, or a thread may hold a stream while the reader of its pipe is slow.
    // The counts of repeated reports the log has not written yet come first.
    char text[RepeatedReports::SLOTS * (RepeatedReports::LINE_SIZE + 120) + 400];
    unwritten_repeat_counts(text, sizeof text - 400);
    const size_t counts = strlen(text);
    snprintf(text + counts, sizeof text - counts,
             "warning Application The program %s %g s ago and has not ended (a script that never returns or a call "
             "of it that blocks, a step that stalls, or a machine too busy): it ends now without the rest of its "
             "shutdown\n",
             requested ? "was asked to end" : "began its shutdown", w._grace_seconds);
    // A script's os.exit chose the status of a shutdown it began.
    const i32 status = fatal_error_reported()          ? FAILED_STATUS
                       : !requested && exit_requested() ? requested_exit_status()
                                                        : w._exit_status.load(std::memory_order_relaxed);
    exit_process_without_locks(status, text);
  }
}

}  // namespace tundra
