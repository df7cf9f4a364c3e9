#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/support/fuzz_support.h"

// Files for the targets whose readers and compilers take directories, not bytes.
namespace tundra::fuzz {

// A directory of the process's own below the system's temporary directory, removed when the
// process ends; each target gets a folder of its own in it.
inline const std::string& scratch_root() {
  static const std::string root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tundra-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      finding("set-up", "no temporary directory");
    return pattern;
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_root(), ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  return root;
}

// An empty folder of the scratch directory.
inline std::string fresh_folder(const char* name) {
  const std::string path = scratch_root() + "/" + name;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  std::filesystem::create_directories(path);
  return path;
}

// Writes the bytes as a file, dated an hour back: a builder waits until the clock has passed the
// time stamp of the state it loads.
inline void write_input(const std::string& path, const uint8_t* data, size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

}  // namespace tundra::fuzz
