#pragma once

#include <benchmark/benchmark.h>

#include "foundation/memory/memory_globals.h"

// The main of benchmarks whose code reaches for the process-wide allocator set (the default
// allocator, temp memory): the set is built around all benchmarks of the executable.
#define TUNDRA_BENCHMARK_MAIN_WITH_MEMORY_GLOBALS() \
  int main(int argc, char** argv) {                 \
    tundra::memory_globals_init();                  \
    benchmark::Initialize(&argc, argv);             \
    benchmark::RunSpecifiedBenchmarks();            \
    benchmark::Shutdown();                          \
    tundra::memory_globals_shutdown();              \
    return 0;                                       \
  }
