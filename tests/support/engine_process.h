#pragma once

// The program, bramble_linux_dev, run as a process of its own: headless (no display in its
// environment, so the window system picks its offscreen driver), its standard output and error
// in one log file.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "tests/support/file_bytes.h"
#include "tests/support/patience.h"

extern char** environ;

namespace tundra::test {

// The test now running, "Suite.Name" (empty outside a test).
inline std::string running_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

inline std::set<std::string>& tests_using_unknown_names() {
  static std::set<std::string> tests;
  return tests;
}

// Called by a test that deliberately makes the program meet names it does not know (a package
// naming a unit no source gives): the program may then write those names as their hashes.
inline void uses_names_unknown_to_the_program() { tests_using_unknown_names().insert(running_test_name()); }

// A name the program knows is written as its name: a failure names each line of the program's
// output or console replies that writes one as a hash ("#ID[...]"), unless the running test
// declared it uses names unknown to the program.
inline void expect_no_hashed_names(const std::string& text, const char* where) {
  if (text.find("#ID[") == std::string::npos || tests_using_unknown_names().count(running_test_name()))
    return;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(begin, end - begin);
    if (line.find("#ID[") != std::string::npos)
      ADD_FAILURE() << where << " writes a name as its hash, where the program knows the name (a test that "
                    << "uses names unknown to the program calls uses_names_unknown_to_the_program()):\n"
                    << line;
    begin = end + 1;
  }
}

class EngineProcess {
public:
  // Starts program with the arguments (the program's path is added first); the log goes to
  // log_path. With `blocked`, the process starts with those signals blocked, as a starter that
  // blocks them passes them on: one sent at once is held pending from its first instruction.
  EngineProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& log_path, const sigset_t* blocked = nullptr)
      : _log_path(log_path) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "DISPLAY=", 8) != 0 && strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 &&
          strncmp(*e, "SDL_VIDEODRIVER=", 16) != 0)
        env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (blocked) {
      posix_spawnattr_setsigmask(&attributes, blocked);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    }
    // A program named without a path (taskset) is looked up in PATH.
    const int res = program.find('/') == std::string::npos
                        ? posix_spawnp(&_pid, program.c_str(), &actions, &attributes, argv.data(), env.data())
                        : posix_spawn(&_pid, program.c_str(), &actions, &attributes, argv.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(res, 0) << program;
    if (res != 0)
      _pid = -1;
  }
  // A process still running is killed. Its output is checked for names written as hashes.
  ~EngineProcess() {
    if (_pid > 0 && !_ended) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    if (_pid > 0)
      expect_no_hashed_names(output(), "the program's output");
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return _pid; }

  void signal(int sig) {
    if (_pid > 0 && !_ended)
      kill(_pid, sig);
  }

  // The exit status once the process has ended within the seconds: its exit code, or 128 plus
  // the signal that ended it. -1 when it still runs (it is left running).
  int wait(f64 seconds = PATIENCE_SECONDS) {
    if (_ended)
      return _status;
    const u64 start = performance_counter();
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(_pid, &status, WNOHANG);
      if (r == _pid) {
        _ended = true;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return _status;
      }
      if (r < 0 || counter_seconds(start, performance_counter()) > seconds)
        return -1;
      sleep_milliseconds(10);
    }
  }

  bool running() { return wait(0.0) == -1; }

  // What the process has written so far.
  std::string output() const { return file_bytes(_log_path); }

  // Polls the output until it holds text or the process ends or the seconds pass.
  bool wait_for_output(const std::string& text, f64 seconds = PATIENCE_SECONDS) {
    const u64 start = performance_counter();
    while (output().find(text) == std::string::npos) {
      if (!running() || counter_seconds(start, performance_counter()) > seconds)
        return output().find(text) != std::string::npos;
      sleep_milliseconds(10);
    }
    return true;
  }

private:
  std::string _log_path;
  pid_t _pid = -1;
  bool _ended = false;
  int _status = -1;
};

// Whether a process on the machine runs with `argument` among its arguments (a command a test had
// the program start, found by an argument made for the test alone).
inline bool process_with_argument_runs(const std::string& argument) {
  DIR* proc = opendir("/proc");
  bool found = false;
  while (dirent* e = proc && !found ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9')
      continue;
    const std::string cmdline = file_bytes(std::string("/proc/") + e->d_name + "/cmdline");
    for (size_t at = 0; at < cmdline.size() && !found; at = cmdline.find('\0', at) + 1) {
      found = cmdline.compare(at, cmdline.find('\0', at) - at, argument) == 0;
      if (cmdline.find('\0', at) == std::string::npos)
        break;
    }
  }
  if (proc)
    closedir(proc);
  return found;
}

// Waits until no process runs with the argument, within the patience; whether none does.
inline bool process_with_argument_ends(const std::string& argument) {
  const u64 start = performance_counter();
  while (process_with_argument_runs(argument)) {
    if (counter_seconds(start, performance_counter()) > PATIENCE_SECONDS)
      return false;
    sleep_milliseconds(10);
  }
  return true;
}

// The process ended (within the patience of tests) with status 0 and reported nothing on the way: no fatal
// report (a leak report included) and no error line.
inline void expect_clean_exit(EngineProcess& p) {
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_EQ(p.output().find("Crash"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("error "), std::string::npos) << p.output();
}

// Runs the program to its end (at most the seconds) and returns its exit status; output receives
// what it wrote.
inline int run_engine(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& log_path, std::string* output = nullptr, f64 seconds = PATIENCE_SECONDS) {
  EngineProcess p(program, arguments, log_path);
  const int status = p.wait(seconds);
  if (output)
    *output = p.output();
  return status;
}

}  // namespace tundra::test
