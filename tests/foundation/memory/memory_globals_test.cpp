#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/memory/allocator_registry.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/memory_report.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// This executable runs with the allocator set built around all its tests.
class MemoryGlobals : public test::TracedTest {};

TEST_F(MemoryGlobals, RegistryHoldsTheSetInOrderWithoutTheBootstrapHeap) {
  AllocatorRegistry* registry = allocator_registry();
  ASSERT_NE(registry, nullptr);
  const char* names[] = {"debug_allocator", "page_allocator",   "system_allocator", "slot_allocator",
                         "heap_allocator",  "application_static_allocator", "generic_allocator",
                         "generic_page",    "generic_heap",     "generic_slot"};
  int i = 0;
  for (const char* name : names) {
    Allocator* a = registry->get(i++);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_STREQ(a->name(), name);
  }
  EXPECT_EQ(registry->get(i), &allocator);  // the fixture's own, made after the set
  EXPECT_EQ(registry->get(i + 1), nullptr);
  EXPECT_EQ(registry->get(1000), nullptr);
}

// A game holds thousands of named allocators at once (a blender and a scene-graph link per
// animated unit each have one): the registry takes them all, far beyond the bootstrap heap.
TEST_F(MemoryGlobals, RegistryHoldsThousandsOfNamedAllocators) {
  AllocatorRegistry* registry = allocator_registry();
  int before = 0;
  while (registry->get(before))
    ++before;
  constexpr int COUNT = 20000;
  std::vector<std::unique_ptr<SystemAllocator>> many;
  for (int i = 0; i < COUNT; ++i)
    many.push_back(std::make_unique<SystemAllocator>("unit"));
  EXPECT_EQ(registry->get(before), many.front().get());
  EXPECT_EQ(registry->get(before + COUNT - 1), many.back().get());
  EXPECT_EQ(registry->get(before + COUNT), nullptr);
  many.erase(many.begin(), many.begin() + COUNT / 2);
  EXPECT_EQ(registry->get(before), many.front().get());
  many.clear();
  EXPECT_EQ(registry->get(before), nullptr);
}

TEST_F(MemoryGlobals, AccessorsReachTheSet) {
  EXPECT_STREQ(default_allocator()->name(), "generic_allocator");
  EXPECT_STREQ(debug_allocator()->name(), "debug_allocator");
  EXPECT_STREQ(page_allocator()->name(), "page_allocator");
  EXPECT_STREQ(application_static_allocator()->name(), "application_static_allocator");
  // The 10 MiB block holds the heap object, then its buffer.
  EXPECT_EQ(debug_allocator()->total_allocated(), 10485760u - ((sizeof(HeapAllocator) + 15) & ~15u));
  void* p = default_allocator()->allocate(100, 8);
  EXPECT_NE(p, nullptr);
  default_allocator()->deallocate(p);
}

TEST_F(MemoryGlobals, EachThreadHasItsOwnTempMemory) {
  TempMemory* mine = thread_temp_memory();
  EXPECT_EQ(thread_temp_memory(), mine);
  TempMemory* other = nullptr;
  std::thread([&] {
    other = thread_temp_memory();
    TempAllocator scope;
    EXPECT_NE(scope.allocate(64, 8), nullptr);
  }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, mine);
  TempAllocator scope;
  Vector<Allocator*> parents(allocator);
  scope.add_backing_allocators(parents);
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(parents[0], page_allocator());
}

TEST_F(MemoryGlobals, ThreadAllocatorLivesOnTheApplicationStaticArena) {
  create_thread_allocator();
  TraceAllocator* thread = thread_allocator();
  ASSERT_NE(thread, nullptr);
  EXPECT_STREQ(thread->name(), "thread");
  EXPECT_EQ(&thread->backing(), default_allocator());
  EXPECT_EQ(application_static_allocator()->allocated_size(thread), sizeof(TraceAllocator));
}

// Shutdown happens once per process: check it in a child.
TEST(MemoryGlobalsDeathTest, ShutdownLeavesOnlyTheDebugAllocator) {
  EXPECT_EXIT(
      {
        thread_temp_memory();
        memory_globals_shutdown();
        bool ok = default_allocator() == nullptr && page_allocator() == nullptr && allocator_registry() == nullptr;
        void* p = debug_allocator()->allocate(1000, 8);
        ok = ok && p != nullptr;
        debug_allocator()->deallocate(p);
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MemoryGlobalsDeathTest, ShutdownReportsWhatWasNotReturned) {
  EXPECT_EXIT(
      {
        default_allocator()->allocate(10, 4);
        try {
          memory_globals_shutdown();
        } catch (const std::runtime_error& e) {
          fprintf(stderr, "%s\n", e.what());
        }
        exit(0);
      },
      ::testing::ExitedWithCode(0), "Trace allocator not empty on shutdown generic_slot 1 12");
}

}  // namespace
}  // namespace tundra

namespace tundra {
namespace {

// Every lock of the memory system in use at once: eight threads allocate through the default
// allocator (slot, heap and page blocks), open temp scopes, create and destroy named allocators
// and free blocks that other threads allocated, while the main thread prints the memory report
// (the registry's lock, then each allocator's). Under the thread sanitizer a lock taken out of
// order or a counter read outside its lock is reported; anywhere, a block must come back intact.
TEST_F(MemoryGlobals, EightThreadsAllocateAndFreeAcrossThreadsWhileTheReportRuns) {
  Allocator& generic = *default_allocator();
  std::ostringstream first;
  print_memory_report(first);  // the main thread's temp memory exists from here on
  const u32 generic_before = generic.total_allocated();
  const u32 pages_before = page_allocator()->total_allocated();
  struct Block {
    u8* p;
    u32 size;
    u8 tag;
  };
  std::mutex exchange_lock;
  std::vector<Block> exchange;
  std::atomic<u32> damaged{0};
  std::atomic<u32> running{8};
  auto intact = [](const Block& b) {
    for (u32 i = 0; i < b.size; i += 97) {
      if (b.p[i] != b.tag)
        return false;
    }
    return b.p[b.size - 1] == b.tag;
  };
  auto worker = [&](u32 index) {
    std::mt19937 rng(index);
    std::vector<Block> mine;
    // A temp memory of the worker's own, unlike the thread's, gives everything back when it ends.
    TempMemory scratch(*page_allocator(), TempMemory::PAGE_SIZE, TempMemory::FREE_PAGE_LIMIT, generic);
    for (u32 step = 0; step < 1500; ++step) {
      const u32 action = rng() % 100;
      if (action < 45 || mine.empty()) {
        const u32 kind = rng() % 100;
        const u32 size = kind < 70 ? 1 + rng() % 1023 : kind < 98 ? 1024 + rng() % 64512 : (1 << 20) + rng() % (3 << 20);
        Block b{static_cast<u8*>(generic.allocate(size, 8)), size, u8(rng())};
        memset(b.p, b.tag, size);
        mine.push_back(b);
      } else if (action < 75) {
        const size_t i = rng() % mine.size();
        damaged += !intact(mine[i]);
        generic.deallocate(mine[i].p);
        mine[i] = mine.back();
        mine.pop_back();
      } else if (action < 85) {
        std::lock_guard<std::mutex> lock(exchange_lock);
        exchange.push_back(mine.back());
        mine.pop_back();
      } else if (action < 93) {
        Block b{nullptr, 0, 0};
        {
          std::lock_guard<std::mutex> lock(exchange_lock);
          if (!exchange.empty()) {
            b = exchange.back();
            exchange.pop_back();
          }
        }
        if (b.p) {
          damaged += !intact(b);
          generic.deallocate(b.p);
        }
      } else if (action < 97) {
        TempAllocator scope(scratch);
        for (u32 k = 0; k < 20; ++k)
          memset(scope.allocate(1 + rng() % 6000, 16), 1, 1);
      } else {
        TraceAllocator named("worker_trace", generic);
        named.deallocate(named.allocate(100, 8));
      }
    }
    for (const Block& b : mine) {
      damaged += !intact(b);
      generic.deallocate(b.p);
    }
    --running;
  };
  std::vector<std::thread> threads;
  for (u32 i = 0; i < 8; ++i)
    threads.emplace_back(worker, i);
  u32 reports = 0;
  do {
    std::ostringstream out;
    print_memory_report(out);
    EXPECT_NE(out.str().find("page_allocator"), std::string::npos);
    ++reports;
  } while (running.load() != 0);
  for (std::thread& t : threads)
    t.join();
  for (const Block& b : exchange) {
    damaged += !intact(b);
    generic.deallocate(b.p);
  }
  EXPECT_GT(reports, 0u);
  EXPECT_EQ(damaged.load(), 0u);
  EXPECT_EQ(generic.total_allocated(), generic_before);
  EXPECT_EQ(page_allocator()->total_allocated(), pages_before);
}

}  // namespace
}  // namespace tundra
