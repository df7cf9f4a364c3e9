#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "foundation/memory/page_allocator.h"
#include "foundation/memory/slot_allocator.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class SlotAllocatorTest : public test::TracedTest {
protected:
  ~SlotAllocatorTest() noexcept override {}
  PageAllocator pages{"slot_test_pages", true};
  SlotAllocator slots{"slots", pages, true};
};

TEST_F(SlotAllocatorTest, HeaderKeepsItsFieldOrderAndTheChunkCounterAtTheEnd) {
  using H = SlotAllocator::PageHeader;
  EXPECT_EQ(offsetof(H, owner), 0u);
  EXPECT_EQ(offsetof(H, previous_free_page), 0u);
  EXPECT_EQ(offsetof(H, slot_size), sizeof(void*));
  EXPECT_EQ(offsetof(H, next_free_page), sizeof(void*));
  EXPECT_LT(offsetof(H, slots), offsetof(H, free_slots));
  EXPECT_LT(offsetof(H, free_slots), offsetof(H, bump));
  EXPECT_LT(offsetof(H, bump), offsetof(H, free_list));
  EXPECT_LT(offsetof(H, free_list), offsetof(H, previous_page));
  EXPECT_LT(offsetof(H, previous_page), offsetof(H, next_page));
  EXPECT_LT(offsetof(H, next_page), offsetof(H, previous_free));
  EXPECT_LT(offsetof(H, previous_free), offsetof(H, next_free));
  EXPECT_LT(offsetof(H, next_free), offsetof(H, chunk_pages));
}

TEST_F(SlotAllocatorTest, ChoosesTheFirstClassThatFitsSizeAndAlignment) {
  EXPECT_EQ(slots.chunk_size(), 65536u);
  struct Case {
    u32 size, align, slot;
  };
  for (const Case c : {Case{1, 4, 4}, Case{4, 4, 4}, Case{5, 4, 8}, Case{12, 8, 16}, Case{40, 4, 40},
                       Case{40, 16, 48}, Case{100, 4, 112}, Case{1023, 4, 1024}, Case{0, 1, 4}}) {
    void* p = slots.allocate(c.size, c.align);
    EXPECT_EQ(slots.allocated_size(p), c.slot) << c.size << " at " << c.align;
    EXPECT_EQ(uintptr_t(p) % c.align, 0u);
    slots.deallocate(p);
  }
  EXPECT_FATAL(slots.allocate(1024, 4), "Assertion failed: size < max_size() && align < max_align()\n");
  EXPECT_FATAL(slots.allocate(8, 1024), "Assertion failed: size < max_size() && align < max_align()\n");
  EXPECT_FATAL(slots.allocate(1, 1000), "Assertion failed: false\n");  // no slot size is a multiple of 1,000
}

TEST_F(SlotAllocatorTest, FillsPagesThenChunksAndGivesThemBack) {
  // A 16384-byte page less its 72-byte header holds 4078 slots of 4 bytes.
  EXPECT_EQ(SlotAllocator::HEADER_SIZE, 72u);
  const u32 per_page = 4078;
  std::vector<void*> blocks;
  for (u32 i = 0; i < per_page; ++i)
    blocks.push_back(slots.allocate(4, 4));
  EXPECT_EQ(SlotAllocator::page_header(blocks.front()), SlotAllocator::page_header(blocks.back()));
  EXPECT_EQ(slots.size_class(0).slots_in_pages, per_page);
  EXPECT_EQ(slots.size_class(0).handed_out, per_page);
  EXPECT_EQ(pages.total_allocated(), 65536u);

  void* next_page = slots.allocate(4, 4);
  EXPECT_NE(SlotAllocator::page_header(next_page), SlotAllocator::page_header(blocks.front()));
  EXPECT_EQ(slots.size_class(0).slots_in_pages, 2 * per_page);

  // Freed slots are reused last-freed first.
  slots.deallocate(blocks[10]);
  slots.deallocate(blocks[20]);
  EXPECT_EQ(slots.allocate(4, 4), blocks[20]);
  EXPECT_EQ(slots.allocate(4, 4), blocks[10]);

  // The only slot of a page: the page leaves its class, the chunk stays for the first page.
  slots.deallocate(next_page);
  EXPECT_EQ(slots.size_class(0).slots_in_pages, per_page);
  EXPECT_EQ(slots.total_allocated(), 65536u);

  // Four classes fill the chunk's four pages; a fifth takes a second chunk.
  void* others[4];
  for (u32 i = 0; i < 4; ++i)
    others[i] = slots.allocate(100 + 100 * i, 4);
  EXPECT_EQ(slots.total_allocated(), 2 * 65536u);
  EXPECT_EQ(pages.total_allocated(), 2 * 65536u);
  for (void* p : others)
    slots.deallocate(p);
  EXPECT_EQ(slots.total_allocated(), 65536u);
  for (void* p : blocks)
    slots.deallocate(p);
  EXPECT_EQ(slots.total_allocated(), 0u);
  EXPECT_EQ(pages.total_allocated(), 0u);
}

// Blocks are told apart without the lock: each allocator knows the class of its own blocks only,
// and a page that left its class (or any other memory) belongs to none.
TEST_F(SlotAllocatorTest, KnowsItsOwnBlocksAndTheirClass) {
  SlotAllocator other("other_slots", pages, true);
  void* mine = slots.allocate(100, 4);
  void* theirs = other.allocate(100, 4);
  void* page = pages.allocate(4096, 4);
  const int class_of_112 = int(slots.class_index(100, 4));
  EXPECT_EQ(slots.owned_class(mine), class_of_112);
  EXPECT_EQ(slots.owned_class(static_cast<char*>(mine) + 50), class_of_112);
  EXPECT_EQ(other.owned_class(theirs), class_of_112);
  EXPECT_EQ(slots.owned_class(theirs), -1);
  EXPECT_EQ(other.owned_class(mine), -1);
  EXPECT_EQ(slots.owned_class(page), -1);
  EXPECT_EQ(slots.owned_class(&class_of_112), -1);
  EXPECT_EQ(slots.owned_class(nullptr), -1);
  slots.deallocate(mine);
  other.deallocate(theirs);
  EXPECT_EQ(slots.owned_class(mine), -1);  // its page went back with its last slot
  pages.deallocate(page);
}

TEST_F(SlotAllocatorTest, ReportsSlotsLeftAtDestruction) {
  auto* leaky = new SlotAllocator("leaky", pages, false);
  void* p = leaky->allocate(16, 4);
  void* chunk = reinterpret_cast<void*>(uintptr_t(p) & ~uintptr_t(SlotAllocator::CHUNK_SIZE - 1));
  EXPECT_FATAL(delete leaky, "Assertion failed: total_allocated() == 0\n");
  pages.deallocate(chunk);
}

}  // namespace
}  // namespace tundra
