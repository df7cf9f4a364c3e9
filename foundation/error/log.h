#pragma once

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

// What scripts make without bound (worlds, packages): once the live count reaches `stated`, and
// again at each doubling of it, one warning on the system naming what grows, the count and what
// gives one back. Below `stated` nothing is said.
void warn_growth(const char* system, unsigned count, unsigned stated, const char* what, const char* release);

// Installed by the console server while it exists: sends a log line to every client.
using LogConsoleSink = void (*)(const char* level, const char* system, const char* message);
void set_log_console_sink(LogConsoleSink sink);

}  // namespace tundra
