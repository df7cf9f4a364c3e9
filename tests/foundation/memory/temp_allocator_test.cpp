#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/memory/page_allocator.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// A thread's temp memory over a counted page allocator, its vectors on the fixture's allocator.
class TempMemoryTest : public test::TracedTest {
protected:
  ~TempMemoryTest() noexcept override {}
  void TearDown() override {
    delete memory;
    TracedTest::TearDown();
  }

  PageAllocator system_pages{"temp_test_pages", false};
  TraceAllocator pages{"counted_pages", system_pages};
  TempMemory* memory = new TempMemory(pages, TempMemory::PAGE_SIZE, TempMemory::FREE_PAGE_LIMIT, allocator);
};

TEST_F(TempMemoryTest, EndedScopeLeavesOnePageInTheCacheForTheNext) {
  {
    TempAllocator scope(*memory);
    EXPECT_NE(scope.allocate(10, 4), nullptr);
    EXPECT_EQ(scope.allocated_size(nullptr), 0u);
    EXPECT_EQ(scope.total_allocated(), 0u);
  }
  EXPECT_TRUE(memory->pages().empty());
  ASSERT_EQ(memory->free_pages().size(), 1u);
  EXPECT_EQ(memory->free_pages()[0].size, 4096u);
  void* cached = memory->free_pages()[0].data;
  {
    TempAllocator scope(*memory);
    EXPECT_EQ(scope.allocate(100, 8), cached);
    EXPECT_EQ(pages.peak_allocations(), 1u);  // no page allocator call for the second scope
  }
}

// Scopes that follow one another start over the same page from its beginning; one that needs a
// larger first page takes a new one and leaves the cached page where it was.
TEST_F(TempMemoryTest, ScopesOneAfterAnotherStartOverTheSamePage) {
  void* first = nullptr;
  for (u32 round = 0; round < 3; ++round) {
    TempAllocator scope(*memory);
    void* p = scope.allocate(100, 8);
    if (round == 0)
      first = p;
    EXPECT_EQ(p, first) << round;
    EXPECT_EQ(scope.allocate(100, 8), static_cast<char*>(first) + 104) << round;
  }
  EXPECT_EQ(pages.peak_allocations(), 1u);
  {
    TempAllocator scope(*memory);
    EXPECT_NE(scope.allocate(10000, 4), first);
    EXPECT_EQ(pages.allocations(), 2u);
  }
  EXPECT_TRUE(memory->pages().empty());
  ASSERT_EQ(memory->free_pages().size(), 1u);
  EXPECT_EQ(memory->free_pages()[0].data, first);
  EXPECT_EQ(pages.allocations(), 1u);
  // A scope over the cached page that lets an inner one use it keeps it until it ends.
  TempAllocator* outer = new TempAllocator(*memory);
  EXPECT_EQ(outer->allocate(8, 8), first);
  {
    TempAllocator inner(*memory);
    EXPECT_EQ(inner.allocate(8, 8), static_cast<char*>(first) + 8);
  }
  EXPECT_EQ(memory->pages().size(), 1u);
  EXPECT_EQ(outer->allocate(8, 8), static_cast<char*>(first) + 16);
  delete outer;
  EXPECT_TRUE(memory->pages().empty());
}

// A scope that takes many pages gets larger ones past the first sixteen: each twice the one
// before, up to the largest grown size.
TEST_F(TempMemoryTest, PagesPastTheFirstSixteenGrow) {
  {
    TempAllocator scope(*memory);
    for (u32 i = 0; i < 20; ++i)
      scope.allocate(4000, 4);  // a base-size page each
    const Vector<TempMemory::Page>& in_use = memory->pages();
    ASSERT_EQ(in_use.size(), 18u);
    EXPECT_EQ(in_use[15].size, 4096u);
    EXPECT_EQ(in_use[16].size, 8192u);  // two blocks
    EXPECT_EQ(in_use[17].size, 16384u);  // the last two
  }
  {
    TempAllocator scope(*memory);
    for (u32 i = 0; i < 24; ++i)
      scope.allocate(1 << 20, 4);
    const Vector<TempMemory::Page>& in_use = memory->pages();
    ASSERT_EQ(in_use.size(), 19u);
    EXPECT_EQ(in_use[15].size, 1u << 20);
    EXPECT_EQ(in_use[16].size, 2u << 20);
    EXPECT_EQ(in_use[17].size, TempMemory::MAX_GROWN_PAGE);
    EXPECT_EQ(in_use[18].size, TempMemory::MAX_GROWN_PAGE);
  }
  EXPECT_EQ(pages.allocations(), 1u);  // the cache kept the first scope's newest page
}

TEST_F(TempMemoryTest, NestedScopesShareAPageUntilTheOuterEnds) {
  TempAllocator* outer = new TempAllocator(*memory);
  char* a = static_cast<char*>(outer->allocate(10, 4));
  {
    TempAllocator inner(*memory);
    char* b = static_cast<char*>(inner.allocate(10, 8));
    EXPECT_EQ(b, a + 16);  // bump within the page, aligned up
  }
  EXPECT_EQ(memory->pages().size(), 1u);
  delete outer;
  EXPECT_TRUE(memory->pages().empty());
  EXPECT_EQ(pages.allocations(), 1u);  // the one page sits in the cache
}

TEST_F(TempMemoryTest, LargeAndOverflowingRequestsTakePagesOfTheirOwn) {
  TempAllocator scope(*memory);
  scope.allocate(10000, 4);
  ASSERT_EQ(memory->pages().size(), 1u);
  EXPECT_EQ(memory->pages()[0].size, 12288u);  // three system pages
  scope.allocate(2000, 4);
  scope.allocate(1000, 4);
  EXPECT_EQ(memory->pages().size(), 2u);  // 288 bytes left: the 1000 bytes opened a new page
  EXPECT_EQ(memory->pages()[0].used, 12000u);
  // An alignment above the page size is honoured by moving the start within a larger page.
  void* aligned = scope.allocate(100, 16384);
  EXPECT_EQ(uintptr_t(aligned) % 16384, 0u);
}

TEST_F(TempMemoryTest, ScopesEndedOutOfOrderKeepThePagesTheLiveOneTouched) {
  TempAllocator* outer = new TempAllocator(*memory);
  TempAllocator* inner = new TempAllocator(*memory);
  outer->allocate(100, 4);
  inner->allocate(5000, 4);  // a second page, touched by the inner scope only
  ASSERT_EQ(memory->pages().size(), 2u);
  delete outer;
  EXPECT_EQ(memory->pages().size(), 2u);  // pages go back from the end only
  delete inner;
  EXPECT_TRUE(memory->pages().empty());
  EXPECT_EQ(memory->free_pages().size(), 1u);
  EXPECT_EQ(pages.allocations(), 1u);
}

TEST_F(TempMemoryTest, ReportsMisuse) {
  EXPECT_FATAL(memory->release(0), "Assertion failed: _ids.size() > 0\n");
  // A scope that is never ended: it lives in local storage and its destructor never runs.
  alignas(TempAllocator) unsigned char storage[sizeof(TempAllocator)];
  TempAllocator* scope = new (storage) TempAllocator(*memory);
  scope->allocate(10, 4);
  void* page = memory->pages()[0].data;
  TempMemory* doomed = memory;
  memory = nullptr;
  EXPECT_FATAL(delete doomed, "Assertion failed: _pages.empty()\n");
  pages.deallocate(page);  // the destructor stopped at its check
}

}  // namespace
}  // namespace tundra
