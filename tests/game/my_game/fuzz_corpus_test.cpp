// The corpora of the fuzzers that run the Application with the game on the sample: console
// commands sent to it, and its settings file.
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

TEST(GameFuzzCorpus, ConsoleCommandsReplay) {
  const test::SampleData& sample = test::SampleData::get();
  set_error_console_pause_seconds(0.0);
  {
    // The runtime's way: a fatal error is reported and the program goes on (the target finds it).
    fuzz::ErrorModeScope returning(fuzz::RETURNING_MODE);
    set_console_commands_sample(sample.data, SAMPLE_SOURCE_DIR);
    test::replay_corpus(TUNDRA_CONSOLE_COMMANDS_CORPUS, fuzz_console_commands);
    end_console_commands();
  }
  set_error_console_pause_seconds(5.0);
}

TEST(GameFuzzCorpus, ConsoleCommandsTargetFindsFatalReports) {
  const test::SampleData& sample = test::SampleData::get();
  set_error_console_pause_seconds(0.0);
  set_console_commands_sample(sample.data, SAMPLE_SOURCE_DIR);
  test::expect_fatal_reports_found(
      [](const std::string& input) {
        fuzz::ErrorModeScope returning(fuzz::RETURNING_MODE);
        fuzz_console_commands(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      },
      std::string(1, '\5'));
  set_error_console_pause_seconds(5.0);
}

TEST(GameFuzzCorpus, SettingsReplay) {
  const test::SampleData& sample = test::SampleData::get();
  set_error_console_pause_seconds(0.0);
  set_settings_sample(sample.data);
  test::replay_corpus(TUNDRA_SETTINGS_CORPUS, fuzz_settings);
  set_error_console_pause_seconds(5.0);
}

// Each input changes one value of one source of a copy of the sample, which the program compiles
// (incrementally after the first time); what it accepts runs.
TEST(GameFuzzCorpus, SourceChangesReplay) {
  set_error_console_pause_seconds(0.0);
  set_source_change_sample(BRAMBLE_PATH, SAMPLE_SOURCE_DIR);
  test::replay_corpus(TUNDRA_SOURCE_CHANGE_CORPUS, fuzz_source_change);
  set_error_console_pause_seconds(5.0);
}

// The target's check fires for a report made between two inputs: a tint of the crate's material
// made 0, which the compile accepts, runs the program.
TEST(GameFuzzCorpus, SourceChangeTargetFindsFatalReports) {
  set_error_console_pause_seconds(0.0);
  set_source_change_sample(BRAMBLE_PATH, SAMPLE_SOURCE_DIR);
  test::expect_fatal_reports_found(
      [](const std::string& input) {
        fuzz_source_change(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      },
      source_change_input("scene/crate.material", 4, 0, 0), false);
  set_error_console_pause_seconds(5.0);
}

}  // namespace
}  // namespace tundra
