#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"

namespace tundra::test {

// A fresh directory below the system's temporary directory, removed with all its content when
// the object goes.
class TempDirectory {
public:
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tundra-XXXXXX").string();
    _path = mkdtemp(pattern.data());
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return _path; }
  std::string operator/(const std::string& name) const { return _path + "/" + name; }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(*this / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::string read(const std::string& name) const { return file_bytes(*this / name); }

private:
  std::string _path;
};

// n bytes of a fixed pattern that repeats only after 251 * 256 bytes.
inline std::string pattern_bytes(size_t n, unsigned start = 0) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i)
    s[i] = char((i + start) * 131 + (i + start) / 251);
  return s;
}

// Equal byte strings; otherwise the sizes and the first byte that differs (no dump of the texts).
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
  if (got == expected)
    return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i])
    ++i;
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << expected.size()
                                       << ", first difference at byte " << i;
}

}  // namespace tundra::test
