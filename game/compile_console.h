#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The status of a compile that did not finish (asked to end), as of one that failed: build scripts
// must not take it for a success.
constexpr i32 COMPILE_CUT_SHORT_STATUS = 255;

// The console of a compile run: network start-up, a console server on the run's own port (on the
// loopback address) and a wait of up to wait_seconds for a tool to connect; the compiler pumps it
// between files so that a connected tool sees the log, and it is torn down before the runtime
// sets up its own. Where another socket holds the port, the run goes on without a console (and
// without the wait) after a warning naming the port.
void compile_console_start(u32 port, f32 wait_seconds);
// Also where a request to end the program (SIGTERM, SIGINT) ends the run: with a line saying so,
// what the run wrote aside removed (the error exit hook), and COMPILE_CUT_SHORT_STATUS.
void compile_console_update();
void compile_console_stop();
// The line that says a compile was asked to end (before it began, or between two files).
void say_compile_asked_to_end();

}  // namespace tundra
