#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/utility/types.h"
#include "fuzz/foundation/config/config_fuzz_targets.h"

namespace tundra {
namespace {

// Every input of a fuzzer's corpus, run through the fuzzer's body: the corpus holds the cases
// fuzzing found worth keeping, so each stays clean in the normal build too.
void replay(const char* folder, int (*target)(const uint8_t*, size_t)) {
  const std::filesystem::path corpus = std::filesystem::path(TUNDRA_CONFIG_CORPUS) / folder;
  u32 count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0u) << corpus;
}

TEST(ConfigFuzzCorpus, Json) { replay("json", fuzz_json_reader); }
TEST(ConfigFuzzCorpus, SimplifiedJson) { replay("simplified_json", fuzz_simplified_json_reader); }
TEST(ConfigFuzzCorpus, ConstConfig) { replay("const_config", fuzz_const_config_reader); }

}  // namespace
}  // namespace tundra
