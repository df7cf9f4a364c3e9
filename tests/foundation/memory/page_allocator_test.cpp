#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "foundation/memory/page_allocator.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class PageAllocatorTest : public test::TracedTest {
protected:
  ~PageAllocatorTest() noexcept override {}
  PageAllocator pages{"pages", true};
};

TEST_F(PageAllocatorTest, HandsOutWholePages) {
  const u32 page = pages.page_size();
  void* p = pages.allocate(1, 4);
  EXPECT_EQ(pages.total_allocated(), page);
  EXPECT_EQ(pages.allocated_size(p), page);
  EXPECT_EQ(uintptr_t(p) % page, 0u);
  static_cast<char*>(p)[page - 1] = 1;  // the whole page is usable

  void* q = pages.allocate(3 * page + 1, 8);
  EXPECT_EQ(pages.allocated_size(q), 4 * page);
  EXPECT_EQ(pages.total_allocated(), 5 * page);
  pages.deallocate(p);
  pages.deallocate(nullptr);
  EXPECT_EQ(pages.total_allocated(), 4 * page);
  pages.deallocate(q);
  EXPECT_EQ(pages.total_allocated(), 0u);
}

TEST_F(PageAllocatorTest, LargeRegionsStartAtTheGranularity) {
  for (u32 size : {PageAllocator::REGION_GRANULARITY, 3 * PageAllocator::REGION_GRANULARITY + 100}) {
    void* p = pages.allocate(size, 4);
    EXPECT_EQ(uintptr_t(p) % PageAllocator::REGION_GRANULARITY, 0u) << size;
    pages.deallocate(p);
  }
}

TEST_F(PageAllocatorTest, KeepsTheSizeOfEveryRegionThroughManyAllocations) {
  // Enough regions to grow the size table several times, freed in random order.
  std::mt19937 rng(7);
  std::vector<std::pair<void*, u32>> live;
  for (u32 i = 0; i < 3000; ++i) {
    const u32 page_count = 1 + rng() % 5;
    void* p = pages.allocate(page_count * pages.page_size(), 4);
    live.emplace_back(p, page_count * pages.page_size());
  }
  std::shuffle(live.begin(), live.end(), rng);
  for (size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(pages.allocated_size(live[i].first), live[i].second);
    if (i % 2 == 0)
      pages.deallocate(live[i].first);
  }
  u64 total = 0;
  for (size_t i = 1; i < live.size(); i += 2) {
    ASSERT_EQ(pages.allocated_size(live[i].first), live[i].second);
    total += live[i].second;
  }
  EXPECT_EQ(pages.total_allocated(), total);
  for (size_t i = 1; i < live.size(); i += 2)
    pages.deallocate(live[i].first);
  EXPECT_EQ(pages.total_allocated(), 0u);
}

TEST_F(PageAllocatorTest, RefusesAlignmentsAbovePageSize) {
  EXPECT_FATAL(pages.allocate(16, 2 * pages.page_size()),
               "Assertion failed: align <= _page_size\nbad align for page allocator");
}

TEST_F(PageAllocatorTest, ReportsRegionsLeftAtDestruction) {
  auto* leaky = new PageAllocator("leaky", false);
  void* p = leaky->allocate(10, 4);
  EXPECT_FATAL(delete leaky, "Assertion failed: total_allocated() == 0\n");
  pages.deallocate(nullptr);
  (void)p;  // the region stays mapped: the allocator that knew it reported the leak
}

}  // namespace
}  // namespace tundra
