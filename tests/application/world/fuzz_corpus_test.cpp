// The unit and asset-compile fuzzers' corpora replayed in the normal build: the sample's compiled
// units and damaged streams of the reader's table; the sample's sources of every kind that reads a
// source tree.
#include "fuzz/application/world/asset_compile_fuzz_target.h"
#include "fuzz/application/world/unit_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(UnitFuzzCorpus, LoadsReplay) { test::replay_corpus(TUNDRA_UNIT_CORPUS "/unit_load", fuzz_unit_load); }

TEST(AssetCompileFuzzCorpus, CompilesReplay) {
  test::replay_corpus(TUNDRA_UNIT_CORPUS "/asset_compile", fuzz_asset_compile);
}

}  // namespace
}  // namespace tundra
