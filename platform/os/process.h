#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The arguments the process was started with, the program's path first, as the system keeps
// them for the process (not as main received them, so any code can read them at any time).
u32 process_argument_count();
// Argument i (below the count), as UTF-8 text that lives as long as the process.
const char* process_argument(u32 i);

// Runs the command through the system's shell ("/bin/sh -c") and waits for it, as the C library's
// system() does, but without system()'s handling of signals: the C library's ignores SIGINT in the
// caller while the command runs, so a Ctrl-C meant for the program would be lost. Here a request
// to end the program (termination_requested) that comes meanwhile stops the wait: the command is
// sent SIGTERM (and SIGKILL a second later if it is still there). The wait status as system()
// gives it (the shell's exit code times 256, or the signal that ended it), or -1 when no process
// could be made. A null command asks whether a shell is there: 1 or 0.
int run_shell_command(const char* command);

}  // namespace tundra
