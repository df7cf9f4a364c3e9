// The unit fuzzer's corpus replayed in the normal build: the sample's compiled units and damaged
// streams of the reader's table.
#include "fuzz/application/world/unit_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(UnitFuzzCorpus, LoadsReplay) { test::replay_corpus(TUNDRA_UNIT_CORPUS "/unit_load", fuzz_unit_load); }

}  // namespace
}  // namespace tundra
