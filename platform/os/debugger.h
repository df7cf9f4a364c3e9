#pragma once

namespace tundra {

// True when a debugger (a tracer) is attached to the process.
bool debugger_attached();

// Traps into the attached debugger. Without one the process ends with a non-zero status, the way
// an unhandled breakpoint ends a process that nobody debugs; the caller never goes on.
void debug_break();

// The debugger's output channel. Silent unless a sink is installed (tests capture it).
using DebuggerOutputSink = void (*)(void* user, const char* text);
void debugger_output(const char* text);
void set_debugger_output_sink(DebuggerOutputSink sink, void* user);

// Ends the process at once with the given status, after flushing standard output and error. No
// static destructor or exit handler runs and other threads are not waited for. Both ways out end
// the commands the program started that still run (stop_child_processes).
[[noreturn]] void exit_process_immediately(int status);
// Writes the text to standard error and ends the process with the status, taking no lock on the
// way and waiting for the write at most 0.2 s: for a thread that must end the process whatever
// the others hold (a thread writing to standard output keeps its stream's lock, which flushing
// would wait for; a pipe nobody reads takes nothing). What the streams hold unwritten is lost.
[[noreturn]] void exit_process_without_locks(int status, const char* text);

}  // namespace tundra
