#include "foundation/error/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/os/debugger.h"

namespace tundra {

namespace {

constexpr int MESSAGE_SIZE = 1024;
std::atomic<LogConsoleSink> g_console_sink{nullptr};

void vlog(const char* level, const char* system, const char* format, va_list args) {
  char message[MESSAGE_SIZE];
  vsnprintf(message, sizeof message, format, args);
  log(level, system, message);
}

}  // namespace

void set_log_console_sink(LogConsoleSink sink) { g_console_sink.store(sink, std::memory_order_release); }

void log(const char* level, const char* system, const char* message) {
  FILE* stream = strcmp(level, "error") == 0 ? stderr : stdout;
  // One write per line keeps lines of different threads apart on the stream.
  flockfile(stream);
  fputs(level, stream);
  fputc(' ', stream);
  fputs(system, stream);
  fputc(' ', stream);
  fputs(message, stream);
  fputc('\n', stream);
  fflush(stream);
  funlockfile(stream);

  debugger_output(level);
  debugger_output(" [");
  debugger_output(system);
  debugger_output("] ");
  debugger_output(message);
  debugger_output("\n");

  if (LogConsoleSink sink = g_console_sink.load(std::memory_order_acquire))
    sink(level, system, message);
}

void log_info(const char* system, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog("info", system, format, args);
  va_end(args);
}

void log_warning(const char* system, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog("warning", system, format, args);
  va_end(args);
}

void log_error(const char* system, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog("error", system, format, args);
  va_end(args);
}

void log_command(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog("command", "", format, args);
  va_end(args);
}

void log_command_text(const char* text) { log("command", "", text); }

void warn_growth(const char* system, unsigned count, unsigned stated, const char* what, const char* release) {
  if (stated == 0 || count < stated || count % stated != 0 || ((count / stated) & (count / stated - 1)) != 0)
    return;
  log_warning(system, "%u %s are live (told at %u and at each doubling): what is made each frame and never given "
              "back grows without bound; %s gives one back", count, what, stated, release);
}

}  // namespace tundra
