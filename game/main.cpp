#include <cstdio>
#include <cstdlib>

#include "application/application.h"
#include "application/command_line.h"
#include "application/exit_request.h"
#include "application/termination_watchdog.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "game/compile_console.h"
#include "game/compile_data.h"
#include "game/my_game.h"
#include "platform/os/clock.h"
#include "platform/os/debugger.h"
#include "platform/os/process.h"
#include "platform/os/termination.h"
#include "platform/os/thread.h"

// Zero while the process starts; nothing in the program writes it. With "-hold" the process
// waits until an outside agent sets it: a debugger by this name ("set var hold_release_flag = 1"),
// or anything that writes the process's memory at the address the process logs.
extern "C" {
volatile unsigned char hold_release_flag = 0;
}

namespace tundra {

namespace {

void wait_for_hold_release() {
  log_info("Application", "Holding until hold_release_flag (at %p) is set",
           static_cast<void*>(const_cast<unsigned char*>(&hold_release_flag)));
  while (hold_release_flag == 0 && !termination_requested())
    sleep_milliseconds(100);
}

// Every fatal report pauses a few seconds so that console tools receive it. A test that makes
// many reports on purpose sets TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS (a number of seconds, 0 or
// more) to shorten the pause; anything else in it is ignored.
void read_error_console_pause() {
  const char* text = getenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS");
  if (!text || !*text)
    return;
  char* end = nullptr;
  const f64 seconds = strtod(text, &end);
  if (*end == 0 && seconds >= 0.0 && seconds <= 3600.0)
    set_error_console_pause_seconds(seconds);
}

// Exit handlers run after main: the system libraries' own (the GL driver joins its threads there)
// have been seen to wait for ever once. Everything of the engine is gone by then, so an exit that
// takes longer than this is ended where it stands, with the status the program chose.
constexpr u32 EXIT_GRACE_MILLISECONDS = 20000;
int g_exit_status = 0;

void end_a_stuck_exit(void*) {
  sleep_milliseconds(EXIT_GRACE_MILLISECONDS);
  char text[120];
  snprintf(text, sizeof text, "The program's exit handlers did not finish within %u s; the program ends now\n",
           EXIT_GRACE_MILLISECONDS / 1000);
  exit_process_without_locks(g_exit_status, text);
}

void guard_exit(int status) {
  g_exit_status = status;
  u32 id = 0;
  if (ThreadHandle thread = create_suspended_thread(end_a_stuck_exit, nullptr, &id)) {
    resume_thread(thread);
    close_thread_handle(thread);
  }
}

}  // namespace

// The process body, run between building the allocator set and tearing it down; the process's exit
// status.
int run(TerminationWatchdog& watchdog) {
  read_error_console_pause();
  CommandLine command_line;
  // A compile cut short has not compiled: build scripts must not take it for a success.
  if (command_line._compile)
    watchdog.set_exit_status(COMPILE_CUT_SHORT_STATUS);
  if (command_line._hold)
    wait_for_hold_release();
  if (termination_requested()) {
    if (!command_line._compile)
      return 0;
    say_compile_asked_to_end();
    return COMPILE_CUT_SHORT_STATUS;
  }
  if (command_line._compile) {
    compile_data(command_line);
    watchdog.set_exit_status(0);
    if (!command_line._continue)
      return 0;
    set_error_mode(ERROR_MODE_BREAK);
  }
  // A refusal of the data the game starts with (its settings, boot package or render
  // configuration) is read by the game's author: the report leads with the file (the file being
  // read, or in the words) and what is wrong in it, and the place in the program follows.
  set_error_report_words_first(true);
  set_error_report_context_first(true);
  // The main thread's error context lasts until the process ends.
  ErrorContext::create_thread_stack(*debug_allocator());
  Application* application = application_static_allocator()->make_new<Application>(&command_line, create_game);
  application->run();
  application_static_allocator()->make_delete(application);
  // A script's os.exit gives the status once the program has shut down in order.
  return requested_exit_status();
}

}  // namespace tundra

namespace {

// The program's first code: it runs as soon as the libraries are loaded, before their
// constructors and the program's own (which take tens of milliseconds in a sanitized build), so
// that a request to end the process that early is taken over too and ends it in order, with its
// status, rather than killing it where it stands. Only the system's loading of the libraries
// comes before.
void take_termination_requests_first(int, char**, char**) {
  tundra::catch_termination_requests();
  tundra::ignore_broken_pipes();
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const g_first_code)(int, char**, char**) =
    take_termination_requests_first;

}  // namespace

// A request to end the process is taken over before anything else (above, and here again for a
// program built without it), so that from its first instructions on it ends the program in order
// rather than killing it where it stands; the
// watchdog makes sure that it ends within seconds all the same, from then until the process has
// exited (it is never destroyed: it watches the exit handlers too). The allocator set comes next
// and goes last: nothing of the engine allocates before or after.
int main(int, char**) {
  tundra::catch_termination_requests();
  tundra::ignore_broken_pipes();
  static tundra::TerminationWatchdog* const watchdog = new tundra::TerminationWatchdog();
  tundra::memory_globals_init();
  const int result = tundra::run(*watchdog);
  // A command a script left running (an io.popen not closed, one started in the background) ends
  // with the program.
  tundra::stop_child_processes(true);
  tundra::memory_globals_shutdown();
  tundra::guard_exit(result);
  return result;
}
