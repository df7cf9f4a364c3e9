#pragma once

// The sample tree compiled by the program for a benchmark: the target defines BRAMBLE_PATH and
// SAMPLE_SOURCE_DIR.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "foundation/collection/vector.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/collection/string.h"

extern char** environ;

namespace tundra::bench {

// Compiles the sample tree with the program into dir/data, its output in dir/compile.log; false
// when that failed.
inline bool compile_sample(const std::string& dir, std::string& data) {
  data = dir + "/data";
  const std::string log = dir + "/compile.log";
  const char* argv[] = {BRAMBLE_PATH, "-compile", "-source-dir", SAMPLE_SOURCE_DIR,
                        "-data-dir", data.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const bool spawned = posix_spawn(&pid, BRAMBLE_PATH, &actions, nullptr, const_cast<char**>(argv), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The program's arguments for the settings "bench.ini" in the compiled data directory.
inline Vector<String> bench_arguments(const std::string& data) {
  Vector<String> args(*default_allocator());
  for (const char* a : {"bramble_linux_dev", "-ini", "bench", "-data-dir", data.c_str()})
    args.push_back(String(*default_allocator(), a));
  return args;
}

}  // namespace tundra::bench
