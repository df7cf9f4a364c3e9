#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <climits>

// The main of benchmarks that compare containers on malloc: malloc is told to keep freed memory in
// the process, so each run reuses the pages of the one before. Otherwise large blocks go back to
// the system when freed and return as fresh pages, and the page faults (slow in a virtual
// machine) would be what is measured.
#define TUNDRA_BENCHMARK_MAIN_KEEPING_MEMORY()  \
  int main(int argc, char** argv) {             \
    mallopt(M_MMAP_MAX, 0);                     \
    mallopt(M_TRIM_THRESHOLD, INT_MAX);         \
    benchmark::Initialize(&argc, argv);         \
    benchmark::RunSpecifiedBenchmarks();        \
    benchmark::Shutdown();                      \
    return 0;                                   \
  }
