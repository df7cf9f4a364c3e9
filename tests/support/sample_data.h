#pragma once

// The sample source tree compiled by the program itself, into a data directory and a bundle
// directory of each test process's own that last until the process ends. Settings files for a
// test are written beside the compiled "settings.ini" in both directories.
//
// The compile runs once for all test processes of a build: the first process that needs it
// compiles into "test_sample" beside the program's directory, under a file lock, and records
// the sizes and times of the program and of every source; each process copies that while they
// still hold.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/damaged_files.h"
#include "tests/support/engine_process.h"
#include "tests/support/temp_directory.h"

namespace tundra::test {

// The program's compile run on the directories of the arguments; its exit status. A compile run
// listens on its console port; another test run on the machine may hold it for a moment, so a
// run that could not listen is tried again.
inline int compile_sample(const std::vector<std::string>& directories, const std::string& log_path,
                          std::string* output) {
  std::vector<std::string> arguments = {"-compile"};
  arguments.insert(arguments.end(), directories.begin(), directories.end());
  int status = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    status = run_engine(BRAMBLE_PATH, arguments, log_path, output);
    if (status == 0 || output->find("platform/net/posix/socket") == std::string::npos)
      break;
    sleep_milliseconds(1000);
  }
  return status;
}

class SampleData {
public:
  // Compiles on first use; a failed compile fails the calling test.
  static const SampleData& get() {
    static SampleData data;
    EXPECT_EQ(data.status, 0) << data.output;
    return data;
  }

  // Writes name.ini into the data and the bundle directory.
  void write_settings(const std::string& name, const std::string& text) const {
    for (const std::string& dir : {data, bundles})
      std::ofstream(dir + "/" + name + ".ini", std::ios::binary) << text;
  }

  TempDirectory dir;
  std::string data = dir / "data";
  std::string bundles = dir / "bundles";
  int status = -1;
  std::string output;

private:
  SampleData() {
    namespace fs = std::filesystem;
    const fs::path shared = fs::path(BRAMBLE_PATH).parent_path().parent_path() / "test_sample";
    const std::string key = inputs_key(), key_path = (shared / "key").string();
    const int lock = ::open((shared.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(lock, 0) << shared << ".lock";
    if (lock >= 0)
      ::flock(lock, LOCK_EX);
    std::error_code ignored;
    if (file_bytes(key_path) == key) {
      status = 0;
      output = file_bytes((shared / "compile.log").string());
    } else {
      fs::remove_all(shared, ignored);
      fs::create_directories(shared);
      status = compile_sample({"-source-dir", SAMPLE_SOURCE_DIR, "-data-dir", (shared / "data").string(),
                               "-bundle-dir", (shared / "bundles").string()},
                              (shared / "compile.log").string(), &output);
      // Written last: a compile that failed or was cut short leaves no key behind.
      if (status == 0)
        std::ofstream(key_path, std::ios::binary) << key;
    }
    if (status == 0) {
      copy_keeping_times((shared / "data").string(), data);
      copy_keeping_times((shared / "bundles").string(), bundles);
    }
    if (lock >= 0)
      ::close(lock);
  }

  // The program's and every source's path, size and last-write time: what the compiled sample
  // was made from. Files that a compile writes beside the sources (the kinds the tree's
  // .gitignore names, "*.<extension>") are no sources.
  static std::string inputs_key() {
    namespace fs = std::filesystem;
    const auto entry = [](const fs::path& path, const std::string& name) {
      return name + " " + std::to_string(fs::file_size(path)) + " " +
             std::to_string(fs::last_write_time(path).time_since_epoch().count()) + "\n";
    };
    std::vector<std::string> written;
    std::ifstream ignored(std::string(SAMPLE_SOURCE_DIR) + "/.gitignore");
    for (std::string line; std::getline(ignored, line);)
      if (line.rfind("*.", 0) == 0)
        written.push_back(line.substr(1));
    const auto is_written = [&](const std::string& name) {
      return std::any_of(written.begin(), written.end(), [&](const std::string& end) {
        return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
      });
    };
    std::vector<std::string> sources;
    for (const auto& e : fs::recursive_directory_iterator(SAMPLE_SOURCE_DIR)) {
      const std::string name = fs::relative(e.path(), SAMPLE_SOURCE_DIR).string();
      if (e.is_regular_file() && !is_written(name))
        sources.push_back(entry(e.path(), name));
    }
    std::sort(sources.begin(), sources.end());
    std::string key = entry(BRAMBLE_PATH, BRAMBLE_PATH);
    for (const std::string& s : sources)
      key += s;
    return key;
  }
};

}  // namespace tundra::test
