#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

// With the environment variable set, `bytes` also become the corpus entry `name` (spaces turned to
// underscores) of `folder`: how tests that make good and damaged inputs refresh a corpus.
inline void write_corpus_entry_if(const char* variable, const std::filesystem::path& folder, std::string name,
                                  const std::string& bytes) {
  if (!getenv(variable))
    return;
  for (char& c : name)
    c = c == ' ' ? '_' : c;
  std::ofstream(folder / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace tundra::test
