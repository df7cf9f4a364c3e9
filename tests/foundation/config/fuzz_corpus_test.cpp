/*
 * Replays the config corpora through the fuzz targets as ordinary tests, one directory per reader;
 * TUNDRA_CONFIG_CORPUS must be a string literal, since the paths are joined at compile time.
 */
#include <gtest/gtest.h>

#include "fuzz/foundation/config/config_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(ConfigFuzzCorpus, Json) { test::replay_corpus(TUNDRA_CONFIG_CORPUS "/json", fuzz_json_reader); }

TEST(ConfigFuzzCorpus, SimplifiedJson) {
  test::replay_corpus(TUNDRA_CONFIG_CORPUS "/simplified_json", fuzz_simplified_json_reader);
}

TEST(ConfigFuzzCorpus, ConstConfig) {
  test::replay_corpus(TUNDRA_CONFIG_CORPUS "/const_config", fuzz_const_config_reader);
}

}  // namespace
}  // namespace tundra
