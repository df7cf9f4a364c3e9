#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error/error.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra::test {

// Runs every input of a fuzzer's corpus folder through the fuzzer's body: the corpus holds the
// cases fuzzing found worth keeping, so each stays clean in the normal build too. A corpus whose
// inputs take long is replayed in parts, by tests that ctest runs side by side: part (from 0) of
// parts takes every parts-th input in the order of their names.
inline void replay_corpus(const std::filesystem::path& folder, int (*target)(const uint8_t*, size_t), size_t part = 0,
                          size_t parts = 1) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  size_t count = 0;
  for (size_t i = part; i < inputs.size(); i += parts) {
    std::ifstream file(inputs[i], std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(inputs[i].string());
    target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0u) << folder;
}

// With the environment variable set, `bytes` also become the corpus entry `name` (spaces turned to
// underscores) of `folder`: how tests that make good and damaged inputs refresh a corpus.
inline void write_corpus_entry_if(const char* variable, const std::filesystem::path& folder, std::string name,
                                  const std::string& bytes) {
  if (!getenv(variable))
    return;
  for (char& c : name)
    c = c == ' ' ? '_' : c;
  std::ofstream(folder / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// The checks of a fuzz target that runs the Application, around its inputs, each case in a process
// of its own: a fatal report made between two inputs, on the main thread or on another, is a
// finding of the next input, named by its text; a request from outside to end the run (SIGTERM)
// ends it at the next frame without one (for targets whose Application lives between inputs).
// input runs one input; an empty one starts the target, a frame one runs a frame first.
inline void expect_fatal_reports_found(const std::function<void(const std::string&)>& input, const std::string& frame,
                                       bool application_between_inputs = true) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*inject)();
    bool finding;
    const char* output;
  };
  const Case cases[] = {
      {"a report on the main thread",
       [] {
         fuzz::ErrorModeScope returning(fuzz::RETURNING_MODE);
         XERROR("made on purpose on the main thread");
       },
       true, "fuzz finding: .*error \\[Crash\\] Error in .*made on purpose on the main thread"},
      {"a report on another thread",
       [] {
         fuzz::ErrorModeScope returning(fuzz::RETURNING_MODE);
         std::thread([] { XERROR("made on purpose on another thread"); }).join();
       },
       true, "fuzz finding: .*error \\[Crash\\] Error in .*made on purpose on another thread"},
      {"a requested end", [] { raise(SIGTERM); }, false, "the run was asked to end"},
  };
  for (const Case& c : cases) {
    if (!c.finding && !application_between_inputs)
      continue;
    SCOPED_TRACE(c.name);
    const auto ended_as_expected = [&c](int status) {
      return c.finding ? WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT
                       : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_EXIT(
        {
          input("");
          c.inject();
          input(frame);
          fprintf(stderr, "the input ran to its end\n");
          std::_Exit(3);
        },
        ended_as_expected, c.output);
  }
}

}  // namespace tundra::test
