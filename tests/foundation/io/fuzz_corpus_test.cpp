/*
 * Hands each corpus directory, with the fuzz target that goes with it, to replay_corpus as an
 * ordinary unit test.
 */
#include <gtest/gtest.h>

#include "fuzz/foundation/io/io_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(IoFuzzCorpus, CompressedInput) {
  test::replay_corpus(TUNDRA_IO_CORPUS "/compressed_input", fuzz_compressed_input);
}

TEST(IoFuzzCorpus, Archive) { test::replay_corpus(TUNDRA_IO_CORPUS "/archive", fuzz_archive_readers); }

}  // namespace
}  // namespace tundra
