#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace tundra::test {

// How often a report came, by a log's text: the lines that name it (by its first line), those
// that write it whole, and the times its count lines add up to ("<first line> (repeated N more
// times)").
struct ReportTimes {
  uint64_t lines = 0, whole = 0, counted = 0;
  uint64_t times() const { return whole + counted; }
};
ReportTimes report_times(const std::string& log, const std::string& first_line);

// Captures the debugger output (every log line, as "level [system] message\n") while it lives.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  void clear();
  // How often the text was captured. Lines logged on several threads at once may interleave their
  // pieces (level, system, message), so count messages, not whole lines.
  size_t count(const std::string& text) const;

private:
  static void sink(void* user, const char* text);
  mutable std::mutex _mutex;
  std::string _text;
};

}  // namespace tundra::test
