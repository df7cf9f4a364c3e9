#pragma once

// The ways a copy, a full disk or an editor damages a file, for tables of damaged data, and a
// directory copy that keeps the files' time stamps (runs of the data compiler tell changed files
// by them).

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/file_bytes.h"

namespace tundra::test {

// A damage done to a file's bytes; apply null: the file is removed.
struct FileDamage {
  const char* what;
  void (*apply)(std::string& bytes);
  // Whether it takes bytes away: a file that is read whole cannot be read after it.
  bool cuts;
};

inline const FileDamage FILE_DAMAGES[] = {
    {"removed", nullptr, true},
    {"emptied", [](std::string& b) { b.clear(); }, true},
    {"cut to its first 4 bytes", [](std::string& b) { b.resize(b.size() < 4 ? b.size() : 4); }, true},
    {"cut in half", [](std::string& b) { b.resize(b.size() / 2); }, true},
    {"cut by its last byte", [](std::string& b) { b.resize(b.empty() ? 0 : b.size() - 1); }, true},
    {"with a byte appended", [](std::string& b) { b.push_back('\x01'); }, false},
    {"with its first byte changed", [](std::string& b) { b.empty() ? void(b = "x") : void(b[0] ^= 0x55); }, false},
};

// Damages inside a file's bytes that keep its size: bytes flipped across it (a bad copy; the
// runtime's bytecode loader trusts what it is given), and a first word one higher (data of the
// next version of its format).
inline const FileDamage CONTENT_DAMAGES[] = {
    {"with 16 bytes flipped",
     [](std::string& b) {
       for (size_t i = 0; i < 16 && !b.empty(); ++i) {
         const size_t at = 8 + i * (b.size() > 8 ? (b.size() - 8) / 16 : 0);
         b[at < b.size() ? at : b.size() - 1] ^= char(0xa5);
       }
     },
     false},
    {"of the next version",
     [](std::string& b) {
       if (b.size() < 4)
         return;
       unsigned char* word = reinterpret_cast<unsigned char*>(b.data());
       for (int i = 0; i < 4 && ++word[i] == 0; ++i) {
       }
     },
     false},
};

// Names the tests of a table of damages by the damage, its words run together ("cutInHalf").
inline std::string damage_test_name(const ::testing::TestParamInfo<FileDamage>& info) {
  std::string name;
  for (const char* c = info.param.what; *c; ++c)
    if (isalnum(static_cast<unsigned char>(*c)))
      name += name.empty() || c[-1] != ' ' ? *c : char(toupper(static_cast<unsigned char>(*c)));
  return name;
}

inline void damage_file(const std::string& path, const FileDamage& damage) {
  if (!damage.apply) {
    std::filesystem::remove(path);
    return;
  }
  std::string bytes = file_bytes(path);
  damage.apply(bytes);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Gives every file below to the last-write time of its namesake below from. The copy is walked,
// not from: a file that from gained since (a compile of it that another test runs meanwhile writes
// beside its sources) is not looked for, and one that from lacks keeps its own time.
inline void keep_times(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::recursive_directory_iterator(to))
    if (e.is_regular_file()) {
      std::error_code missing;
      const auto time = fs::last_write_time(from / fs::relative(e.path(), to), missing);
      if (!missing)
        fs::last_write_time(e.path(), time);
    }
}

// Copies the directory with its files' last-write times (runs of the data compiler tell changed
// files by them).
inline void copy_keeping_times(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  keep_times(from, to);
}

}  // namespace tundra::test
