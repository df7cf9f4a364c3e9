#pragma once

// The sample source tree compiled once per test process by the program itself, into a data
// directory and a bundle directory that last until the process ends. Settings files for a test
// are written beside the compiled "settings.ini" in both directories.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    status = compile_sample({"-source-dir", SAMPLE_SOURCE_DIR, "-data-dir", data, "-bundle-dir", bundles},
                            dir / "compile.log", &output);
  }
};

}  // namespace tundra::test
