#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The arguments the process was started with, the program's path first, as the system keeps
// them for the process (not as main received them, so any code can read them at any time).
u32 process_argument_count();
// Argument i (below the count), as UTF-8 text that lives as long as the process.
const char* process_argument(u32 i);

// Writes to a pipe or socket that no process reads any more fail with EPIPE (the call's error)
// rather than ending the process by SIGPIPE. The program does so first thing; the processes it
// starts get SIGPIPE at its default again.
void ignore_broken_pipes();

// The processes the program starts for a shell command run in a process group of their own, so
// that stopping the command stops what the shell started too (a pipeline, a command after a ";").
// Each group is known until none of its processes is left (a command the shell left running in
// the background included), and stop_child_processes ends the groups still running: the program's
// commands do not outlive it.

// Runs the command through the system's shell ("/bin/sh -c") and waits for it, as the C library's
// system() does, but without system()'s handling of signals: the C library's ignores SIGINT in the
// caller while the command runs, so a Ctrl-C meant for the program would be lost. Here a request
// to end the program (termination_requested) that comes meanwhile stops the wait: the command's
// process group is sent SIGTERM (and SIGKILL a second later if the shell is still there). The wait
// status as system() gives it (the shell's exit code times 256, or the signal that ended it), or
// -1 when no process could be made. A null command asks whether a shell is there: 1 or 0.
int run_shell_command(const char* command);

// Starts the command through the shell with a pipe to it: the program's end of the pipe (the
// command's standard output when `command_writes`, else its standard input) in `fd`, closed on
// exec. The shell's process id, or -1 (errno set) when no process or pipe could be made.
int start_shell_pipe(const char* command, bool command_writes, int* fd);
// Waits for a shell started by start_shell_pipe as run_shell_command waits for its own (a request
// to end the program stops its group); its wait status.
int wait_shell_pipe(int pid);
// Stops the command of a shell started by start_shell_pipe (its process group: SIGKILL) and waits
// for the shell.
void stop_shell_pipe(int pid);

// Ends the process groups of the commands still running (SIGKILL; `patient`: SIGTERM first, and
// SIGKILL to those whose shell is still there after a second). Takes no lock: the program calls it
// on every way out, the watchdog's included.
void stop_child_processes(bool patient);

}  // namespace tundra
