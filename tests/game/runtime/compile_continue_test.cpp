// "-compile -continue": one process compiles the sample tree and then runs the game on it.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/network/console_server.h"
#include "tests/support/engine_console.h"
#include "tests/support/patience.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

TEST(CompileContinueTest, CompilesThenRunsOnTheFreshDataWithAConsoleEachTime) {
  if (!test::in_private_network())
    GTEST_SKIP() << "the default console port is shared with every other run on this machine";
  test::TempDirectory dir;
  std::filesystem::create_directories(dir / "out");
  // With "-wait" each console waits for a tool: first the compile run's, then the game's, both on
  // the port the sample's settings leave at its default.
  test::EngineProcess p(BRAMBLE_PATH,
                        {"-compile", "-continue", "-wait", "60", "-source-dir", SAMPLE_SOURCE_DIR, "-data-dir",
                         dir / "out/data"},
                        dir / "run.log");
  auto compile_console = test::connect_console(p, CONSOLE_PORT);
  ASSERT_TRUE(compile_console) << p.output();
  // Compiling the whole sample (shader libraries first) takes a minute or more on a busy machine
  // under the sanitizers.
  ASSERT_TRUE(p.wait_for_output("Compiled settings.ini", 300.0)) << p.output();
  compile_console.reset();
  // The game's console comes on the same port once the compile run's is gone; only the game
  // answers commands. A command that comes before the game has started is not answered, so it
  // is sent again on a fresh connection until the answer comes; on a loaded machine the start
  // takes a while, so the whole wait is bounded by time, not by a count of tries.
  std::string reply;
  const u64 start = performance_counter();
  while (reply.empty() && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS) {
    auto game_console = test::connect_console(p, CONSOLE_PORT);
    ASSERT_TRUE(game_console) << p.output();
    game_console->write("{\"type\": \"command\", \"command\": \"x\"}\n");
    reply = test::read_command_replies(*game_console, 1, 15.0);
  }
  EXPECT_EQ(reply, "Unknown command x\n") << p.output();
  EXPECT_TRUE(std::filesystem::exists(dir / "out/data/exploded_database.db"));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_EQ(p.output().find("Crash"), std::string::npos) << p.output();
}

// A request to end the process is caught from the start: one that comes while the program holds
// before doing anything ends it in order, and a compile that was asked to end has compiled
// nothing, which its status says (255, as for a failed compile: build scripts read it).
TEST(CompileContinueTest, ARequestToEndBeforeStartUpEndsTheProgramInOrder) {
  test::TempDirectory dir;
  for (const bool compile : {false, true}) {
    std::vector<std::string> arguments = {"-hold"};
    if (compile)
      arguments.insert(arguments.end(), {"-compile", "-source-dir", SAMPLE_SOURCE_DIR, "-data-dir", dir / "data"});
    test::EngineProcess p(BRAMBLE_PATH, arguments, dir / "run.log");
    ASSERT_TRUE(p.wait_for_output("Holding until hold_release_flag")) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), compile ? 255 : 0) << p.output();
    // A compile says so, as it does when asked between two files.
    EXPECT_EQ(p.output().find("info Compiler The compile was asked to end (SIGTERM or SIGINT)") != std::string::npos,
              compile)
        << p.output();
    EXPECT_FALSE(std::filesystem::exists(dir / "data/exploded_database.db"));
  }
}

// A request that is there from the process's first instruction on (sent at once to a process
// started with it blocked, so that it is held pending whenever the process starts to look) ends
// it in order all the same, with the status of a run asked to end and without a report.
TEST(CompileContinueTest, ARequestFromTheFirstInstantEndsTheProgramInOrder) {
  test::TempDirectory dir;
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  for (const bool compile : {false, true}) {
    SCOPED_TRACE(compile ? "a compile" : "the program");
    std::vector<std::string> arguments;
    if (compile)
      arguments = {"-compile", "-source-dir", SAMPLE_SOURCE_DIR, "-data-dir", dir / "data"};
    test::EngineProcess p(BRAMBLE_PATH, arguments, dir / "run.log", &blocked);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(120.0), compile ? 255 : 0) << p.output();
    EXPECT_EQ(p.output().find("info Compiler The compile was asked to end (SIGTERM or SIGINT)") != std::string::npos,
              compile)
        << p.output();
    EXPECT_EQ(p.output().find("Crash"), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("error "), std::string::npos) << p.output();
    EXPECT_FALSE(std::filesystem::exists(dir / "data/exploded_database.db"));
  }
}

// A compile asked to end as it compiles stops between two files with a line that says so, not
// with a crash report, and with the status of a compile that did not finish; the data directory
// gets nothing of the run.
TEST(CompileContinueTest, ACompileAskedToEndStopsWithALineNotAReport) {
  test::TempDirectory dir;
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    test::EngineProcess p(BRAMBLE_PATH, {"-compile", "-source-dir", SAMPLE_SOURCE_DIR, "-data-dir", dir / "data"},
                          dir / "run.log");
    ASSERT_TRUE(p.wait_for_output("Compiling ", 300.0)) << p.output();
    p.signal(sig);
    EXPECT_EQ(p.wait(120.0), 255) << p.output();
    EXPECT_NE(p.output().find("info Compiler The compile was asked to end (SIGTERM or SIGINT)"), std::string::npos)
        << p.output();
    EXPECT_EQ(p.output().find("Crash"), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("error "), std::string::npos) << p.output();
    EXPECT_FALSE(std::filesystem::exists(dir / "data/exploded_database.db"));
  }
}

}  // namespace
}  // namespace tundra
