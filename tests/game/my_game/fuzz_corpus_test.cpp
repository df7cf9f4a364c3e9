// The corpora of the fuzzers that run the Application with the game on the sample: console
// commands sent to it, and its settings file.
#include <gtest/gtest.h>

#include "foundation/error/error.h"
#include "fuzz/application/console/console_commands_fuzz_target.h"
#include "fuzz/application/settings/settings_fuzz_target.h"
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

TEST(GameFuzzCorpus, SettingsReplay) {
  const test::SampleData& sample = test::SampleData::get();
  set_error_console_pause_seconds(0.0);
  set_settings_sample(sample.data);
  test::replay_corpus(TUNDRA_SETTINGS_CORPUS, fuzz_settings);
  set_error_console_pause_seconds(5.0);
}

}  // namespace
}  // namespace tundra
