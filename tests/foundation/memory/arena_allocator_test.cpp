/*
 * Covers an allocator that carves requests out of large blocks taken from a page allocator, with a
 * link at the head of a block and a size word before each allocation. Freeing one allocation does
 * nothing; free_all() returns the blocks together. total_allocated() counts whole blocks while
 * requested() counts the bytes asked for.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/memory/arena_allocator.h"
#include "foundation/memory/page_allocator.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

constexpr u32 BLOCK = 131072;
constexpr u32 HEADER = ArenaAllocator::LINK_SIZE + ArenaAllocator::SIZE_WORD;

class ArenaAllocatorTest : public test::TracedTest {
protected:
  ~ArenaAllocatorTest() noexcept override {}
  // Must stay ahead of arena, which draws its blocks from it and has to be destroyed first.
  PageAllocator pages{"arena_test_pages", true};
  ArenaAllocator arena{"arena", pages, BLOCK, true};
};

TEST_F(ArenaAllocatorTest, BumpsThroughABlockBehindALinkAndSizeWords) {
  char* p = static_cast<char*>(arena.allocate(8, 4));
  EXPECT_EQ(arena.total_allocated(), BLOCK);
  EXPECT_EQ(uintptr_t(p - HEADER) % pages.page_size(), 0u);  // the block starts a page
  EXPECT_EQ(arena.allocated_size(p), 8u);
  char* q = static_cast<char*>(arena.allocate(20, 16));
  EXPECT_EQ(uintptr_t(q) % 16, 0u);
  // After the 8 bytes of p come the size word of q and at most 15 bytes of padding to reach a
  // multiple of 16.
  EXPECT_GE(q, p + 8 + ArenaAllocator::SIZE_WORD);
  EXPECT_LT(q, p + 8 + ArenaAllocator::SIZE_WORD + 16);
  EXPECT_EQ(arena.allocated_size(q), 20u);
  // 8 + 20, without size words or padding.
  EXPECT_EQ(arena.requested(), 28u);
  arena.deallocate(q);  // does nothing
  EXPECT_EQ(arena.allocated_size(q), 20u);
}

TEST_F(ArenaAllocatorTest, ARequestAboveTheBlockSizeTakesABlockOfItsOwnSize) {
  arena.allocate(8, 4);
  char* big = static_cast<char*>(arena.allocate(200000, 16));
  EXPECT_EQ(uintptr_t(big) % 16, 0u);
  // What is held beyond the first block is the size of the second.
  const u32 second = arena.total_allocated() - BLOCK;
  EXPECT_GE(second, 200000u + 2 * 16 + HEADER);
  big[199999] = 1;
  char* after = static_cast<char*>(arena.allocate(8, 4));
  EXPECT_GE(after, big + 200000 + ArenaAllocator::SIZE_WORD);  // continues in the new block
  EXPECT_EQ(arena.total_allocated(), BLOCK + second);
}

TEST_F(ArenaAllocatorTest, AnUnalignedRequestFillingWholePagesFitsItsBlock) {
  // Blocks are whole pages: this size would leave the block two bytes short if the block size
  // did not count the link word.
  const u32 size = 40 * pages.page_size() - 6;
  char* p = static_cast<char*>(arena.allocate(size, 1));
  EXPECT_GE(arena.total_allocated(), HEADER + size);
  // Touches the last byte, which would lie outside a block made too short.
  p[size - 1] = 1;
}

TEST_F(ArenaAllocatorTest, FreeAllGivesEveryBlockBack) {
  arena.allocate(100, 4);
  // BLOCK bytes plus the header do not fit a standard block, so free_all() has more than one block
  // to return.
  arena.allocate(BLOCK, 4);
  EXPECT_EQ(pages.total_allocated(), arena.total_allocated());
  arena.free_all();
  EXPECT_EQ(arena.total_allocated(), 0u);
  EXPECT_EQ(pages.total_allocated(), 0u);
  arena.allocate(8, 4);
  EXPECT_EQ(arena.total_allocated(), BLOCK);
}

}  // namespace
}  // namespace tundra
