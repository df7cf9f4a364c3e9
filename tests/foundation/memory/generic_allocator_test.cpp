#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "foundation/collection/vector.h"
#include "foundation/memory/generic_allocator.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/slot_allocator.h"
#include "tests/support/patience.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// A generic allocator over its own page, slot and heap allocators, as the allocator set builds it.
class GenericAllocatorTest : public test::TracedTest {
protected:
  ~GenericAllocatorTest() noexcept override {}

  PageAllocator pages{"test_pages", true};
  SlotAllocator slots{"test_slots", pages, true};
  HeapAllocator heap{"test_heap", pages, 2 * 1024 * 1024, true, true};
  GenericAllocator generic{"test_generic", pages, heap, slots, true};
};

TEST_F(GenericAllocatorTest, RoutesBySizeAndPageWaste) {
  ASSERT_EQ(pages.page_size(), 4096u);
  struct Case {
    u32 size;
    const TraceAllocator* to;
  };
  const Case cases[] = {{1, &generic.slot_trace()},     {1023, &generic.slot_trace()},
                        {1024, &generic.heap_trace()},  {4000, &generic.page_trace()},
                        {5000, &generic.heap_trace()},  {8192, &generic.page_trace()},
                        {200000, &generic.page_trace()}};
  for (const Case& c : cases) {
    const u32 before = c.to->allocations();
    void* p = generic.allocate(c.size, 8);
    EXPECT_EQ(c.to->allocations(), before + 1) << c.size;
    EXPECT_GE(generic.allocated_size(p), c.size);
    EXPECT_EQ(generic.total_allocated(), generic.allocated_size(p));
    generic.deallocate(p);
    EXPECT_EQ(c.to->allocations(), before) << c.size;
    EXPECT_EQ(generic.total_allocated(), 0u);
  }
  EXPECT_EQ(generic.slot_trace().peak_size(), 1024u);  // counts what the slot class holds
}

// A block's size, as the generic allocator and its trace allocators count it, depends on the
// request only: memory taken fresh from the system and memory reused after a free report alike.
TEST_F(GenericAllocatorTest, SizesAreTheSameForFreshAndReusedMemory) {
  const u32 requests[] = {10, 100, 1000, 1024, 5000, 40000, 100000, 3 << 20};
  auto allocate_all = [&](std::vector<void*>& blocks) {
    std::vector<u32> sizes;
    for (u32 size : requests) {
      blocks.push_back(generic.allocate(size, 8));
      sizes.push_back(generic.allocated_size(blocks.back()));
      EXPECT_GE(sizes.back(), size);
    }
    u32 sum = 0;
    for (u32 size : sizes)
      sum += size;
    EXPECT_EQ(generic.total_allocated(), sum);
    EXPECT_EQ(generic.slot_trace().size() + generic.heap_trace().size() + generic.page_trace().size(), sum);
    return sizes;
  };
  std::vector<void*> fresh;
  const std::vector<u32> fresh_sizes = allocate_all(fresh);
  for (void* p : fresh)
    generic.deallocate(p);
  EXPECT_GT(pages.cached_size(), 0u);
  std::vector<void*> reused;
  EXPECT_EQ(allocate_all(reused), fresh_sizes);
  for (void* p : reused)
    generic.deallocate(p);
  EXPECT_EQ(generic.total_allocated(), 0u);
}

TEST_F(GenericAllocatorTest, ZeroBytesCountNothing) {
  EXPECT_EQ(generic.allocate(0, 4), nullptr);
  EXPECT_EQ(generic.slot_trace().peak_allocations(), 0u);
  EXPECT_EQ(generic.total_allocated(), 0u);
  generic.deallocate(nullptr);
}

TEST_F(GenericAllocatorTest, ListsItsTraceAllocatorsAsParents) {
  Vector<Allocator*> parents(allocator);
  generic.add_backing_allocators(parents);
  ASSERT_EQ(parents.size(), 3u);
  EXPECT_STREQ(parents[0]->name(), "generic_slot");
  EXPECT_STREQ(parents[1]->name(), "generic_heap");
  EXPECT_STREQ(parents[2]->name(), "generic_page");
}

TEST_F(GenericAllocatorTest, AFreedPageBlockLeavesTheSet) {
  // The system tends to hand a freed range out again: the slot chunk taken next usually starts
  // where the page block was, and its first page goes to the fourth class to ask for one.
  void* page_block = generic.allocate(65536, 8);
  EXPECT_EQ(generic.page_trace().allocations(), 1u);
  generic.deallocate(page_block);
  void* small[4];
  for (u32 i = 0; i < 4; ++i)
    small[i] = generic.allocate(100 + 100 * i, 4);
  for (void* p : small)
    generic.deallocate(p);
  EXPECT_EQ(generic.slot_trace().allocations(), 0u);
  EXPECT_EQ(generic.page_trace().allocations(), 0u);
  EXPECT_EQ(slots.total_allocated(), 0u);
}

TEST_F(GenericAllocatorTest, BlocksMayBeFreedOnAnotherThread) {
  std::vector<void*> blocks;
  for (u32 size : {16u, 900u, 2000u, 8192u, 400000u})
    blocks.push_back(generic.allocate(size, 8));
  std::thread([&] {
    for (void* p : blocks)
      generic.deallocate(p);
  }).join();
  EXPECT_EQ(generic.total_allocated(), 0u);
  EXPECT_EQ(pages.total_allocated(), 2u * 1024 * 1024);  // the heap's initial block alone
}

// The slot and heap allocators run under the generic allocator's lock while it serves them, and
// take their own again when it is gone; a generic allocator that is not thread-safe leaves them
// their own locks, so they stay usable from any thread.
TEST(GenericAllocatorLockTest, SlotAndHeapAllocatorsRunUnderTheLockOfTheirOwner) {
  PageAllocator pages("lock_pages", true);
  SlotAllocator slots("lock_slots", pages, true);
  HeapAllocator heap("lock_heap", pages, 1024 * 1024, true, true);
  for (const bool thread_safe : {true, false}) {
    {
      GenericAllocator generic("lock_generic", pages, heap, slots, thread_safe);
      void* p = generic.allocate(100, 8);
      void* q = generic.allocate(2000, 8);
      EXPECT_EQ(generic.allocated_size(p), 112u);
      EXPECT_EQ(slots.total_allocated(), SlotAllocator::CHUNK_SIZE);  // readings lock from anywhere
#ifndef NDEBUG
      if (thread_safe) {
        EXPECT_FATAL(slots.allocate(8, 4), "Assertion failed: _owner->owned_by_caller()\n"
                                           "called without its owner's lock");
      }
#endif
      std::thread([&] {
        generic.deallocate(p);
        generic.deallocate(q);
      }).join();
    }
    std::thread([&] { slots.deallocate(slots.allocate(8, 4)); }).join();
    heap.deallocate(heap.allocate(100, 8));
    EXPECT_EQ(slots.total_allocated(), 0u);
  }
}

// A thread that runs one task at a time on request and stays alive between tasks, so that a test
// can read the figures while the thread's cache still holds what the task did.
class Helper {
public:
  Helper() : _thread([this] { run(); }) {}
  ~Helper() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stop = true;
    }
    _changed.notify_all();
    _thread.join();
  }
  // Runs the task on the helper and returns once it is done.
  void run_task(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(_mutex);
    _task = std::move(task);
    _done = false;
    _changed.notify_all();
    ASSERT_TRUE(_changed.wait_for(lock, std::chrono::seconds(i64(test::PATIENCE_SECONDS)), [&] { return _done; }));
  }

private:
  void run() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      _changed.wait(lock, [&] { return _stop || _task; });
      if (_stop)
        return;
      std::function<void()> task = std::move(_task);
      _task = nullptr;
      lock.unlock();
      task();
      lock.lock();
      _done = true;
      _changed.notify_all();
    }
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  std::function<void()> _task;
  bool _done = false;
  bool _stop = false;
  std::thread _thread;
};

// Small blocks taken on one thread and freed on others are counted exactly at every step, while
// the threads that took and freed them still hold their caches; the peaks are those of one
// thread allocating.
TEST_F(GenericAllocatorTest, FiguresStayExactWhenBlocksAreFreedOnOtherThreads) {
  const u32 sizes[] = {8, 24, 100, 500, 1000};
  std::vector<void*> blocks;
  u32 expected_size = 0;
  Helper taker;
  taker.run_task([&] {
    for (u32 round = 0; round < 40; ++round) {
      for (u32 size : sizes)
        blocks.push_back(generic.allocate(size, 8));
    }
  });
  for (void* p : blocks)
    expected_size += generic.allocated_size(p);
  EXPECT_EQ(generic.slot_trace().allocations(), blocks.size());
  EXPECT_EQ(generic.total_allocated(), expected_size);
  EXPECT_EQ(generic.slot_trace().peak_allocations(), blocks.size());
  EXPECT_EQ(generic.slot_trace().peak_size(), expected_size);
  // The main thread frees the first half, a second helper the rest, one block at a time with
  // the figures read after each.
  Helper freer;
  for (size_t i = 0; i < blocks.size(); ++i) {
    expected_size -= generic.allocated_size(blocks[i]);
    if (i < blocks.size() / 2)
      generic.deallocate(blocks[i]);
    else
      freer.run_task([&] { generic.deallocate(blocks[i]); });
    ASSERT_EQ(generic.slot_trace().allocations(), blocks.size() - i - 1) << i;
    ASSERT_EQ(generic.slot_trace().size(), expected_size) << i;
    ASSERT_EQ(generic.total_allocated(), expected_size) << i;
  }
  EXPECT_EQ(generic.slot_trace().peak_allocations(), blocks.size());
}

// A thread that filled its cache past the limit of several classes and ends gives every block
// back: the slot allocator holds nothing, and no reading of the figures was needed for it.
TEST_F(GenericAllocatorTest, AThreadThatEndsHandsItsCacheBack) {
  std::thread([&] {
    std::vector<void*> blocks;
    for (u32 round = 0; round < 3; ++round) {
      for (u32 i = 0; i < 3000; ++i)
        blocks.push_back(generic.allocate(8 + i % 1000, 8));
      for (void* p : blocks)
        generic.deallocate(p);
      blocks.clear();
    }
  }).join();
  for (u32 i = 0; i < SlotAllocator::CLASS_COUNT; ++i)
    EXPECT_EQ(slots.size_class(i).handed_out, 0u) << i;
  EXPECT_EQ(slots.total_allocated(), 0u);
  EXPECT_EQ(pages.total_allocated(), 2u * 1024 * 1024);  // the heap's initial block alone
  EXPECT_EQ(generic.slot_trace().allocations(), 0u);
}

// Frees a block from a thread-local object's destructor that runs after the thread has handed
// its caches back (it was made before the first cache, so it goes after).
struct LateFree {
  GenericAllocator* generic = nullptr;
  void* block = nullptr;
  ~LateFree() {
    if (generic) {
      generic->deallocate(block);
      generic->deallocate(generic->allocate(48, 8));
    }
  }
};
thread_local LateFree t_late_free;

TEST_F(GenericAllocatorTest, BlocksFreedAfterTheThreadHandedItsCacheBackGoStraightBack) {
  void* block = generic.allocate(40, 8);
  std::thread([&] {
    t_late_free.generic = &generic;
    t_late_free.block = block;
    generic.deallocate(generic.allocate(40, 8));  // the thread's first cache
  }).join();
  EXPECT_EQ(generic.slot_trace().allocations(), 0u);
  EXPECT_EQ(slots.total_allocated(), 0u);
}

// The leak check at destruction finds a small block leaked on another thread, whether that
// thread has ended (its figures settled) or still runs with them in its cache.
TEST(GenericAllocatorLeakTest, FindsABlockLeakedOnAnotherThread) {
  for (const bool thread_ends_first : {true, false}) {
    PageAllocator pages("leak_pages", true);
    SlotAllocator slots("leak_slots", pages, true);
    HeapAllocator heap("leak_heap", pages, 1024 * 1024, true, true);
    auto* generic = new GenericAllocator("leak_generic", pages, heap, slots, true);
    void* leaked = nullptr;
    {
      auto helper = std::make_unique<Helper>();
      helper->run_task([&] {
        leaked = generic->allocate(48, 8);
        generic->deallocate(generic->allocate(48, 8));
      });
      if (thread_ends_first)
        helper.reset();
      EXPECT_FATAL(delete generic,
                   "Assertion failed: _size == 0 && _allocations == 0\n"
                   "Trace allocator not empty on shutdown generic_slot 1 48")
          << thread_ends_first;
    }
    slots.deallocate(leaked);  // the slot allocator is its own again
  }
}

// Eight threads allocate and free a random mix, handing a share of their blocks to the others to
// free; every block's contents are checked before it goes back.
TEST_F(GenericAllocatorTest, EightThreadsKeepEveryBlockIntact) {
  struct Block {
    u8* p;
    u32 size;
    u32 key;
  };
  // Contents from a generator started at the block's key, a word at a time.
  auto fill = [](const Block& b) {
    u32 x = b.key;
    u32 i = 0;
    for (; i + 4 <= b.size; i += 4) {
      x = x * 1664525u + 1013904223u;
      memcpy(b.p + i, &x, 4);
    }
    for (; i < b.size; ++i)
      b.p[i] = u8(b.key);
  };
  auto intact = [](const Block& b) {
    u32 x = b.key;
    u32 i = 0;
    for (; i + 4 <= b.size; i += 4) {
      x = x * 1664525u + 1013904223u;
      if (memcmp(b.p + i, &x, 4) != 0)
        return false;
    }
    for (; i < b.size; ++i) {
      if (b.p[i] != u8(b.key))
        return false;
    }
    return true;
  };
  std::mutex exchange_lock;
  std::vector<Block> exchange;
  std::atomic<u32> damaged{0};

  auto worker = [&](u32 index) {
    std::mt19937 rng(1000 + index);
    std::vector<Block> mine;
    for (u32 step = 0; step < 2000; ++step) {
      const u32 action = rng() % 100;
      if (action < 50 || mine.empty()) {
        const u32 kind = rng() % 100;
        const u32 size = kind < 70 ? 1 + rng() % 1023 : kind < 99 ? 1024 + rng() % 64512 : 1048576 + rng() % 1048576;
        Block b{static_cast<u8*>(generic.allocate(size, 8)), size, u32(rng())};
        fill(b);
        mine.push_back(b);
      } else if (action < 85) {
        const size_t i = rng() % mine.size();
        if (!intact(mine[i]))
          ++damaged;
        generic.deallocate(mine[i].p);
        mine[i] = mine.back();
        mine.pop_back();
      } else if (action < 93) {
        std::lock_guard<std::mutex> lock(exchange_lock);
        exchange.push_back(mine.back());
        mine.pop_back();
      } else {
        Block b;
        {
          std::lock_guard<std::mutex> lock(exchange_lock);
          if (exchange.empty())
            continue;
          b = exchange.back();
          exchange.pop_back();
        }
        if (!intact(b))
          ++damaged;
        generic.deallocate(b.p);
      }
    }
    for (const Block& b : mine) {
      if (!intact(b))
        ++damaged;
      generic.deallocate(b.p);
    }
  };
  std::vector<std::thread> threads;
  for (u32 i = 0; i < 8; ++i)
    threads.emplace_back(worker, i);
  for (std::thread& t : threads)
    t.join();
  for (const Block& b : exchange) {
    if (!intact(b))
      ++damaged;
    generic.deallocate(b.p);
  }
  EXPECT_EQ(damaged.load(), 0u);
  EXPECT_EQ(generic.total_allocated(), 0u);
  EXPECT_EQ(generic.page_trace().allocations() + generic.heap_trace().allocations() +
                generic.slot_trace().allocations(),
            0u);
}

}  // namespace
}  // namespace tundra
