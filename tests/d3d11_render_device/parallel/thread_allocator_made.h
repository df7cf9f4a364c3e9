#pragma once

#include "foundation/memory/memory_globals.h"

namespace tundra::test {

// Workloads and thread registries keep their records on the process-wide "thread" allocator,
// made once for the run as the program makes it. A base listed before the fixture's own.
struct ThreadAllocatorMade {
  ThreadAllocatorMade() {
    if (!thread_allocator())
      create_thread_allocator();
  }
};

}  // namespace tundra::test
