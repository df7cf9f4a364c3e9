/*
 * Replays the stored corpora of material sources and compiled material resources through their
 * fuzz targets, so an ordinary test run covers those inputs.
 */
#include <gtest/gtest.h>

#include "fuzz/engine/material/material_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(MaterialFuzzCorpus, SourcesReplay) {
  test::replay_corpus(TUNDRA_MATERIAL_CORPUS "/material_source", fuzz_material_source);
}

TEST(MaterialFuzzCorpus, CompiledResourcesReplay) {
  test::replay_corpus(TUNDRA_MATERIAL_CORPUS "/material_resource", fuzz_material_resource);
}

}  // namespace
}  // namespace tundra
