#include "foundation/collection/string.h"

#include <gtest/gtest.h>

#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class StringTest : public test::TracedTest {};

TEST_F(StringTest, SelfAssignmentAndSharedTextSurvive) {
  String s(allocator, "hello");
  String& same = s;
  s = same;
  EXPECT_EQ(s, String("hello"));
  String view(s.c_str());  // a static view of s's own text
  s = view;
  EXPECT_EQ(s, String("hello"));
}

TEST_F(StringTest, StaticTargetRejectsADynamicSource) {
  String target("literal");
  String source(allocator, "dynamic");
  EXPECT_FATAL(target = source,
               "Assertion failed: !s.is_dynamic()\nCannot take static copy of dynamic string.");
}

TEST_F(StringTest, ResizeKeepsThePrefix) {
  String s(allocator, "abcde");
  s.resize(3);
  EXPECT_STREQ(s.c_str(), "abc");
  String t(allocator, "abcde");
  t.resize(7);
  EXPECT_STREQ(t.c_str(), "abcde");
  EXPECT_EQ(t.c_str()[7], 0);
}

}  // namespace
}  // namespace tundra
