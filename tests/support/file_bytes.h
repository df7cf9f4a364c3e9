#pragma once

// A whole file's bytes, read in one piece; empty for a file that cannot be read. Tests read logs
// and compiled files over and over (a log is polled until a line comes), and character by
// character through stream iterators a sanitized build reads many times slower.

#include <fstream>
#include <sstream>
#include <string>

namespace tundra::test {

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in)
    bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace tundra::test
