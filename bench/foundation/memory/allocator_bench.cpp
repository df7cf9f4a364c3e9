// The engine's default allocator against two C heaps, and scratch scopes of the temp allocator
// against malloc/free on both: glibc, reached through its own symbols in libc.so.6 (this program
// links mimalloc, which takes over plain malloc), and mimalloc as the ceiling. Run from a release
// build; compare the rates of one run.
#include <benchmark/benchmark.h>
#include <mimalloc.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/support/glibc_heap.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {
namespace {

struct Engine {
  static void* allocate(u32 size) { return default_allocator()->allocate(size, 8); }
  static void release(void* p) { default_allocator()->deallocate(p); }
};
struct Mimalloc {
  static void* allocate(u32 size) { return mi_malloc(size); }
  static void release(void* p) { mi_free(p); }
};

enum Range { SMALL, MEDIUM, LARGE };
constexpr u32 TABLE_SIZE = 4096;

// Sizes drawn once with a fixed random start, so every allocator sees the same sequence.
const std::vector<u32>& sizes(Range range) {
  static std::vector<u32> tables[3];
  std::vector<u32>& t = tables[range];
  if (t.empty()) {
    std::mt19937 rng(42);
    const u32 lo[] = {8, 1024, 1024 * 1024};
    const u32 hi[] = {1023, 64 * 1024, 4 * 1024 * 1024};
    for (u32 i = 0; i < TABLE_SIZE; ++i)
      t.push_back(lo[range] + rng() % (hi[range] - lo[range] + 1));
  }
  return t;
}

// Each iteration frees the oldest of a ring of live blocks and allocates a new one in its place
// (and touches it), per thread.
template <class A> void churn(benchmark::State& state) {
  const Range range = Range(state.range(0));
  const std::vector<u32>& table = sizes(range);
  const u32 live = range == LARGE ? 16 : 1024;
  std::vector<void*> ring(live, nullptr);
  u32 i = u32(state.thread_index()) * 97;
  for (auto _ : state) {
    void*& slot = ring[i % live];
    A::release(slot);
    const u32 size = table[i & (TABLE_SIZE - 1)];
    slot = A::allocate(size);
    static_cast<char*>(slot)[0] = 1;
    benchmark::DoNotOptimize(slot);
    ++i;
  }
  for (void* p : ring)
    A::release(p);
  state.SetItemsProcessed(state.iterations());
}

// Pairs of threads: the even one allocates and hands each block over a single-producer ring, the
// odd one frees it, so every free happens on another thread than its allocation.
struct Handover {
  static constexpr u32 SIZE = 256;
  std::atomic<u64> head{0};
  std::atomic<u64> tail{0};
  void* slots[SIZE];
};
Handover g_handovers[4];

template <class A> void producer_consumer(benchmark::State& state) {
  const std::vector<u32>& table = sizes(Range(state.range(0)));
  Handover& h = g_handovers[state.thread_index() / 2];
  const bool producer = state.thread_index() % 2 == 0;
  u32 i = u32(state.thread_index()) * 31;
  for (auto _ : state) {
    if (producer) {
      void* p = A::allocate(table[i++ & (TABLE_SIZE - 1)]);
      static_cast<char*>(p)[0] = 1;
      const u64 head = h.head.load(std::memory_order_relaxed);
      while (head - h.tail.load(std::memory_order_acquire) >= Handover::SIZE) {
      }
      h.slots[head % Handover::SIZE] = p;
      h.head.store(head + 1, std::memory_order_release);
    } else {
      const u64 tail = h.tail.load(std::memory_order_relaxed);
      while (h.head.load(std::memory_order_acquire) == tail) {
      }
      void* p = h.slots[tail % Handover::SIZE];
      h.tail.store(tail + 1, std::memory_order_release);
      A::release(p);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One scratch scope: a number of small blocks (8 to 255 bytes), all gone at the end.
void BM_scratch_temp_allocator(benchmark::State& state) {
  const std::vector<u32>& table = sizes(SMALL);
  const u32 count = u32(state.range(0));
  u32 i = 0;
  for (auto _ : state) {
    TempAllocator scratch;
    for (u32 k = 0; k < count; ++k) {
      void* p = scratch.allocate(table[i++ & (TABLE_SIZE - 1)] / 4, 8);
      benchmark::DoNotOptimize(p);
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The same blocks from a C heap, each freed at the end of the scope.
template <class A> void scratch_heap(benchmark::State& state) {
  const std::vector<u32>& table = sizes(SMALL);
  const u32 count = u32(state.range(0));
  u32 i = 0;
  std::vector<void*> blocks(count);
  for (auto _ : state) {
    for (u32 k = 0; k < count; ++k) {
      blocks[k] = A::allocate(table[i++ & (TABLE_SIZE - 1)] / 4);
      benchmark::DoNotOptimize(blocks[k]);
    }
    for (u32 k = 0; k < count; ++k)
      A::release(blocks[k]);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

const bool g_described = (describe_plain_malloc(), true);

#define TUNDRA_CHURN(A)                                                                              \
  BENCHMARK_TEMPLATE(churn, A)->Name("churn/" #A)->Arg(SMALL)->Arg(MEDIUM)->Arg(LARGE)->UseRealTime(); \
  BENCHMARK_TEMPLATE(churn, A)->Name("churn/" #A)->Arg(SMALL)->Arg(MEDIUM)->Arg(LARGE)->Threads(2)->UseRealTime(); \
  BENCHMARK_TEMPLATE(churn, A)->Name("churn/" #A)->Arg(SMALL)->Arg(MEDIUM)->Arg(LARGE)->Threads(8)->UseRealTime(); \
  BENCHMARK_TEMPLATE(producer_consumer, A)->Name("handover/" #A)->Arg(SMALL)->Arg(MEDIUM)->Threads(8)->UseRealTime();

TUNDRA_CHURN(Engine)
TUNDRA_CHURN(Glibc)
TUNDRA_CHURN(Mimalloc)
BENCHMARK(BM_scratch_temp_allocator)->Name("scratch/TempAllocator")->Arg(16)->Arg(256);
BENCHMARK_TEMPLATE(scratch_heap, Glibc)->Name("scratch/Glibc")->Arg(16)->Arg(256);
BENCHMARK_TEMPLATE(scratch_heap, Mimalloc)->Name("scratch/Mimalloc")->Arg(16)->Arg(256);

}  // namespace
}  // namespace tundra
