/*
 * Collects debugger output in one string by registering a static sink with the object as its user
 * pointer, and counts texts and repeated reports in such logs. One mutex guards the string, as
 * lines may arrive from several threads.
 */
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

size_t LogCapture::count(const std::string& text) const {
  const std::string all = this->text();
  size_t n = 0;
  // Steps past each match, so matches never overlap: "aa" is found twice in "aaaa".
  for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size())
    ++n;
  return n;
}

ReportTimes report_times(const std::string& log, const std::string& first_line) {
  static const std::string REPEATED = " (repeated ";
  ReportTimes t;
  for (size_t at = log.find(first_line); at != std::string::npos; at = log.find(first_line, at + 1)) {
    ++t.lines;
    const size_t end = at + first_line.size();
    if (log.compare(end, REPEATED.size(), REPEATED) == 0)
      t.counted += std::stoull(log.substr(end + REPEATED.size()));
    else
      ++t.whole;
  }
  return t;
}

}  // namespace tundra::test
