#include "application/command_line.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/memory/memory_globals.h"
#include "game/compile_data.h"
#include "platform/os/clock.h"

// Zero while the process starts; nothing in the program writes it. With "-hold" the process
// waits until an outside agent (a debugger, by this name) sets it.
extern "C" {
volatile unsigned char hold_release_flag = 0;
}

namespace tundra {

// The process body, run between building the allocator set and tearing it down.
int run() {
  CommandLine command_line;
  if (command_line._hold) {
    while (hold_release_flag == 0)
      sleep_milliseconds(100);
  }
  if (command_line._compile) {
    compile_data(command_line);
    if (!command_line._continue)
      return 0;
    set_error_mode(ERROR_MODE_BREAK);
  }
  // The main thread's error context lasts until the process ends. The Application that runs
  // the game on the data directory comes here.
  ErrorContext::create_thread_stack(*debug_allocator());
  return 0;
}

}  // namespace tundra

// The allocator set comes first and goes last: nothing of the engine allocates before or after.
int main(int, char**) {
  tundra::memory_globals_init();
  const int result = tundra::run();
  tundra::memory_globals_shutdown();
  return result;
}
