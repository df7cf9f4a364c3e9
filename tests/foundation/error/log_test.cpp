#include "foundation/error/log.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace tundra {
namespace {

TEST(Log, CommandLinesHaveAnEmptySystem) {
  test::LogCapture capture;
  ::testing::internal::CaptureStdout();
  log_command("Unknown command %s", "abc");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "command  Unknown command abc\n");
  EXPECT_EQ(capture.text(), "command [] Unknown command abc\n");
}

TEST(Log, LevelChoosesTheStream) {
  struct Case {
    void (*write)();
    bool to_stderr;
  };
  const Case cases[] = {
      {[] { log_error("Crash", "%s %s", "a", "b"); }, true},
      {[] { log_warning("x", "w"); }, false},
      {[] { log_info("x", "i"); }, false},
      {[] { log("debug", "x", "d"); }, false},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    c.write();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.empty(), c.to_stderr);
    EXPECT_EQ(err.empty(), !c.to_stderr);
  }
}

TEST(Log, ConsoleSinkGetsEveryLine) {
  static std::string seen;
  seen.clear();
  set_log_console_sink([](const char* level, const char* system, const char* message) {
    seen += std::string(level) + "|" + system + "|" + message + ";";
  });
  ::testing::internal::CaptureStdout();
  log_info("Foo", "n=%d", 3);
  ::testing::internal::GetCapturedStdout();
  set_log_console_sink(nullptr);
  EXPECT_EQ(seen, "info|Foo|n=3;");
}

}  // namespace
}  // namespace tundra
