// The corpus of the fuzzer of the settings file, over the Application on the sample.
#include <gtest/gtest.h>

#include "foundation/error/error.h"
#include "fuzz/application/settings/settings_fuzz_target.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/sample_data.h"

namespace tundra {
namespace {

TEST(SettingsFuzzCorpus, Replays) {
  const test::SampleData& sample = test::SampleData::get();
  set_error_console_pause_seconds(0.0);
  set_settings_sample(sample.data);
  test::replay_corpus(TUNDRA_SETTINGS_CORPUS, fuzz_settings);
  set_error_console_pause_seconds(5.0);
}

}  // namespace
}  // namespace tundra
