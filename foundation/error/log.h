#pragma once

#include <cstddef>

#include "foundation/utility/types.h"

namespace tundra {

// Writes one log line to standard output ("error": standard error), to the debugger output and,
// while a console server exists, to every console client as a "message" object.
void log(const char* level, const char* system, const char* message);

void log_info(const char* system, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_warning(const char* system, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_error(const char* system, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Replies to console commands: level "command", empty system name.
void log_command(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_command_text(const char* text);

// Reports that repeat (an error a script's render function raises every frame). While collapsing
// is on (the running program turns it on for its life), an error or a warning the same as one
// logged less than a second before (its level, system and words) is counted instead of written;
// its count is written as one line, "<its first line> (repeated N more times)", before the next
// error or warning that is written, once a second while it goes on, and at the latest when
// collapsing is turned off (which writes every count). The rule is RepeatedReports'. Info lines
// and console replies are always written.
void set_log_repeats_collapsed(bool collapsed);
// Writes the counts begun a second ago or more: called once a frame, so that a count is written
// while nothing else is logged.
void write_due_repeat_counts();
// The key that tells a report apart from others (for log_repeats).
u64 log_report_key(const char* level, const char* system, const char* message);
// `times` more of the report of that key, counted by the caller (the Lua environment counts the
// errors repeated within one call of a script); `message`'s first line names it in the count's
// line. Without collapsing, or when the report was not logged in the last second, the count is
// written at once.
void log_repeats(u64 key, const char* level, const char* system, const char* message, u64 times);
// The counts not written yet, as the lines the log would write ("level system line (repeated N
// more times)\n" each), for a process that ends at once without the log: taken without waiting for
// the log's lock (empty while another thread holds it). Empty when none waits.
void unwritten_repeat_counts(char* out, size_t size);
// A line written whole, whatever came before, after every count: the fatal reporter's.
void log_whole(const char* level, const char* system, const char* message);

// What scripts make without bound (worlds, packages): once the live count reaches `stated`, and
// again at each doubling of it, one warning on the system naming what grows, the count and what
// gives one back. Below `stated` nothing is said.
void warn_growth(const char* system, unsigned count, unsigned stated, const char* what, const char* release);

// Installed by the console server while it exists: sends a log line to every client.
using LogConsoleSink = void (*)(const char* level, const char* system, const char* message);
void set_log_console_sink(LogConsoleSink sink);

}  // namespace tundra
