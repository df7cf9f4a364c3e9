#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tundra::test {

// Runs every input of a fuzzer's corpus folder through the fuzzer's body: the corpus holds the
// cases fuzzing found worth keeping, so each stays clean in the normal build too.
inline void replay_corpus(const std::filesystem::path& folder, int (*target)(const uint8_t*, size_t)) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0u) << folder;
}

}  // namespace tundra::test
