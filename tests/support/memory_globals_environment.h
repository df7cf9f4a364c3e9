#pragma once

#include <gtest/gtest.h>

#include "foundation/memory/memory_globals.h"

namespace tundra::test {

// The process-wide allocator set for a whole test executable.
//
// Tests run without the allocator set unless they build it. Code under test that reaches for it
// (thread_temp_memory and so TempAllocator(), default_allocator(), page_allocator() ...) needs
// it: declare the test executable with the MEMORY_GLOBALS option,
//
//   tundra_add_test(test_foundation_x SOURCES ... LIBS tundra_foundation MEMORY_GLOBALS)
//
// and its main registers this environment, which builds the set once before the first test and
// tears it down after the last one. The set is never built twice in one process, so a test must
// not call memory_globals_init or memory_globals_shutdown itself (to check shutdown, do it in a
// child process with EXPECT_EXIT). Fixtures still check their own TracedTest allocator; blocks
// left on the default allocator are reported as leaks when the set is torn down.
class MemoryGlobalsEnvironment : public ::testing::Environment {
public:
  void SetUp() override { memory_globals_init(); }
  void TearDown() override { memory_globals_shutdown(); }
};

}  // namespace tundra::test
