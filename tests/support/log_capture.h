#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace tundra::test {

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
