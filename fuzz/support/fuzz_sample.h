#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "foundation/error/error.h"
#include "fuzz/support/fuzz_scratch.h"
#include "fuzz/support/fuzz_support.h"

// The targets that run the Application on the sample: the sample compiled by the program, and the
// fatal errors reported while an input runs.
namespace tundra::fuzz {

// What a fuzzer that boots the Application sets up once: the headless drivers (the offscreen
// video driver, no rasteriser threads, SDL's dummy sound), the allocator set, and fatal reports
// that do not pause.
inline void set_up_headless() {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("LP_NUM_THREADS", "0", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ensure_memory_globals();
  set_error_console_pause_seconds(0.0);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sample's sources compiled by the program into a folder of the scratch directory; its data
// directory. A compile listens on its console port, which another program on the machine may
// hold for a moment: such a compile is tried again.
inline std::string compile_sample(const char* name, const char* program, const char* sources) {
  const std::string folder = fresh_folder(name);
  const std::string data = folder + "/data", log = folder + "/compile.log";
  const std::string command = std::string("\"") + program + "\" -compile -source-dir \"" + sources +
                              "\" -data-dir \"" + data + "\" -bundle-dir \"" + folder + "/bundles\" > \"" + log +
                              "\" 2>&1";
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (std::system(command.c_str()) == 0)
      return data;
    if (read_file(log).find("platform/net/posix/socket") == std::string::npos)
      break;
  }
  finding("set-up", ("the sample did not compile: " + read_file(log)).c_str());
}

// The lines of fatal errors the debugger output carries, from whichever thread reports them.
struct CrashLines {
  std::mutex mutex;
  std::string text;
  static void sink(void* user, const char* line) {
    CrashLines* self = static_cast<CrashLines*>(user);
    if (strstr(line, "[Crash]")) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->text += line;
    }
  }
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string lines;
    lines.swap(text);
    return lines;
  }
};

}  // namespace tundra::fuzz
