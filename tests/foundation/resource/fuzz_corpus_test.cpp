/*
 * Pairs each resource fuzz target with a corpus folder and hands both to the replay helper, as one
 * ordinary test.
 */
#include <gtest/gtest.h>

#include "fuzz/foundation/resource/resource_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(ResourceFuzzCorpus, Replays) {
  const struct {
    const char* folder;
    int (*target)(const uint8_t*, size_t);
  } readers[] = {
      {"exploded_database_index", fuzz_exploded_database_index},
      {"builder_data", fuzz_builder_data},
      {"versions_file", fuzz_versions_file},
      {"strings_file", fuzz_strings_file},
      {"strings_names", fuzz_strings_names},
      {"bundle", fuzz_bundle},
      {"package_resource", fuzz_package_resource},
      {"package_source", fuzz_package_source},
      {"switch_journal", fuzz_switch_journal},
  };
  for (const auto& r : readers) {
    // All readers share one test, so a failure names its folder only through this trace.
    SCOPED_TRACE(r.folder);
    // The macro must expand to a string literal, since it is joined to the slash by literal
    // concatenation.
    test::replay_corpus(std::string(TUNDRA_RESOURCE_CORPUS "/") + r.folder, r.target);
  }
}

}  // namespace
}  // namespace tundra
