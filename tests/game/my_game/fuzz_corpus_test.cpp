// The corpora of the fuzzers that run the Application with the game on the sample (console
// commands and console text sent to it, its settings file, changed sources of the sample), and
// the checks of those targets.
#include <gtest/gtest.h>

#include "foundation/error/error.h"
#include "fuzz/application/console/console_commands_fuzz_target.h"
#include "fuzz/application/settings/settings_fuzz_target.h"
#include "fuzz/application/world/source_change_fuzz_target.h"
#include "fuzz/support/fuzz_support.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/sample_data.h"

namespace tundra {
namespace {

using Target = int (*)(const uint8_t*, size_t);

// Fatal reports do not pause: no console tool waits for them. The targets check their own
// allocators.
class GameFuzzCorpus : public ::testing::Test {
protected:
  void SetUp() override { set_error_console_pause_seconds(0.0); }
  void TearDown() override { set_error_console_pause_seconds(5.0); }

  // One input of the target, the runtime's way: a fatal error is reported and the program goes on
  // (the target finds it).
  static void run_returning(Target target, const std::string& input) {
    fuzz::ErrorModeScope returning(fuzz::RETURNING_MODE);
    target(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }

  static void replay_returning(const char* corpus, Target target, size_t part = 0, size_t parts = 1) {
    fuzz::ErrorModeScope returning(fuzz::RETURNING_MODE);
    test::replay_corpus(corpus, target, part, parts);
  }
};

// The corpora whose inputs each run a game of their own, or compile and run the sample, are
// replayed in parts (the parameter: which), so that ctest runs the parts side by side.
constexpr size_t CORPUS_PARTS = 3;
class GameFuzzCorpusPart : public GameFuzzCorpus, public ::testing::WithParamInterface<size_t> {};

TEST_F(GameFuzzCorpus, ConsoleCommandsReplay) {
  set_console_commands_sample(test::SampleData::get().data, SAMPLE_SOURCE_DIR);
  replay_returning(TUNDRA_CONSOLE_COMMANDS_CORPUS, fuzz_console_commands);
  end_console_commands();
}

TEST_F(GameFuzzCorpus, ConsoleCommandsTargetFindsFatalReports) {
  set_console_commands_sample(test::SampleData::get().data, SAMPLE_SOURCE_DIR);
  test::expect_fatal_reports_found([](const std::string& input) { run_returning(fuzz_console_commands, input); },
                                   std::string(1, '\5'));
}

// Console text sent to the game: each input runs in a game of its own.
TEST_P(GameFuzzCorpusPart, ConsoleScriptsReplay) {
  set_console_commands_sample(test::SampleData::get().data, SAMPLE_SOURCE_DIR);
  replay_returning(TUNDRA_CONSOLE_SCRIPT_CORPUS, fuzz_console_script, GetParam(), CORPUS_PARTS);
}

TEST_F(GameFuzzCorpus, ConsoleScriptTargetFindsFatalReports) {
  set_console_commands_sample(test::SampleData::get().data, SAMPLE_SOURCE_DIR);
  test::expect_fatal_reports_found([](const std::string& input) { run_returning(fuzz_console_script, input); },
                                   "x = 1", false);
}

TEST_F(GameFuzzCorpus, SettingsReplay) {
  set_settings_sample(test::SampleData::get().data);
  test::replay_corpus(TUNDRA_SETTINGS_CORPUS, fuzz_settings);
}

// Each input changes one value of one source of a copy of the sample, which the program compiles
// (incrementally after the first time); what it accepts runs.
TEST_P(GameFuzzCorpusPart, SourceChangesReplay) {
  set_source_change_sample(BRAMBLE_PATH, SAMPLE_SOURCE_DIR);
  test::replay_corpus(TUNDRA_SOURCE_CHANGE_CORPUS, fuzz_source_change, GetParam(), CORPUS_PARTS);
}

// The target's check fires for a report made between two inputs: a tint of the crate's material
// made 0, which the compile accepts, runs the program.
TEST_F(GameFuzzCorpus, SourceChangeTargetFindsFatalReports) {
  set_source_change_sample(BRAMBLE_PATH, SAMPLE_SOURCE_DIR);
  test::expect_fatal_reports_found([](const std::string& input) { run_returning(fuzz_source_change, input); },
                                   source_change_input("scene/crate.material", 4, 0, 0), false);
}

INSTANTIATE_TEST_SUITE_P(Parts, GameFuzzCorpusPart, ::testing::Range(size_t(0), CORPUS_PARTS),
                         [](const ::testing::TestParamInfo<size_t>& info) { return "part" + std::to_string(info.param + 1); });

}  // namespace
}  // namespace tundra
