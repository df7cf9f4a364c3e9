/*
 * Checks a heap built on page blocks or on a fixed buffer: alignment, reported sizes, ownership,
 * growth, and what happens on misuse. Most tests start with one 2 MiB block from a tracked page
 * allocator, so the page total shows when the heap takes or returns memory. A filler allocation
 * uses up that first block where a test needs later requests to get blocks of their own. Blocks
 * must be freed before their heap is destroyed, because destroying a heap that still holds any is
 * a fatal error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/collection/vector.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/mspace.h"
#include "foundation/memory/page_allocator.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

constexpr u32 MIB = 1024 * 1024;

// The page allocator is a fixture member, so it outlives the heaps that the test bodies build on
// it.
class HeapAllocatorTest : public test::TracedTest {
protected:
  ~HeapAllocatorTest() noexcept override {}
  PageAllocator pages{"heap_test_pages", true};
};

TEST_F(HeapAllocatorTest, BlocksCarryOneSizeWord) {
  HeapAllocator heap("heap", pages, 2 * MIB, true, true);
  EXPECT_EQ(heap.total_allocated(), 2 * MIB);
  for (u32 size : {1u, 13u, 24u, 25u, 100u, 1000u, 100000u}) {
    void* p = heap.allocate(size, 4);
    EXPECT_EQ(uintptr_t(p) % mspace::ALIGNMENT, 0u);
    EXPECT_EQ(heap.allocated_size(p), mspace::chunk_size_for(size) - mspace::CHUNK_OVERHEAD) << size;
    heap.deallocate(p);
  }
  // Null is valid input: it has size 0, and freeing it does nothing that stops the heap from
  // ending normally.
  EXPECT_EQ(heap.allocated_size(nullptr), 0u);
  heap.deallocate(nullptr);
}

TEST_F(HeapAllocatorTest, HonoursPowerOfTwoAlignments) {
  HeapAllocator heap("heap", pages, 2 * MIB, true, true);
  EXPECT_FATAL(heap.allocate(16, 3), "Assertion failed: (align & (align - 1)) == 0\nalignment must be a power of 2");
  // Blocks stay live until the end, so each aligned request has to be placed among the earlier
  // ones. Filling every requested byte would damage a neighbour if a block were too short.
  std::vector<void*> blocks;
  for (u32 align : {32u, 64u, 4096u}) {
    for (u32 size : {1u, 100u, 5000u}) {
      void* p = heap.allocate(size, align);
      EXPECT_EQ(uintptr_t(p) % align, 0u);
      EXPECT_GE(heap.allocated_size(p), size);
      memset(p, 0xAB, size);
      blocks.push_back(p);
    }
  }
  for (void* p : blocks)
    heap.deallocate(p);
}

TEST_F(HeapAllocatorTest, LargeRequestsTakeDirectBlocksGivenBackAtOnce) {
  HeapAllocator heap("heap", pages, 2 * MIB, true, true);
  void* filler = heap.allocate(2 * MIB - 200000, 4);  // no free chunk left for 300,000 bytes
  void* p = heap.allocate(300000, 4);
  // The filler leaves less than 200,000 bytes, so the request gets a second block of 2 MiB, taking
  // both totals from 2 to 4 MiB.
  EXPECT_EQ(heap.used_blocks(), 2u);
  EXPECT_EQ(heap.total_allocated(), 4 * MIB);
  EXPECT_EQ(pages.total_allocated(), 4 * MIB);
  EXPECT_TRUE(heap.owns(p));
  // The usable size is what remains of the whole step after overhead, far more than the 300,000
  // bytes asked for.
  EXPECT_EQ(heap.allocated_size(p), mspace::GRANULARITY - 32 - mspace::DIRECT_CHUNK_OVERHEAD);
  heap.deallocate(p);
  EXPECT_EQ(heap.used_blocks(), 1u);
  EXPECT_EQ(pages.total_allocated(), 2 * MIB);
  EXPECT_FALSE(heap.owns(p));
  heap.deallocate(filler);
}

// Ownership is what the generic allocator routes frees by: every byte of every block the heap
// holds, whatever order the blocks came and went in, and nothing else.
TEST_F(HeapAllocatorTest, OwnsExactlyTheBytesOfItsBlocks) {
  HeapAllocator heap("heap", pages, 2 * MIB, true, true);
  std::mt19937 rng(3);
  void* filler = heap.allocate(2 * MIB - 200000, 4);  // the initial block holds no more blocks
  std::vector<char*> direct;                        // each in a block of its own
  // Sizes run from 300,000 to 1,299,999, so even the smallest cannot fit behind the filler: 40
  // direct blocks and the initial one make 41.
  for (u32 i = 0; i < 40; ++i)
    direct.push_back(static_cast<char*>(heap.allocate(300000 + rng() % 1000000, 16)));
  EXPECT_EQ(heap.used_blocks(), 41u);
  // Shuffling with a fixed seed makes blocks leave in an order unrelated to their allocation, yet
  // the same on every run.
  std::shuffle(direct.begin(), direct.end(), rng);
  std::vector<char*> freed(direct.begin(), direct.begin() + 20);
  for (char* p : freed)
    heap.deallocate(p);
  direct.erase(direct.begin(), direct.begin() + 20);
  for (char* p : direct) {
    EXPECT_TRUE(heap.owns(p));
    // The last usable byte is checked too, as an ownership test that knew only block starts would
    // pass the line above.
    EXPECT_TRUE(heap.owns(p + heap.allocated_size(p) - 1));
  }
  for (char* p : freed)
    EXPECT_FALSE(heap.owns(p));
  EXPECT_TRUE(heap.owns(filler));
  char on_stack;
  EXPECT_FALSE(heap.owns(&on_stack));
  EXPECT_FALSE(heap.owns(nullptr));
  for (char* p : direct)
    heap.deallocate(p);
  heap.deallocate(filler);
  EXPECT_EQ(heap.used_blocks(), 1u);
}

TEST_F(HeapAllocatorTest, AHeapOverABufferCannotGrow) {
  alignas(16) static unsigned char buffer[64 * 1024];
  auto* owner = new HeapAllocator("fixed", buffer, sizeof buffer, true);
  HeapAllocator& heap = *owner;
  EXPECT_EQ(heap.total_allocated(), sizeof buffer);
  // Nothing has been allocated yet: ownership follows the range of the buffer, not the chunks
  // handed out.
  EXPECT_TRUE(heap.owns(buffer + 100));
  Vector<Allocator*> parents(allocator);
  heap.add_backing_allocators(parents);
  ASSERT_EQ(parents.size(), 1u);
  // The list has one entry and it is null, so code that walks parents must expect null entries.
  EXPECT_EQ(parents[0], nullptr);
  void* p = heap.allocate(1000, 4);
  EXPECT_FATAL(heap.allocate(64 * 1024, 4), "Assertion failed: _can_grow\nHeap cannot grow.");
  // In a heap that can grow, a request this large could take a direct block; here it meets the
  // same assertion as the smaller one.
  EXPECT_FATAL(heap.allocate(400 * 1024, 4), "Assertion failed: _can_grow\nHeap cannot grow.");
  heap.deallocate(p);
  // This block is never freed, which is what makes the delete below fail its check.
  EXPECT_NE(heap.allocate(32 * 1024, 4), nullptr);  // the heap is intact after the failures
  EXPECT_FATAL(delete owner, "Assertion failed: total == 0\n");
}

TEST_F(HeapAllocatorTest, MspaceRefusesATooSmallBlock) {
  alignas(16) unsigned char small[512];
  EXPECT_FATAL(HeapAllocator("tiny", small, sizeof small, false), "Assertion failed: _mspace != NULL\nfailed to create heap");
  // Creation itself reports failure by returning null; the constructor above turns that into a
  // fatal error.
  EXPECT_EQ(mspace::create(small, sizeof small, nullptr, nullptr, nullptr), nullptr);
}

// Both allocators are made inside the death statement, so only the child process has its heap
// damaged.
TEST(HeapAllocatorDeathTest, ASecondFreeEndsTheProcess) {
  EXPECT_DEATH(
      {
        PageAllocator pages("death_pages", true);
        HeapAllocator heap("heap", pages, 2 * MIB, true, true);
        void* a = heap.allocate(100, 4);
        void* b = heap.allocate(100, 4);  // keeps a from joining the top
        heap.deallocate(a);
        heap.deallocate(a);
        (void)b;
      },
      "");
}

// Random sizes across every path (bins, tries, designated victim, top, growth, direct blocks,
// trims) with each block's contents checked before it is freed.
TEST_F(HeapAllocatorTest, RandomMixKeepsEveryBlockIntact) {
  auto* heap = new HeapAllocator("heap", pages, 2 * MIB, true, true);
  std::mt19937 rng(12345);
  struct Live {
    u8* p;
    u32 size;
    u8 fill;
  };
  std::vector<Live> live;
  for (u32 step = 0; step < 20000; ++step) {
    // With 55 allocations to 45 frees per hundred steps, the live set grows by about 2,000 blocks
    // over the run.
    if (live.empty() || rng() % 100 < 55) {
      const u32 kind = rng() % 100;
      // Of a hundred requests about 60 are under 256 bytes, 30 under 8 KiB, 8 under 200,000 and 2
      // between 250,000 and 849,999. Size 0 can occur and must still give an owned pointer.
      const u32 size = kind < 60 ? rng() % 256 : kind < 90 ? rng() % 8192 : kind < 98 ? rng() % 200000 : 250000 + rng() % 600000;
      // One request in ten asks for 32, 64, 128, 256 or 512.
      const u32 align = (rng() % 10 == 0) ? (32u << (rng() % 5)) : 8;
      u8* p = static_cast<u8*>(heap->allocate(size, align));
      ASSERT_EQ(uintptr_t(p) % align, 0u);
      ASSERT_GE(heap->allocated_size(p), size);
      ASSERT_TRUE(heap->owns(p));
      const u8 fill = u8(rng());
      memset(p, fill, size);
      live.push_back({p, size, fill});
    } else {
      const size_t i = rng() % live.size();
      // Checks the first 65 bytes one by one, then every 61st (125, 186 and so on), which keeps
      // large blocks cheap to verify.
      for (u32 j = 0; j < live[i].size; j += (j < 64 ? 1 : 61))
        ASSERT_EQ(live[i].p[j], live[i].fill) << "block of " << live[i].size << " damaged at " << j;
      heap->deallocate(live[i].p);
      // Order does not matter, so the last entry fills the gap; this also holds when the freed
      // entry is the last.
      live[i] = live.back();
      live.pop_back();
    }
  }
  EXPECT_GT(heap->used_blocks(), 1u);
  for (const Live& l : live)
    heap->deallocate(l.p);
  // The heap must go before the final check, since its remaining blocks return to the page
  // allocator on destruction.
  delete heap;
  EXPECT_EQ(pages.total_allocated(), 0u);
}

}  // namespace
}  // namespace tundra
