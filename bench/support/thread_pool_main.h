#pragma once

#include <benchmark/benchmark.h>

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"

namespace tundra::bench {
// The registry and profiler the pools of a thread-pool benchmark run with, set by the main below.
inline ThreadRegistry* registry = nullptr;
inline Profiler* profiler = nullptr;
}  // namespace tundra::bench

// The main of benchmarks that build thread pools: the process-wide allocators, then a thread
// registry and a profiler for the pools, with the calling thread's profiler made.
#define TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()             \
  int main(int argc, char** argv) {                           \
    using namespace tundra;                                   \
    memory_globals_init();                                    \
    create_thread_allocator();                                \
    {                                                         \
      SystemAllocator system(nullptr);                        \
      ThreadRegistry registry("main");                        \
      Profiler profiler(system, &registry);                   \
      create_thread_profiler(system, profiler);               \
      bench::registry = &registry;                            \
      bench::profiler = &profiler;                            \
      benchmark::Initialize(&argc, argv);                     \
      benchmark::RunSpecifiedBenchmarks();                    \
      benchmark::Shutdown();                                  \
      destroy_thread_profiler(system);                        \
    }                                                         \
    memory_globals_shutdown();                                \
    return 0;                                                 \
  }
