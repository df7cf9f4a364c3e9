// HashMap against std::unordered_map and absl::flat_hash_map with 64-bit keys: building a table by
// insertion, lookups of present and of absent keys, and erasing every key, at 1e3 to 1e6 entries.
// Each benchmark reports the time per operation. All three tables take their memory from malloc,
// which keeps freed memory in the process (see keep_memory_main.h), and each table is built once
// before timing.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench/support/keep_memory_main.h"
#include "foundation/collection/hash_map.h"
#include "foundation/memory/system_allocator.h"

namespace tundra {
namespace {

SystemAllocator g_system(nullptr);

// Random distinct keys: the first n are stored, the next n are absent.
const std::vector<u64>& keys(u32 n) {
  static std::vector<u64> cache;
  if (cache.size() != 2 * size_t(n)) {
    std::mt19937_64 rng(n);
    cache.clear();
    while (cache.size() < 2 * size_t(n)) {
      cache.push_back(rng());
    }
    std::sort(cache.begin(), cache.end());
    cache.erase(std::unique(cache.begin(), cache.end()), cache.end());
    std::shuffle(cache.begin(), cache.end(), rng);
  }
  return cache;
}

// The three tables behind one interface.
struct Tundra {
  HashMap<u64, u64> map{g_system};
  void insert(u64 k, u64 v) { map[k] = v; }
  const u64* find(u64 k) const {
    const u32 i = map.find(k);
    return i == HashMap<u64, u64>::END_OF_LIST ? nullptr : &map.entry(i).value;
  }
  void erase(u64 k) { map.erase(k); }
};

template <class Map> struct Std {
  Map map;
  void insert(u64 k, u64 v) { map[k] = v; }
  const u64* find(u64 k) const {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second;
  }
  void erase(u64 k) { map.erase(k); }
};

using StdUnordered = Std<std::unordered_map<u64, u64>>;
using AbslFlat = Std<absl::flat_hash_map<u64, u64>>;

template <class Table> void fill(Table& t, const std::vector<u64>& k, u32 n) {
  for (u32 i = 0; i < n; ++i)
    t.insert(k[i], i);
}

template <class Table> void insert(benchmark::State& state) {
  const u32 n = u32(state.range(0));
  const std::vector<u64>& k = keys(n);
  {
    Table warm_up;
    fill(warm_up, k, n);
  }
  for (auto _ : state) {
    Table t;
    fill(t, k, n);
    benchmark::DoNotOptimize(t.find(k[0]));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <class Table> void lookup(benchmark::State& state, u32 first) {
  const u32 n = u32(state.range(0));
  const std::vector<u64>& k = keys(n);
  Table t;
  fill(t, k, n);
  for (auto _ : state) {
    for (u32 i = first; i < first + n; ++i)
      benchmark::DoNotOptimize(t.find(k[i]));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <class Table> void hit(benchmark::State& state) { lookup<Table>(state, 0); }
template <class Table> void miss(benchmark::State& state) { lookup<Table>(state, u32(state.range(0))); }

template <class Table> void erase(benchmark::State& state) {
  const u32 n = u32(state.range(0));
  const std::vector<u64>& k = keys(n);
  for (auto _ : state) {
    state.PauseTiming();
    Table* t = new Table;
    fill(*t, k, n);
    state.ResumeTiming();
    for (u32 i = 0; i < n; ++i)
      t->erase(k[i]);
    state.PauseTiming();
    delete t;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

#define TABLE_BENCHMARKS(operation)                                      \
  BENCHMARK(operation<Tundra>)->RangeMultiplier(10)->Range(1000, 1000000);       \
  BENCHMARK(operation<StdUnordered>)->RangeMultiplier(10)->Range(1000, 1000000); \
  BENCHMARK(operation<AbslFlat>)->RangeMultiplier(10)->Range(1000, 1000000)

TABLE_BENCHMARKS(insert);
TABLE_BENCHMARKS(hit);
TABLE_BENCHMARKS(miss);
TABLE_BENCHMARKS(erase);

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_KEEPING_MEMORY()
