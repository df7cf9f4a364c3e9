/*
 * Checks what the log writes to the standard streams, the console sink and a LogCapture, and how
 * repeated errors and warnings are held back as counts. Collapsing and the sink are settings of
 * the whole process, so each test that changes them restores them before it ends. Counting starts
 * when collapsing is turned on; the pending counts come out when it is turned off or ahead of a
 * fatal report, unless unwritten_repeat_counts has taken them first. The last test puts all this
 * under load from several threads and adds up every report.
 */
#include "foundation/error/log.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error/error.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

TEST(Log, CommandLinesHaveAnEmptySystem) {
  test::LogCapture capture;
  ::testing::internal::CaptureStdout();
  log_command("Unknown command %s", "abc");
  // The stream puts a space on each side of the system, so an empty one leaves two spaces; the
  // capture puts it in brackets instead.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "command  Unknown command abc\n");
  EXPECT_EQ(capture.text(), "command [] Unknown command abc\n");
}

TEST(Log, LevelChoosesTheStream) {
  struct Case {
    void (*write)();
    bool to_stderr;
  };
  // Lambdas without captures convert to the plain function pointer in Case. The made-up level
  // "debug" goes to standard output, like warnings and info.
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
    // Both streams are checked, so a line written to the two of them fails as well as one sent to
    // the wrong one.
    EXPECT_EQ(out.empty(), c.to_stderr);
    EXPECT_EQ(err.empty(), !c.to_stderr);
  }
}

TEST(Log, ConsoleSinkGetsEveryLine) {
  // Static so that the sink, a lambda without captures, can reach it. It outlives the test for
  // that reason and is cleared first, in case the test runs more than once in a process.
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

// While collapsing is on, a repeated error or warning is written once and then counted, on every
// output alike; info lines and console replies are written each time; turning it off writes the
// counts.
TEST(Log, RepeatsAreCountedWhileCollapsingIsOn) {
  test::LogCapture capture;
  static std::string peers;
  peers.clear();
  set_log_console_sink([](const char* level, const char* system, const char* message) {
    peers += std::string(level) + "|" + system + "|" + message + ";";
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  set_log_repeats_collapsed(true);
  // Of three equal rounds the first error and warning are written whole and the other two only
  // counted, which gives "repeated 2 more times".
  for (int i = 0; i < 3; ++i) {
    log_error("Lua", "boom\nstack traceback:");
    log_warning("gpu", "dropped");
    log_info("Lua", "printed");
    log_command("reply");
  }
  // Writes the pending counts, the error's before the warning's. The same error logged after this
  // is written whole again, since nothing is collapsed any more.
  set_log_repeats_collapsed(false);
  log_error("Lua", "boom\nstack traceback:");
  set_log_console_sink(nullptr);
  // A count line repeats only the first line of the message, so the traceback is not printed
  // again.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error Lua boom\nstack traceback:\n"
            "error Lua boom (repeated 2 more times)\n"
            "error Lua boom\nstack traceback:\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "warning gpu dropped\ninfo Lua printed\ncommand  reply\ninfo Lua printed\ncommand  reply\n"
            "info Lua printed\ncommand  reply\nwarning gpu dropped (repeated 2 more times)\n");
  // The capture receives both streams, so it also shows the order between errors and the other
  // levels, which the two separate texts above cannot.
  EXPECT_EQ(capture.text(),
            "error [Lua] boom\nstack traceback:\nwarning [gpu] dropped\ninfo [Lua] printed\ncommand [] reply\n"
            "info [Lua] printed\ncommand [] reply\ninfo [Lua] printed\ncommand [] reply\n"
            "error [Lua] boom (repeated 2 more times)\nwarning [gpu] dropped (repeated 2 more times)\n"
            "error [Lua] boom\nstack traceback:\n");
  EXPECT_EQ(peers,
            "error|Lua|boom\nstack traceback:;warning|gpu|dropped;info|Lua|printed;command||reply;"
            "info|Lua|printed;command||reply;info|Lua|printed;command||reply;"
            "error|Lua|boom (repeated 2 more times);warning|gpu|dropped (repeated 2 more times);"
            "error|Lua|boom\nstack traceback:;");
}

// Counts made elsewhere (the Lua environment's, within one call) join the live report's count;
// without collapsing they are written at once.
TEST(Log, CountsMadeElsewhereJoinTheReportsCount) {
  test::LogCapture capture;
  // The key is made from the whole message, traceback included, while the calls below pass just
  // the first line as the text to print with the count.
  const u64 key = log_report_key("error", "Lua", "boom\ntraceback");
  ::testing::internal::CaptureStderr();
  // Collapsing is still off, so these 4 are written at once and do not enter the total made later.
  log_repeats(key, "error", "Lua", "boom", 4);
  set_log_repeats_collapsed(true);
  log_error("Lua", "boom\ntraceback");
  // These 9 join the report just written, and the equal live error after them adds one more, so a
  // single line says 10.
  log_repeats(key, "error", "Lua", "boom", 9);
  log_error("Lua", "boom\ntraceback");
  // No live report has this key, yet its count must not be lost: it gets a line of its own, ahead
  // of the one for boom.
  log_repeats(log_report_key("error", "Lua", "other"), "error", "Lua", "other", 2);
  set_log_repeats_collapsed(false);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(capture.text(),
            "error [Lua] boom (repeated 4 more times)\nerror [Lua] boom\ntraceback\n"
            "error [Lua] other (repeated 2 more times)\nerror [Lua] boom (repeated 10 more times)\n");
}

// The counts a process that ends at once writes with its last words (the watchdog's): taken from
// the log, so that they are not written twice.
TEST(Log, UnwrittenCountsAreGivenForLastWords) {
  test::LogCapture capture;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  set_log_repeats_collapsed(true);
  for (int i = 0; i < 3; ++i)
    log_error("Lua", "boom\ntraceback");
  char words[1000];
  // Takes the two counted repeats out of the log. Turning collapsing off afterwards would
  // otherwise write them too, and the capture is checked to hold no count line.
  unwritten_repeat_counts(words, sizeof words);
  set_log_repeats_collapsed(false);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(words, "error Lua boom (repeated 2 more times)\n");
  EXPECT_EQ(capture.count("(repeated"), 0u) << capture.text();
  // Starts out non-empty, so the check proves that the call ends the buffer with a zero even when
  // there is nothing to report.
  char none[10] = "x";
  unwritten_repeat_counts(none, sizeof none);
  EXPECT_STREQ(none, "");
}

class LogFatalTest : public test::TracedTest {};

// A fatal report comes after the counts before it and is written whole however often it comes.
TEST_F(LogFatalTest, AFatalReportIsWrittenWholeAfterTheCounts) {
  test::LogCapture capture;
  ::testing::internal::CaptureStderr();
  set_log_repeats_collapsed(true);
  log_error("Lua", "boom");
  log_error("Lua", "boom");
  // Raised twice with the same text while collapsing is on: a fatal report is never folded into a
  // count, so both must appear whole.
  EXPECT_FATAL(XERROR("broken"), "broken");
  EXPECT_FATAL(XERROR("broken"), "broken");
  set_log_repeats_collapsed(false);
  ::testing::internal::GetCapturedStderr();
  const std::string text = capture.text();
  const size_t count = text.find("error [Lua] boom (repeated 1 more time)\n");
  // The first and last match differ only if there are two reports, which the comparison of first
  // with second relies on.
  const size_t first = text.find("error [Crash] Error in "), second = text.rfind("error [Crash] Error in ");
  EXPECT_EQ(text.find("error [Lua] boom\n"), 0u) << text;
  EXPECT_NE(count, std::string::npos) << text;
  EXPECT_LT(count, first) << text;
  EXPECT_LT(first, second) << text;
  EXPECT_EQ(capture.count("broken"), 2u) << text;
}

// Threads that log the same reports at once (the render thread, jobs, the main thread): every time
// a report came is written whole or counted, once.
TEST(Log, ReportsOfManyThreadsAreEachWrittenOrCountedOnce) {
  // The sink is called from several threads at once, so the shared map is changed only under this
  // mutex; the text is taken apart on local variables before the lock.
  static std::mutex mutex;
  static std::map<std::string, u64> seen;
  seen.clear();
  set_log_console_sink([](const char*, const char* system, const char* message) {
    std::string text = std::string(system) + " " + message;
    // A line written whole stands for one report, a count line for the number it gives, so the
    // sums hold however the reports were split between the two.
    u64 times = 1;
    const size_t count = text.find(" (repeated ");
    if (count != std::string::npos) {
      // 11 is the length of " (repeated ", so the number starts right there and stoull stops at
      // the space after it. Cutting the suffix off then gives the same key as the whole line has.
      times = std::stoull(text.substr(count + 11));
      text.resize(count);
    }
    const std::lock_guard lock(mutex);
    seen[text] += times;
  });
  constexpr int THREADS = 4, REPORTS = 2000;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  set_log_repeats_collapsed(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < REPORTS; ++i) {
        log_error("render", "the same every frame");
        // Each thread has its own warning text, so a repeat credited to the wrong report shows up
        // in the totals for each thread.
        log_warning("job", "thread %d", t);
        // Runs 20 times in each thread, so counts are also written while other threads are still
        // adding to them.
        if (i % 100 == 0)
          write_due_repeat_counts();
        if (i % 500 == 0)
          log_error("render", "now and then %d", i);
      }
    });
  for (std::thread& t : threads)
    t.join();
  // Comes after the joins, so that no report is still on its way, and before the sink is removed,
  // so that the last counts still reach the map.
  set_log_repeats_collapsed(false);
  set_log_console_sink(nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen["render the same every frame"], u64(THREADS * REPORTS));
  for (int t = 0; t < THREADS; ++t)
    EXPECT_EQ(seen["job thread " + std::to_string(t)], u64(REPORTS)) << t;
  // The rounds 0, 500, 1000 and 1500 log this once in each thread, so each text must add up to 4.
  for (int i = 0; i < REPORTS; i += 500)
    EXPECT_EQ(seen["render now and then " + std::to_string(i)], u64(THREADS)) << i;
  // Shows that collapsing really took place: the 8000 shared errors written whole, at 34 bytes a
  // line, would alone come to 272000 bytes.
  EXPECT_LT(err.size(), 16u * 1024u);
}

}  // namespace
}  // namespace tundra
