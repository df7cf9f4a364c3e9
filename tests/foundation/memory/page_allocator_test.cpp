#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "foundation/memory/page_allocator.h"
#include "platform/os/clock.h"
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

// True while the page at p is mapped in this process.
bool mapped(const void* p) {
  unsigned char state;
  return mincore(const_cast<void*>(p), 1, &state) == 0;
}

TEST_F(PageAllocatorTest, AFreedRegionIsCachedButNotLive) {
  const u32 page = pages.page_size();
  void* p = pages.allocate(3 * page, 4);
  static_cast<char*>(p)[0] = 7;
  pages.deallocate(p);
  EXPECT_EQ(pages.total_allocated(), 0u);
  EXPECT_EQ(pages.allocated_size(p), 0u);  // no longer a region of the allocator
  EXPECT_EQ(pages.cached_size(), 3 * page);
  EXPECT_TRUE(mapped(p));

  void* q = pages.allocate(3 * page - 100, 4);  // the same page count takes it back
  EXPECT_EQ(q, p);
  EXPECT_EQ(pages.cached_size(), 0u);
  EXPECT_EQ(pages.allocated_size(q), 3 * page);
  EXPECT_EQ(pages.total_allocated(), 3 * page);

  // The leak check counts live regions only: cached ones neither hide nor cause a report.
  auto* leaky = new PageAllocator("leaky", false);
  void* live = leaky->allocate(page, 4);
  leaky->deallocate(leaky->allocate(page, 4));
  leaky->deallocate(leaky->allocate(5 * page, 4));
  EXPECT_EQ(leaky->cached_size(), 6 * page);
  EXPECT_FATAL(delete leaky, "Assertion failed: total_allocated() == 0\n");
  (void)live;  // stays mapped: the allocator that knew it reported the leak
  pages.deallocate(q);
}

// What allocated_size reports is the page-rounded request, whether the region is fresh or
// reused from a larger mapping; regions of 16 pages and more keep the granularity alignment.
TEST_F(PageAllocatorTest, ReusedRegionsReportThePageRoundedRequest) {
  const u32 page = pages.page_size();
  struct Case {
    u32 first;   // allocated and freed
    u32 second;  // allocated next
    bool reuses;
  };
  const Case cases[] = {
      {5 * page, 5 * page - 1, true},   // the same page count
      {12 * page, 7 * page, true},      // at most twice the pages
      {12 * page, 5 * page, false},     // more than twice
      {32 * page, 16 * page, true},     // aligned to the granularity either way
      {500000, 300000, true},           // both mapped as two 256 KiB steps
      {2 << 20, 1 << 20, true},         // twice the mapping
      {4 << 20, 1 << 20, false},        // four times
  };
  for (const Case& c : cases) {
    PageAllocator pages("reuse", false);
    void* first = pages.allocate(c.first, 4);
    EXPECT_EQ(pages.allocated_size(first), (c.first + page - 1) / page * page);
    pages.deallocate(first);
    void* second = pages.allocate(c.second, 4);
    EXPECT_EQ(second == first, c.reuses) << c.first << " then " << c.second;
    EXPECT_EQ(pages.allocated_size(second), (c.second + page - 1) / page * page) << c.second;
    EXPECT_EQ(pages.total_allocated(), pages.allocated_size(second));
    if (c.second >= PageAllocator::REGION_GRANULARITY) {
      EXPECT_EQ(uintptr_t(second) % PageAllocator::REGION_GRANULARITY, 0u) << c.second;
    }
    memset(second, 0x5A, c.second);  // the whole block is usable
    pages.deallocate(second);
  }
}

TEST_F(PageAllocatorTest, TheCacheStaysWithinItsBoundAndIsUnmappedAtDestruction) {
  const u32 page = pages.page_size();
  auto* bounded = new PageAllocator("bounded", true, 8 * page);
  std::vector<void*> regions;
  for (u32 i = 0; i < 6; ++i)
    regions.push_back(bounded->allocate(3 * page, 4));
  for (void* p : regions)
    bounded->deallocate(p);
  // Two regions of three pages fit eight pages; the four freed first went back to the system.
  EXPECT_EQ(bounded->cached_size(), 6 * page);
  for (u32 i = 0; i < 6; ++i)
    EXPECT_EQ(mapped(regions[i]), i >= 4) << i;

  void* huge = bounded->allocate(9 * page, 4);  // larger than the whole cache
  bounded->deallocate(huge);
  EXPECT_FALSE(mapped(huge));
  EXPECT_EQ(bounded->cached_size(), 6 * page);

  delete bounded;
  EXPECT_FALSE(mapped(regions[4]));
  EXPECT_FALSE(mapped(regions[5]));
}

TEST_F(PageAllocatorTest, LargeRegionsAreKeptWithinTheirBoundUntilIdleOrTrimmed) {
  const u32 large = PageAllocator::CACHE_REGION_LIMIT + 1;
  const u32 step = PageAllocator::LARGE_STEP;
  const u32 mapping = (large + step - 1) / step * step;
  // Room for two mappings of that size; each larger than the limit is never kept.
  auto* bounded = new PageAllocator("bounded", true, PageAllocator::DEFAULT_CACHE_LIMIT, 2 * mapping);

  void* first = bounded->allocate(large, 4);
  memset(first, 1, large);
  bounded->deallocate(first);
  EXPECT_TRUE(mapped(first));
  EXPECT_EQ(bounded->cached_size(), mapping);
  // A size of the same step takes it; a size it cannot hold does not.
  void* again = bounded->allocate(large + 100, 4);
  EXPECT_EQ(again, first);
  EXPECT_EQ(bounded->allocated_size(again), (large + 100 + bounded->page_size() - 1) / bounded->page_size() * bounded->page_size());
  EXPECT_EQ(bounded->cached_size(), 0u);
  memset(again, 2, large + 100);  // the whole block is usable
  bounded->deallocate(again);
  void* bigger = bounded->allocate(3 * large, 4);
  EXPECT_NE(bigger, first);
  EXPECT_EQ(bounded->cached_size(), mapping);

  // A third region pushes out the one kept longest; one beyond the whole bound goes back at once.
  void* second = bounded->allocate(large, 4);
  void* third = bounded->allocate(large, 4);
  void* fourth = bounded->allocate(large, 4);
  EXPECT_EQ(second, first);
  bounded->deallocate(second);
  bounded->deallocate(third);
  bounded->deallocate(fourth);
  EXPECT_FALSE(mapped(second));
  EXPECT_TRUE(mapped(third));
  EXPECT_TRUE(mapped(fourth));
  bounded->deallocate(bigger);
  EXPECT_FALSE(mapped(bigger));
  EXPECT_EQ(bounded->cached_size(), 2 * mapping);

  // Kept past the idle time, they go back at the next call; trim gives back everything at once.
  sleep_milliseconds(PageAllocator::LARGE_IDLE_MILLISECONDS + 100);
  bounded->trim_idle();
  EXPECT_FALSE(mapped(third));
  EXPECT_FALSE(mapped(fourth));
  EXPECT_EQ(bounded->cached_size(), 0u);
  void* kept = bounded->allocate(large, 4);
  void* small = bounded->allocate(1, 4);
  bounded->deallocate(kept);
  bounded->deallocate(small);
  EXPECT_TRUE(mapped(kept));
  bounded->trim();
  EXPECT_EQ(bounded->cached_size(), 0u);
  EXPECT_FALSE(mapped(kept));
  EXPECT_FALSE(mapped(small));
  delete bounded;
}

// A cached large region serves a request whose mapping it holds and is at most twice; of several
// that qualify, the smallest goes, so a larger one stays for the larger request that may follow.
TEST_F(PageAllocatorTest, ACachedLargeRegionServesOnlyRequestsItFitsClosely) {
  const u32 limit = PageAllocator::CACHE_REGION_LIMIT;
  struct Case {
    const char* name;
    std::vector<u32> cached;  // allocated, then freed in this order
    u32 request;
    i32 taken;  // index into `cached`, or -1 for a fresh mapping
  } cases[] = {
      {"three times the request's mapping", {3 * limit}, limit + 1, -1},
      {"twice it", {2 * limit + 2 * PageAllocator::LARGE_STEP}, limit + 1, 0},
      {"the smaller of two, freed last", {2 * limit, limit + 1}, limit + 1, 1},
      {"the smaller of two, freed first", {limit + 1, 2 * limit}, limit + 1, 0},
      {"the only one that holds it", {limit + 1, 2 * limit}, 2 * limit, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageAllocator large("large", false);
    std::vector<void*> regions;
    for (u32 size : c.cached)
      regions.push_back(large.allocate(size, 4));
    u64 cached = 0;
    for (void* p : regions) {
      cached += large.allocated_size(p);
      large.deallocate(p);
    }
    ASSERT_GE(large.cached_size(), cached);
    const u32 before = large.cached_size();
    void* q = large.allocate(c.request, 4);
    if (c.taken < 0) {
      for (void* p : regions)
        EXPECT_NE(q, p);
      EXPECT_EQ(large.cached_size(), before) << "the cache kept every region";
      for (void* p : regions)
        EXPECT_TRUE(mapped(p));
    } else {
      EXPECT_EQ(q, regions[u32(c.taken)]);
      EXPECT_LT(large.cached_size(), before);
    }
    memset(q, 0x5A, c.request);  // the whole block is usable
    EXPECT_EQ(large.allocated_size(q), (c.request + large.page_size() - 1) / large.page_size() * large.page_size());
    large.deallocate(q);
  }
}

#ifdef TUNDRA_SANITIZED
// Sanitized builds fill a reused region, large or small, with a pattern: code that takes new
// memory to be zero, or to hold what a freed block held, fails its tests instead of working by
// chance.
TEST_F(PageAllocatorTest, AReusedRegionHoldsThePatternNotWhatWasFreed) {
  for (const u32 size : {3 * pages.page_size(), PageAllocator::CACHE_REGION_LIMIT + 1}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<u8*>(pages.allocate(size, 4));
    memset(p, 0, size);
    pages.deallocate(p);
    auto* again = static_cast<u8*>(pages.allocate(size, 4));
    ASSERT_EQ(again, p) << "reused";
    u32 patterned = 0;
    for (u32 i = 0; i < size; ++i)
      patterned += again[i] == 0xA5;
    EXPECT_EQ(patterned, size);
    pages.deallocate(again);
  }
}
#endif

// Threads share the allocator: regions of both caches change hands between them while one keeps
// trimming, and no block is handed out twice (each thread finds its own pattern intact).
TEST_F(PageAllocatorTest, ThreadsShareTheCachesAndTheirTrimming) {
  const u32 sizes[] = {pages.page_size(), 40 * pages.page_size(), PageAllocator::CACHE_REGION_LIMIT + 1,
                       2 * PageAllocator::CACHE_REGION_LIMIT};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (u32 i = 0; i < 60; ++i) {
        const u32 size = sizes[(i + t) % 4];
        auto* p = static_cast<unsigned char*>(pages.allocate(size, 4));
        memset(p, int(t + 1), size);
        if (p[0] != t + 1 || p[size - 1] != t + 1)
          failed = true;
        pages.deallocate(p);
        if (t == 0 && i % 10 == 0)
          i % 20 == 0 ? pages.trim() : pages.trim_idle();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_FALSE(failed);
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
