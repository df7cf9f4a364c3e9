#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/trace_allocator.h"

// What every fuzz target shares: how a finding ends the run, the check that a fatal error is one
// the reader may raise, the allocator under the targets' trace allocators, and error-mode scopes.
namespace tundra::fuzz {

// A mode the reporter does not know: it reports and returns, as in the runtime.
constexpr i32 RETURNING_MODE = 100;

// Records a finding: its text goes to standard error and, when the environment variable
// TUNDRA_FUZZ_FINDINGS names a file, is added to that file too: a run with -close_fd_mask=3 has
// no standard error of its own. Every ending of a fuzzer's run but its normal one records one
// (fuzz/support/fuzz_endings.cpp: the sanitizers' reports and uncaught exceptions).
inline void record_finding(const char* what, const char* detail) {
  fprintf(stderr, "fuzz finding: %s: %s\n", what, detail);
  if (const char* path = getenv("TUNDRA_FUZZ_FINDINGS")) {
    if (FILE* file = fopen(path, "a")) {
      fprintf(file, "fuzz finding: %s: %s\n", what, detail);
      fclose(file);
    }
  }
}

// Ends the run with the finding.
[[noreturn]] inline void finding(const char* what, const char* detail) {
  record_finding(what, detail);
  abort();
}

// Whether a finding is one already reported elsewhere, so that a long run goes on past it: the
// environment variable TUNDRA_FUZZ_SKIP holds texts separated by '|', and a finding whose text
// holds one of them is skipped. Unset (as in every test), nothing is.
inline bool skipped(const char* text) {
  const char* list = getenv("TUNDRA_FUZZ_SKIP");
  while (list && *list) {
    const char* bar = strchr(list, '|');
    const size_t n = bar ? size_t(bar - list) : strlen(list);
    if (n > 0 && memmem(text, strlen(text), list, n))
      return true;
    list = bar ? bar + 1 : nullptr;
  }
  return false;
}

// A finding unless the message, or one of its lines, begins with one of the known texts: a report
// in a source's own words carries the rule it broke on its second line.
inline void expect_known(const char* message, std::initializer_list<const char*> known) {
  for (const char* line = message; line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
    for (const char* prefix : known) {
      if (strncmp(line, prefix, strlen(prefix)) == 0)
        return;
    }
  }
  finding("unexpected fatal error", message);
}

// The process's allocator set, which engine code allocates its temporaries and threads' memory
// from: made on the first input, kept until the process ends.
inline void ensure_memory_globals() {
  if (!default_allocator())
    memory_globals_init();
}

// Never destroyed: inputs run until the process ends.
inline Allocator& backing() {
  static SystemAllocator* system = new SystemAllocator(nullptr);
  return *system;
}

class ErrorModeScope {
public:
  explicit ErrorModeScope(i32 mode) : _mode(error_mode()) { set_error_mode(mode); }
  ~ErrorModeScope() { set_error_mode(_mode); }
  ErrorModeScope(const ErrorModeScope&) = delete;
  ErrorModeScope& operator=(const ErrorModeScope&) = delete;

private:
  i32 _mode;
};

// Runs body(allocator) in both error modes; in the throwing one a fatal error must be one of the
// known ones. What the body leaves allocated is a finding.
template <class Body> void in_both_modes(std::initializer_list<const char*> known, Body&& body) {
  for (const i32 mode : {i32(ERROR_MODE_THROW), RETURNING_MODE}) {
    ErrorModeScope scope(mode);
    TraceAllocator* trace = new TraceAllocator(nullptr, backing(), false);
    try {
      body(*trace);
    } catch (const std::runtime_error& e) {
      expect_known(e.what(), known);
    }
    if (trace->allocations() != 0)
      finding("leak", "blocks not returned");
    delete trace;
  }
}

}  // namespace tundra::fuzz
