#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_directory.h"

namespace tundra::test {

// Writes a file below the directory, making its directories first.
inline void put(const TempDirectory& dir, const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(dir / path).parent_path());
  dir.write(path, bytes);
}

// The bytes of a file.
inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tundra::test
