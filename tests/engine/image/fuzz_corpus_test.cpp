#include <gtest/gtest.h>

#include "fuzz/engine/image/dds_fuzz_target.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(DdsFuzzCorpus, Replays) { test::replay_corpus(TUNDRA_DDS_CORPUS, fuzz_dds_reader); }

}  // namespace
}  // namespace tundra
