#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// What the fatal-error reporter does once it has reported.
enum ErrorMode : i32 {
  ERROR_MODE_BREAK = 0,  // break into the debugger, then return to the caller (the runtime)
  ERROR_MODE_THROW = 1,  // throw std::runtime_error carrying the message (tests)
  ERROR_MODE_EXIT = 2,   // end the process with exit code -1 (the data compiler)
};

// The one fatal-error path of the engine. Formats the message (at most 1,024 bytes), prints the
// calling thread's error context, the location and the message, logs them under "Crash", lets a
// connected console tool receive the report, then acts by the error mode. Returns only in
// ERROR_MODE_BREAK (and for an unknown mode). A fatal error raised while the same thread is
// reporting one (inside the log's console message, a console pump or a receiver it calls) is
// written to standard error only and then acted on by the error mode, so a report never recurses.
void report_error(i32 line, const char* file, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void set_error_mode(i32 mode);
i32 error_mode();

// Whether a report leads with its author's words: the lines of the message that are not the rule
// an assertion broke ("Assertion failed: ..."), then the error context, then the place in the
// program with the rule. The data compiler's and the program's reports are read by the authors of
// the sources and settings, who need the file, the object and the key first; by default (tests of
// the engine's parts) the place in the program leads (the header line, then the message after a
// space).
void set_error_report_words_first(bool words_first);
// With the author's words first: whether the error context (the file being read, the resource
// being loaded) comes before the words. The running program's reports of damaged data name the
// file in the context, which must lead; the compiler's words name their source themselves.
void set_error_report_context_first(bool context_first);

// Whether the process reported a fatal error (not counting errors captured by CapturedErrors).
bool fatal_error_reported();
// How many fatal errors the process reported, on every thread, a report raised while another is
// under way included (not counting errors captured by CapturedErrors).
u64 fatal_error_count();

// How long the reporter keeps the console server running after a report, so a connected tool
// receives it. 5 seconds; tests shorten it.
void set_error_console_pause_seconds(f64 seconds);

// Installed by the console server while it exists: one update of the server. The reporter calls
// it while it pauses after a report, and ends the pause early when it returns false (the server
// cannot be pumped from where the error was raised).
using ErrorConsolePump = bool (*)();
void set_error_console_pump(ErrorConsolePump pump);

// Called in ERROR_MODE_EXIT just before the process ends, with its user data: what a run must not
// leave behind when it fails (files written aside) goes there. One at a time; null: none.
using ErrorExitHook = void (*)(void* user);
void set_error_exit_hook(ErrorExitHook hook, void* user);
// Ends a run that is asked to stop as ERROR_MODE_EXIT ends a failed one, without a report: the exit
// hook runs (once), then the process ends with the status.
[[noreturn]] void exit_after_exit_hook(i32 status);

}  // namespace tundra

// Assertions stay compiled in every build: the engine has no error codes.
#define XASSERT(expr)                                                             \
  do {                                                                            \
    if (!(expr)) [[unlikely]]                                                     \
      ::tundra::report_error(__LINE__, __FILE__, "Assertion failed: %s\n", #expr); \
  } while (0)

// An assertion with a message of its own; the message may take printf arguments.
#define XASSERT_MSG(expr, format, ...)                                                          \
  do {                                                                                          \
    if (!(expr)) [[unlikely]]                                                                   \
      ::tundra::report_error(__LINE__, __FILE__, "Assertion failed: %s\n" format, #expr,        \
                             ##__VA_ARGS__);                                                    \
  } while (0)

// A fatal error with a message of its own.
#define XERROR(format, ...) ::tundra::report_error(__LINE__, __FILE__, format, ##__VA_ARGS__)
