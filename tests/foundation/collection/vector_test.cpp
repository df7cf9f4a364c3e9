#include "foundation/collection/vector.h"

#include <gtest/gtest.h>

#include "foundation/collection/string.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class VectorTest : public test::TracedTest {};

TEST_F(VectorTest, GrowsByTwiceThePlusTen) {
  Vector<u32> v(allocator);
  EXPECT_EQ(v.capacity(), 0u);
  const u32 expected[] = {10, 30, 70, 150, 310};
  u32 next = 0;
  for (u32 i = 0; i < 300; ++i) {
    v.push_back(i);
    if (v.size() == 1 || v.size() == 11 || v.size() == 31 || v.size() == 71 || v.size() == 151) {
      EXPECT_EQ(v.capacity(), expected[next++]);
    }
  }
  EXPECT_EQ(v[299], 299u);
}

TEST_F(VectorTest, PushBackOfAnOwnElementSurvivesGrowth) {
  Vector<String> v(allocator);
  v.push_back(String(allocator, "first"));
  for (int i = 0; i < 40; ++i)
    v.push_back(v[0]);
  for (const String& s : v)
    EXPECT_EQ(s, String("first"));
  Vector<String> w(allocator);
  for (int i = 0; i < 10; ++i)
    w.push_back(String(allocator, i == 3 ? "three" : "x"));
  w.insert(w.begin(), w[3]);  // full: the value is read before the old storage goes
  EXPECT_EQ(w[0], String("three"));
  EXPECT_EQ(w[4], String("three"));
  w.insert(w.begin() + 1, w[4]);  // not full: the value moves up with the tail
  EXPECT_EQ(w[1], String("three"));
}

TEST_F(VectorTest, NewStringElementsAreBoundToTheVectorsAllocator) {
  Vector<String> v(allocator);
  v.resize(4);
  for (String& s : v) {
    EXPECT_EQ(s.allocator(), &allocator);
    EXPECT_TRUE(s.empty());
  }
}

TEST_F(VectorTest, FrontAndBackOfAnEmptyVectorAreFatal) {
  Vector<int> v(allocator);
  EXPECT_FATAL(v.back(), "Assertion failed: _size > 0\n");
  EXPECT_FATAL(v.front(), "Assertion failed: _size > 0\n");
  EXPECT_FATAL(v.erase_swap(v.begin()), "Assertion failed: _size > 0\n");
}

}  // namespace
}  // namespace tundra
