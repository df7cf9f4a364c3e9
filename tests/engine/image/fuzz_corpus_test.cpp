/*
 * Replays the stored corpus directories for the DDS reader and the texture descriptor through
 * their fuzz targets, so saved inputs run as ordinary tests.
 */
#include <gtest/gtest.h>

#include "fuzz/engine/image/dds_fuzz_target.h"
#include "fuzz/engine/image/texture_descriptor_fuzz_target.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(DdsFuzzCorpus, Replays) { test::replay_corpus(TUNDRA_IMAGE_CORPUS "/dds", fuzz_dds_reader); }

TEST(TextureDescriptorFuzzCorpus, Replays) {
  test::replay_corpus(TUNDRA_IMAGE_CORPUS "/texture_descriptor", fuzz_texture_descriptor);
}

}  // namespace
}  // namespace tundra
