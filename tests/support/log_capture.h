#pragma once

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

private:
  static void sink(void* user, const char* text);
  mutable std::mutex _mutex;
  std::string _text;
};

}  // namespace tundra::test
