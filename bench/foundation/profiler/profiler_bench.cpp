// A profiler scope's begin and end against two clock reads, run from a release build:
//   build/release/bin/bench_foundation_profiler
// Times are per pair (per pair of reads for the peer).

#include <benchmark/benchmark.h>

#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/thread_profiler.h"
#include "platform/os/clock.h"

namespace tundra {
namespace {

Profiler* g_profiler = nullptr;

// The peer: the two counter reads a scope cannot do without.
void BM_TwoClockReads(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(performance_counter());
    benchmark::DoNotOptimize(performance_counter());
  }
}
BENCHMARK(BM_TwoClockReads);

// Pairs inside an open outer scope, as most scopes of a frame are: recording only. The outer
// scope is closed and the profiler emptied now and then (untimed) so the events do not pile up.
void BM_NestedScopePair(benchmark::State& state) {
  constexpr u32 PER_OUTER = 4096;
  profiler::enter_scope("frame");
  u32 n = 0;
  for (auto _ : state) {
    { ProfilerScope scope("scope"); }
    if (++n == PER_OUTER) {
      state.PauseTiming();
      profiler::leave_scope();
      g_profiler->update();
      profiler::enter_scope("frame");
      n = 0;
      state.ResumeTiming();
    }
  }
  profiler::leave_scope();
  g_profiler->update();
}
BENCHMARK(BM_NestedScopePair);

// Outermost pairs: each end hands its two events over to the profiler under its lock.
void BM_OutermostScopePair(benchmark::State& state) {
  constexpr u32 PER_UPDATE = 4096;
  u32 n = 0;
  for (auto _ : state) {
    { ProfilerScope scope("scope"); }
    if (++n == PER_UPDATE) {
      state.PauseTiming();
      g_profiler->update();
      n = 0;
      state.ResumeTiming();
    }
  }
  g_profiler->update();
}
BENCHMARK(BM_OutermostScopePair);

}  // namespace
}  // namespace tundra

int main(int argc, char** argv) {
  using namespace tundra;
  memory_globals_init();
  g_profiler = default_allocator()->make_new<Profiler>(*default_allocator(), nullptr);
  create_thread_profiler(*default_allocator(), *g_profiler);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  destroy_thread_profiler(*default_allocator());
  default_allocator()->make_delete(g_profiler);
  memory_globals_shutdown();
  return 0;
}
