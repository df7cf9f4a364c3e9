// The main of benchmarks that need the process-wide allocator set: built around all of them.
#include <benchmark/benchmark.h>

#include "foundation/memory/memory_globals.h"

int main(int argc, char** argv) {
  tundra::memory_globals_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tundra::memory_globals_shutdown();
  return 0;
}
