// CriticalSection against std::mutex: entering and leaving with no other thread, and 8 threads
// taking turns on one lock around a shared counter. Time per enter/leave pair.
#include <benchmark/benchmark.h>

#include <mutex>

#include "platform/os/critical_section.h"

namespace tundra {
namespace {

CriticalSection g_section;
std::mutex g_mutex;
u64 g_counter = 0;

void critical_section(benchmark::State& state) {
  for (auto _ : state) {
    g_section.enter();
    ++g_counter;
    g_section.leave();
  }
  state.SetItemsProcessed(state.iterations());
}

void std_mutex(benchmark::State& state) {
  for (auto _ : state) {
    g_mutex.lock();
    ++g_counter;
    g_mutex.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(critical_section);
BENCHMARK(std_mutex);
BENCHMARK(critical_section)->Threads(8)->UseRealTime();
BENCHMARK(std_mutex)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace tundra

BENCHMARK_MAIN();
