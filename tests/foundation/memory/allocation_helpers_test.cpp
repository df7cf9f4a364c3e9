/*
 * Checks the helpers built on an allocator: the counted pointer, make_new with make_delete, and
 * reallocate. Ownership is judged from outside, by a destructor that counts its calls and by the
 * blocks the fixture's allocator still holds, so a missed or doubled release shows up as a wrong
 * figure.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/memory/reallocate.h"
#include "foundation/memory/shared_ptr.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class AllocationHelpersTest : public test::TracedTest {};

struct Counted {
  explicit Counted(int* destroyed) : destroyed(destroyed) {}
  virtual ~Counted() { ++*destroyed; }
  int* destroyed;
};

TEST_F(AllocationHelpersTest, SharedPtrDestroysOnTheLastReset) {
  // Declared before the pointers so that it outlives them: the object d and e share is destroyed
  // at the end of the test and still writes here.
  int destroyed = 0;
  SharedPtr<Counted> a(allocator.make_new<Counted>(&destroyed), allocator);
  SharedPtr<Counted> b(a);
  SharedPtr<Counted> c;
  c = b;
  EXPECT_EQ(a.use_count(), 3);
  a.reset();
  b.reset();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(b.get(), nullptr);
  c.reset();
  EXPECT_EQ(destroyed, 1);
  c.reset();  // an empty pointer: nothing
  EXPECT_EQ(destroyed, 1);

  SharedPtr<Counted> d(allocator.make_new<Counted>(&destroyed), allocator);
  const SharedPtr<Counted>& same = d;
  d = same;  // assigning itself keeps the object
  EXPECT_EQ(d.use_count(), 1);
  SharedPtr<Counted> e(allocator.make_new<Counted>(&destroyed), allocator);
  d = e;  // drops d's object
  EXPECT_EQ(destroyed, 2);
}

struct First {
  virtual ~First() = default;
  u64 a = 1;
};
struct Second {
  virtual ~Second() = default;
  u64 b = 2;
};
// With two polymorphic bases, the Second part does not sit at the start of the object.
struct Both : First, Second {};

TEST_F(AllocationHelpersTest, MakeDeleteThroughASecondBaseFreesTheWholeObject) {
  Both* both = allocator.make_new<Both>();
  Second* second = both;
  ASSERT_NE(static_cast<void*>(second), static_cast<void*>(both));
  // This pointer is not the address the allocator returned, so make_delete has to find the start
  // of the whole object before freeing.
  allocator.make_delete(second);
  allocator.make_delete<Second>(nullptr);
  EXPECT_EQ(allocator.allocations(), 0u);
}

TEST_F(AllocationHelpersTest, Reallocate) {
  char* p = static_cast<char*>(reallocate(allocator, nullptr, 0, 8, 4));
  ASSERT_NE(p, nullptr);
  // The 8 bytes include the terminating zero, which the string comparison after growing needs.
  memcpy(p, "abcdefg", 8);
  EXPECT_EQ(reallocate(allocator, p, 8, 8, 4), p);
  char* grown = static_cast<char*>(reallocate(allocator, p, 8, 32, 4));
  EXPECT_STREQ(grown, "abcdefg");
  EXPECT_EQ(allocator.allocations(), 1u);
  char* shrunk = static_cast<char*>(reallocate(allocator, grown, 32, 3, 4));
  EXPECT_EQ(allocator.allocated_size(shrunk) >= 3, true);
  EXPECT_EQ(memcmp(shrunk, "abc", 3), 0);
  EXPECT_EQ(reallocate(allocator, shrunk, 3, 0, 4), nullptr);  // frees: the fixture sees no leak
  EXPECT_EQ(allocator.allocations(), 0u);
  EXPECT_EQ(allocator.total_allocated(), 0u);
}

}  // namespace
}  // namespace tundra
