#include "tests/support/log_capture.h"

#include "platform/os/debugger.h"

namespace tundra::test {

LogCapture::LogCapture() { set_debugger_output_sink(&LogCapture::sink, this); }

LogCapture::~LogCapture() { set_debugger_output_sink(nullptr, nullptr); }

void LogCapture::sink(void* user, const char* text) {
  LogCapture* self = static_cast<LogCapture*>(user);
  std::lock_guard<std::mutex> lock(self->_mutex);
  self->_text += text;
}

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _text;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(_mutex);
  _text.clear();
}

}  // namespace tundra::test
