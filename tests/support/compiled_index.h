#pragma once

// The index of a compiled data directory written again with the size and checksum of every
// numbered file as it now stands: compiled data changed after its compile then reads as a compile
// of the changed bytes would leave it, so that a test of what reads the bytes reaches the reading
// rather than the checksum that refuses them first.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/io/checksum.h"
#include "foundation/resource/exploded_database.h"
#include "tests/support/file_bytes.h"

namespace tundra::test {

inline void reseal_index(const std::string& data_directory) {
  const std::string path = data_directory + "/" + EXPLODED_DATABASE_FILE_NAME;
  std::string index = file_bytes(path);
  constexpr size_t ENTRY = 32;
  u32 n = 0;
  if (index.size() < 16)
    return;
  memcpy(&n, index.data() + 4, 4);
  for (u32 i = 0; i < n && 8 + (i + 1) * ENTRY <= index.size(); ++i) {
    char* entry = index.data() + 8 + i * ENTRY;
    u32 number;
    memcpy(&number, entry + 20, 4);
    char numbered[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(number, numbered);
    const std::string file = data_directory + "/" + numbered;
    if (!std::filesystem::exists(file))
      continue;
    const std::string bytes = file_bytes(file);
    const u32 size = u32(bytes.size()), sum = checksum(bytes.data(), bytes.size());
    memcpy(entry + 24, &size, 4);
    memcpy(entry + 28, &sum, 4);
  }
  const u32 sum = checksum(index.data(), index.size() - 4);
  memcpy(index.data() + index.size() - 4, &sum, 4);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(index.data(), std::streamsize(index.size()));
}

// Whether the path is a numbered file of a data directory ("<data>/<digits>/<digits>"); the data
// directory goes to data_directory.
inline bool numbered_file_of(const std::string& path, std::string& data_directory) {
  const std::filesystem::path p(path);
  const auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(p.filename().string()) || !digits(p.parent_path().filename().string()))
    return false;
  data_directory = p.parent_path().parent_path().string();
  return std::filesystem::exists(data_directory + "/" + EXPLODED_DATABASE_FILE_NAME);
}

}  // namespace tundra::test
