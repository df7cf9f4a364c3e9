/*
 * Hands the xml and collada subdirectories of the corpus, each with its own fuzz target, to the
 * shared replay helper.
 */
#include <gtest/gtest.h>

#include "fuzz/engine/collada/collada_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(ColladaFuzzCorpus, ReplaysXml) { test::replay_corpus(TUNDRA_COLLADA_CORPUS "/xml", fuzz_xml_reader); }

TEST(ColladaFuzzCorpus, ReplaysCollada) {
  test::replay_corpus(TUNDRA_COLLADA_CORPUS "/collada", fuzz_collada_reader);
}

}  // namespace
}  // namespace tundra
