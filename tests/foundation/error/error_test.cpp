#include "foundation/error/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <fstream>
#include <functional>
#include <thread>
#include <type_traits>

#include "foundation/error/captured_errors.h"
#include "foundation/error/error_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class ErrorTest : public test::TracedTest {};

TEST_F(ErrorTest, AssertionThrowsItsMessageAndLogsTheFileWithoutExtension) {
  test::LogCapture capture;
  int value = 3;
  EXPECT_FATAL(XASSERT(value == 4), "Assertion failed: value == 4\n");
  const std::string log = capture.text();
  EXPECT_NE(log.find("error [Crash] Error in tests/foundation/error/error_test:"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Assertion failed: value == 4"), std::string::npos);
}

// The report reaches standard error once, through the log, with the failing file and line.
TEST_F(ErrorTest, ReportIsPrintedOnce) {
  test::TempDirectory dir;
  const std::string path = dir / "stderr.txt";
  fflush(stderr);
  const int saved = dup(2);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(file, 2);
  EXPECT_FATAL(XERROR("printed once"), "printed once");
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("printed once"), text.rfind("printed once")) << text;
  EXPECT_NE(text.find("Error in tests/foundation/error/error_test:"), std::string::npos) << text;
}

TEST_F(ErrorTest, AssertionMessageTakesArguments) {
  EXPECT_FATAL(XASSERT_MSG(1 == 2, "Bad %s %u", "thing", 7u), "Assertion failed: 1 == 2\nBad thing 7");
  EXPECT_FATAL(XERROR("Unknown simulator %s", "x"), "Unknown simulator x");
}

// A rule is the text of the condition the macro tested, as written: a name defined as a macro
// stays a name. The expression forms return whether the condition held; a source check leads with
// its words. No text converts to a rule: the only rules are conditions.
#define ERROR_TEST_LIMIT 4
TEST_F(ErrorTest, EveryCheckNamesItsOwnConditionAsTheRule) {
  static_assert(!std::is_constructible_v<Rule, const char*> && !std::is_convertible_v<const char*, Rule>);
  const int value = 7;
  struct Case {
    const char* what;
    std::function<bool()> check;
    const char* message;
  };
  const Case cases[] = {
      {"XASSERT",
       [&] {
         XASSERT(value < ERROR_TEST_LIMIT);
         return false;
       },
       "Assertion failed: value < ERROR_TEST_LIMIT\n"},
      {"XASSERT_MSG",
       [&] {
         XASSERT_MSG(value < ERROR_TEST_LIMIT, "value %d", value);
         return false;
       },
       "Assertion failed: value < ERROR_TEST_LIMIT\nvalue 7"},
      {"XASSERT_SOURCE",
       [&] {
         XASSERT_SOURCE(value < ERROR_TEST_LIMIT, "a.unit: value %d", value);
         return false;
       },
       "a.unit: value 7\nAssertion failed: value < ERROR_TEST_LIMIT\n"},
      {"XCHECK", [&] { return XCHECK(value < ERROR_TEST_LIMIT); }, "Assertion failed: value < ERROR_TEST_LIMIT\n"},
      {"XCHECK_MSG", [&] { return XCHECK_MSG(value < ERROR_TEST_LIMIT, "value %d", value); },
       "Assertion failed: value < ERROR_TEST_LIMIT\nvalue 7"},
      {"XCHECK_SOURCE", [&] { return XCHECK_SOURCE(value < ERROR_TEST_LIMIT, "a.unit: value %d", value); },
       "a.unit: value 7\nAssertion failed: value < ERROR_TEST_LIMIT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FATAL(c.check(), c.message);
    CapturedErrors captured;
    EXPECT_FALSE(c.check());
    EXPECT_STREQ(captured.rule(), "value < ERROR_TEST_LIMIT");
  }
  EXPECT_TRUE(XCHECK(value > ERROR_TEST_LIMIT));
  EXPECT_TRUE(XCHECK_MSG(value > ERROR_TEST_LIMIT, "never %s", "said"));
  EXPECT_TRUE(XCHECK_SOURCE(value > ERROR_TEST_LIMIT, "never %s", "said"));
}
#undef ERROR_TEST_LIMIT

TEST_F(ErrorTest, LongMessagesAreCutToTheBuffer) {
  const std::string long_text(3000, 'a');
  const std::string message = test::fatal_message([&] { XERROR("%s", long_text.c_str()); });
  EXPECT_EQ(message.size(), 1023u);
}

TEST_F(ErrorTest, ContextEntriesArePrintedOldestFirst) {
  ErrorContext::create_thread_stack(allocator);
  {
    test::LogCapture capture;
    String path("units/box.unit");
    ErrorContext outer("While compiling:", path);
    ErrorContext inner("While loading:", IdString64(u64(255)));
    EXPECT_EQ(ErrorContext::thread_stack()->size(), 2u);
    EXPECT_FATAL(XERROR("boom"), "boom");
    const std::string log = capture.text();
    const size_t a = log.find("error [Crash] While compiling: units/box.unit\n");
    const size_t b = log.find("error [Crash] While loading: #ID[ff]\n");
    const size_t c = log.find("Error in ");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
  }
  EXPECT_EQ(ErrorContext::thread_stack()->size(), 0u);
  ErrorContext::destroy_thread_stack(allocator);
  EXPECT_EQ(ErrorContext::thread_stack(), nullptr);
}

// Read by the author of a source, a report leads with the message's words; the error context
// follows, then the place in the program with the rule the assertion checked. A message that is
// the rule alone leaves the context to lead. The message thrown is the one raised.
TEST_F(ErrorTest, AReportWithWordsFirstLeadsWithTheAuthorsWords) {
  ErrorContext::create_thread_stack(allocator);
  set_error_report_words_first(true);
  {
    test::LogCapture capture;
    ErrorContext context("While compiling:", String("units/box.unit"));
    EXPECT_FATAL(XASSERT_MSG(1 == 2, "units/box.unit: lights.lamp.type is %d\nwhere a string is wanted", 2),
                 "Assertion failed: 1 == 2\nunits/box.unit: lights.lamp.type is 2\nwhere a string is wanted");
    EXPECT_EQ(capture.text().rfind("error [Crash] units/box.unit: lights.lamp.type is 2\nwhere a string is wanted\n"
                                   "error [Crash] While compiling: units/box.unit\n"
                                   "error [Crash] Error in tests/foundation/error/error_test:",
                                   0),
              0u)
        << capture.text();
    EXPECT_NE(capture.text().find("\n Assertion failed: 1 == 2\n"), std::string::npos) << capture.text();
    capture.clear();
    EXPECT_FATAL(XASSERT(1 == 2), "Assertion failed: 1 == 2\n");
    EXPECT_EQ(capture.text().rfind("error [Crash] While compiling: units/box.unit\nerror [Crash] Error in ", 0), 0u)
        << capture.text();
  }
  // Where the context leads (the running program), what the words name already is not named again:
  // the file and the resource of a damaged file are named once, by the words, which then lead so
  // that the first line names the file; the context they do not name follows them.
  set_error_report_context_first(true);
  {
    test::LogCapture capture;
    ErrorContext file("From file:", String("data/0/9"));
    ErrorContext loading("While loading:", String("unit core/light_proxies"));
    ErrorContext package("While loading package:", String("packages/boot"));
    EXPECT_FATAL(XERROR("Damaged file data/0/9: unit core/light_proxies does not hold what its compile wrote"),
                 "Damaged file data/0/9: unit core/light_proxies does not hold what its compile wrote");
    EXPECT_EQ(capture.text().rfind("error [Crash] Damaged file data/0/9: unit core/light_proxies does not hold what "
                                   "its compile wrote\nerror [Crash] While loading package: packages/boot\n"
                                   "error [Crash] Error in ",
                                   0),
              0u)
        << capture.text();
  }
  set_error_report_context_first(false);
  set_error_report_words_first(false);
  ErrorContext::destroy_thread_stack(allocator);
}

TEST_F(ErrorTest, StackChecks) {
  EXPECT_FATAL(ErrorContext::destroy_thread_stack(allocator),
               "Assertion failed: _thread_error_context_stack\n");
  ErrorContext::create_thread_stack(allocator);
  EXPECT_FATAL(ErrorContext::create_thread_stack(allocator),
               "Assertion failed: !_thread_error_context_stack\n");
  ErrorContext::destroy_thread_stack(allocator);
}

TEST_F(ErrorTest, ThreadsWithoutAStackIgnoreContexts) {
  test::LogCapture capture;
  ErrorContext context("While compiling:", String("x"));
  EXPECT_FATAL(XERROR("boom"), "boom");
  EXPECT_EQ(capture.text().find("While compiling:"), std::string::npos);
}

// A capture keeps the first message of its thread, reports nothing and returns even where the
// mode would throw; an inner capture hands back to the outer one, and other threads still report.
TEST_F(ErrorTest, CapturedErrorsKeepTheFirstMessageAndReturn) {
  test::LogCapture log;
  {
    CapturedErrors outer;
    EXPECT_FALSE(outer.any());
    {
      CapturedErrors inner;
      XASSERT_MSG(1 == 2, "first %d", 1);
      XERROR("second\n");
      // The words alone, for the caller's answer; the rule apart.
      EXPECT_STREQ(inner.message(), "first 1");
      EXPECT_STREQ(inner.rule(), "1 == 2");
    }
    EXPECT_FALSE(outer.any());
    XERROR("outer\n\n");
    EXPECT_STREQ(outer.message(), "outer");
    std::thread other([] { EXPECT_FATAL(XERROR("elsewhere"), "elsewhere"); });
    other.join();
  }
  EXPECT_EQ(log.text().find("first"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("elsewhere"), std::string::npos) << log.text();
  EXPECT_FATAL(XERROR("after"), "after");
}

// Every report counts, from whichever thread; an error a capture keeps does not.
TEST_F(ErrorTest, TheCountTakesEveryReportButCapturedOnes) {
  const u64 before = fatal_error_count();
  EXPECT_FATAL(XERROR("here"), "here");
  std::thread other([] { EXPECT_FATAL(XERROR("elsewhere"), "elsewhere"); });
  other.join();
  {
    CapturedErrors capture;
    XERROR("kept");
  }
  EXPECT_EQ(fatal_error_count(), before + 2);
  EXPECT_TRUE(fatal_error_reported());
}

using ErrorDeathTest = ErrorTest;

TEST_F(ErrorDeathTest, ExitModeEndsTheProcessWithMinusOne) {
  EXPECT_EXIT(
      {
        set_error_mode(ERROR_MODE_EXIT);
        XERROR("compile failed");
      },
      ::testing::ExitedWithCode(255), "Error in tests/foundation/error/error_test:[0-9]+\n compile failed");
}

// The exit hook runs once, just before the process ends, with its user data; a fatal error
// inside it ends the process without running it again.
TEST_F(ErrorDeathTest, ExitModeRunsTheExitHookFirst) {
  EXPECT_EXIT(
      {
        set_error_mode(ERROR_MODE_EXIT);
        static const char* const text = "hook ran with its user data";
        set_error_exit_hook(
            [](void* user) {
              fprintf(stderr, "%s\n", static_cast<const char*>(user));
              XERROR("fatal inside the hook");
            },
            const_cast<char*>(text));
        XERROR("compile failed");
      },
      ::testing::ExitedWithCode(255), "compile failed\n(.|\n)*hook ran with its user data\n(.|\n)*fatal inside the hook");
}

TEST_F(ErrorDeathTest, BreakModeWithoutADebuggerEndsTheProcess) {
  EXPECT_EXIT(
      {
        set_error_mode(ERROR_MODE_BREAK);
        XERROR("broken");
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "broken");
}

}  // namespace
}  // namespace tundra
