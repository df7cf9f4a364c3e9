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
// Forgets the request: an Application starts without one.
void clear_exit_request();

}  // namespace tundra
