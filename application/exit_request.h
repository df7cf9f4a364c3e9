#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// A script's request to end the program with an exit status (os.exit, in any script environment):
// the frame loop ends with the frame in which it sees the request, the program shuts down in order
// and the process then exits with the status. Any thread may request; the first status stays.

void request_exit(i32 status);
bool exit_requested();
// The status of the first request since the last clear; 0 when there was none.
i32 requested_exit_status();
// Forgets the request and the shutdown below: an Application starts without either.
void clear_exit_request();

// The frame loop has ended, whatever ended it (the window closed, Application.quit, os.exit, a
// termination request): the program is shutting down, and the termination watchdog gives the
// shutdown as long as it gives one after a termination request.
void note_shutdown_started();
bool shutdown_started();

}  // namespace tundra
