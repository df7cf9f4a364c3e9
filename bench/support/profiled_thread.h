#pragma once

#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"

namespace tundra::bench {

// The calling thread's allocator, registry and profiler, for code that times itself into the
// thread's profiler (and for the thread pools it builds).
struct ProfiledThread {
  ProfiledThread() {
    if (!thread_allocator())
      create_thread_allocator();
    registry = a.make_new<ThreadRegistry>("main");
    profiler = a.make_new<Profiler>(a, registry);
    create_thread_profiler(a, *profiler);
  }
  ~ProfiledThread() {
    destroy_thread_profiler(a);
    a.make_delete(profiler);
    a.make_delete(registry);
  }
  Allocator& a = *default_allocator();
  ThreadRegistry* registry;
  Profiler* profiler;
};

}  // namespace tundra::bench
