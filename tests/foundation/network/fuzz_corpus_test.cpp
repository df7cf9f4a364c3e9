/*
 * Replays the console line corpus through the fuzz target as an ordinary test, without a fuzzer.
 */
#include <gtest/gtest.h>

#include "fuzz/foundation/network/console_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(ConsoleFuzzCorpus, Lines) { test::replay_corpus(TUNDRA_NETWORK_CORPUS "/console_lines", fuzz_console_lines); }

}  // namespace
}  // namespace tundra
