// Vector::push_back against std::vector::push_back, from an empty vector, per element. Both take
// their memory from malloc, which keeps freed memory in the process (see keep_memory_main.h).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/support/keep_memory_main.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/system_allocator.h"

namespace tundra {
namespace {

SystemAllocator g_system(nullptr);

void vector_push_back(benchmark::State& state) {
  const u32 n = u32(state.range(0));
  for (auto _ : state) {
    Vector<u32> v(g_system);
    for (u32 i = 0; i < n; ++i)
      v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void std_vector_push_back(benchmark::State& state) {
  const u32 n = u32(state.range(0));
  for (auto _ : state) {
    std::vector<u32> v;
    for (u32 i = 0; i < n; ++i)
      v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(vector_push_back)->RangeMultiplier(100)->Range(100, 1000000);
BENCHMARK(std_vector_push_back)->RangeMultiplier(100)->Range(100, 1000000);

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_KEEPING_MEMORY()
