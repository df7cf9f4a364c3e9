/*
 * Sends log lines to the standard streams, the debugger output and an installed console sink,
 * folding repeated errors and warnings into counts. The formatting functions build their text in
 * vlog and pass it to log, which asks the shared RepeatedReports, under the mutex, whether to
 * write or count it. The functions that write counts keep one order: they collect the counts and
 * write the streams under the lock, then release it and write the peers.
 */
#include "foundation/error/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/error/repeated_reports.h"
#include "platform/os/clock.h"
#include "platform/os/debugger.h"

namespace tundra {

namespace {

constexpr int MESSAGE_SIZE = 1024;
std::atomic<LogConsoleSink> g_console_sink{nullptr};

void vlog(const char* level, const char* system, const char* format, va_list args) {
  // Formatted text past 1023 bytes is cut here; a message given straight to log has no such limit.
  char message[MESSAGE_SIZE];
  vsnprintf(message, sizeof message, format, args);
  log(level, system, message);
}

void write_stream(const char* level, const char* system, const char* message) {
  FILE* stream = strcmp(level, "error") == 0 ? stderr : stdout;
  // One write per line keeps lines of different threads apart on the stream.
  flockfile(stream);
  fputs(level, stream);
  fputc(' ', stream);
  fputs(system, stream);
  fputc(' ', stream);
  fputs(message, stream);
  fputc('\n', stream);
  // Flushed before the stream is unlocked, so the line has left the process's buffer even if the
  // process ends right after.
  fflush(stream);
  funlockfile(stream);
}

// The debugger output and the console peers.
void write_peers(const char* level, const char* system, const char* message) {
  debugger_output(level);
  debugger_output(" [");
  debugger_output(system);
  debugger_output("] ");
  debugger_output(message);
  debugger_output("\n");

  // Loaded once, so the null check and the call use the same pointer. The acquire pairs with the
  // release in set_log_console_sink: what the installer wrote before the store is visible to the
  // sink here.
  if (LogConsoleSink sink = g_console_sink.load(std::memory_order_acquire))
    sink(level, system, message);
}

// The collapse of repeated reports: its rule's state and a lock around it. The lock is held while
// the standard streams are written too, so that a count is never written there before the line
// it counts; the debugger output and the console peers (whose sending may log) come after it.
std::atomic<bool> g_collapsing{false};
std::mutex g_repeats_mutex;
RepeatedReports g_repeats;

f64 now_seconds() { return counter_seconds(0, performance_counter()); }

bool collapsible(const char* level) { return strcmp(level, "error") == 0 || strcmp(level, "warning") == 0; }

// The counts' lines, written to the streams under the lock (held by the caller), then to the peers
// after it.
struct CountLines {
  RepeatedReports::Counts counts;

  void write(void (*to)(const char*, const char*, const char*)) const {
    // Room for the longest count: 199 bytes of line, 43 of added words with a 20-digit number, and
    // the terminator make 243 of 248.
    char text[RepeatedReports::LINE_SIZE + 48];
    for (u32 i = 0; i < counts.size; ++i) {
      RepeatedReports::count_text(counts.counts[i], text, sizeof text);
      to(counts.counts[i].level, counts.counts[i].system, text);
    }
  }
  void write_streams() const { write(write_stream); }
  // A member named write_peers would hide the free function that is passed here.
  void write_peers_of() const { write(write_peers); }
};

}  // namespace

void set_log_console_sink(LogConsoleSink sink) { g_console_sink.store(sink, std::memory_order_release); }

void log(const char* level, const char* system, const char* message) {
  if (g_collapsing.load(std::memory_order_relaxed) && collapsible(level)) {
    const u64 key = RepeatedReports::key(level, system, message);
    CountLines lines;
    bool whole = true;
    {
      const std::lock_guard lock(g_repeats_mutex);
      // Looked at again under the lock, because collapsing may have been turned off since the
      // first check. The report is then written whole, rather than counted where
      // write_due_repeat_counts no longer looks.
      if (g_collapsing.load(std::memory_order_relaxed))
        whole = g_repeats.take(key, level, system, message, now_seconds(), lines.counts);
      lines.write_streams();
      if (whole)
        write_stream(level, system, message);
    }
    lines.write_peers_of();
    if (whole)
      write_peers(level, system, message);
    return;
  }
  write_stream(level, system, message);
  write_peers(level, system, message);
}

void log_whole(const char* level, const char* system, const char* message) {
  CountLines lines;
  {
    const std::lock_guard lock(g_repeats_mutex);
    // Flushing every count leaves the reports live, so a repeat within the window starts a new
    // count. The line itself bypasses take and is never counted.
    g_repeats.flush(now_seconds(), true, lines.counts);
    lines.write_streams();
    write_stream(level, system, message);
  }
  lines.write_peers_of();
  write_peers(level, system, message);
}

void set_log_repeats_collapsed(bool collapsed) {
  CountLines lines;
  {
    const std::lock_guard lock(g_repeats_mutex);
    g_repeats.flush(now_seconds(), true, lines.counts);
    // Must follow the flush, since clearing drops any count still held. The flag changes under the
    // same lock, so no report is counted between the two.
    g_repeats.clear();
    g_collapsing.store(collapsed, std::memory_order_relaxed);
    lines.write_streams();
  }
  lines.write_peers_of();
}

void write_due_repeat_counts() {
  // Checked without the lock, so a frame with collapsing off costs one atomic load.
  if (!g_collapsing.load(std::memory_order_relaxed))
    return;
  CountLines lines;
  {
    const std::lock_guard lock(g_repeats_mutex);
    g_repeats.flush(now_seconds(), false, lines.counts);
    lines.write_streams();
  }
  lines.write_peers_of();
}

void unwritten_repeat_counts(char* out, size_t size) {
  if (size == 0)
    return;
  out[0] = 0;
  std::unique_lock lock(g_repeats_mutex, std::try_to_lock);
  if (!lock.owns_lock())
    return;
  CountLines lines;
  // The flush also takes the counts out of the slots, so a later call does not report them again.
  g_repeats.flush(now_seconds(), true, lines.counts);
  size_t used = 0;
  char text[RepeatedReports::LINE_SIZE + 48];
  for (u32 i = 0; i < lines.counts.size && used < size; ++i) {
    RepeatedReports::count_text(lines.counts.counts[i], text, sizeof text);
    const int n = snprintf(out + used, size - used, "%s %s %s\n", lines.counts.counts[i].level,
                           lines.counts.counts[i].system, text);
    // snprintf returns the full length even when it cuts the text, so used can pass size; the loop
    // condition then stops before size - used could wrap.
    used += n > 0 ? size_t(n) : 0;
  }
}

u64 log_report_key(const char* level, const char* system, const char* message) {
  return RepeatedReports::key(level, system, message);
}

void log_repeats(u64 key, const char* level, const char* system, const char* message, u64 times) {
  CountLines lines;
  {
    const std::lock_guard lock(g_repeats_mutex);
    // Without collapsing no report is live: the count is written at once.
    g_repeats.add(key, level, system, message, times, now_seconds(), lines.counts);
    lines.write_streams();
  }
  lines.write_peers_of();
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
  // With the empty system name, the stream line has two spaces after the level.
  vlog("command", "", format, args);
  va_end(args);
}

// The text is not a format string, so percent signs in it print as they are.
void log_command_text(const char* text) { log("command", "", text); }

void warn_growth(const char* system, unsigned count, unsigned stated, const char* what, const char* release) {
  // Passes only when count is stated times a power of two: with stated 100, it warns at 100, 200
  // and 400 but not at 300, as 3 & 2 is not zero. Testing stated for zero first keeps the division
  // valid.
  if (stated == 0 || count < stated || count % stated != 0 || ((count / stated) & (count / stated - 1)) != 0)
    return;
  log_warning(system, "%u %s are live (told at %u and at each doubling): what is made each frame and never given "
              "back grows without bound; %s gives one back", count, what, stated, release);
}

}  // namespace tundra
