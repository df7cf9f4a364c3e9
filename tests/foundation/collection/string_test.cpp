/*
 * Tests String and the functions of the string namespace. A String made with an allocator holds
 * its own dynamic text, while one made from characters alone is a static view of them, and many
 * cases depend on that difference. Several tests pass a string, or a view into it, as both source
 * and target, where the old text has to be read before it is overwritten or released. The tables
 * name the failing input in their messages.
 */
#include "foundation/collection/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/failing_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/string_texts.h"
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

// A static target holds no storage of its own, so it could only point into the source's text and
// would dangle once that text is released.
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
  // The byte at index 7 ends the seven characters; "abcde" already stops at index 5.
  EXPECT_EQ(t.c_str()[7], 0);
}

TEST_F(StringTest, FailedCopyKeepsTheOldText) {
  test::FailingAllocator failing(allocator);
  String s(failing, "old");
  String source(allocator, "new text");
  // No allocation is let through, so the first one made by the copy fails.
  failing.fail_after(0);
  EXPECT_FATAL(s = source, "Out of memory");
  EXPECT_STREQ(s.c_str(), "old");
  String t(allocator, "kept");
  failing.fail_after(0);
  EXPECT_FATAL(t.set_allocator(failing), "Out of memory");
  // The allocator may change only once the copy exists; otherwise the old text would later be
  // released through an allocator that never handed it out.
  EXPECT_EQ(t.allocator(), &allocator);
  EXPECT_STREQ(t.c_str(), "kept");
}

TEST_F(StringTest, ComparesUnsignedBytes) {
  EXPECT_TRUE(String("B") < String("a"));
  // 0x80 is 128 as an unsigned byte, above 'z' (122); as a signed char it would be -128 and the
  // result would flip.
  EXPECT_TRUE(String("z") < String("\x80"));
  EXPECT_FALSE(String("abc") < String("abc"));
  EXPECT_TRUE(String("abc") == String(allocator, "abc"));
}

TEST_F(StringTest, Find) {
  struct Case {
    const char* s;
    const char* sub;
    int index;
  };
  // An empty search text is found at 0, even in an empty string. In "aab" the match begun at 0
  // fails on its second character, so the search must resume at 1.
  const Case cases[] = {{"hello", "l", 2}, {"hello", "", 0}, {"hi", "high", -1},
                        {"abc", "c", 2},   {"abc", "x", -1}, {"", "", 0},
                        {"aab", "ab", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(string::find(String(c.s), String(c.sub)), c.index) << c.s << " / " << c.sub;
}

TEST_F(StringTest, SplitFirst) {
  String head(allocator), tail(allocator, "unchanged");
  string::split_first(String("a=b=c"), String("="), head, tail);
  EXPECT_STREQ(head.c_str(), "a");
  EXPECT_STREQ(tail.c_str(), "b=c");
  // Without a separator the whole text goes to head and tail is left alone, so it still holds
  // "b=c" from the call before.
  string::split_first(String("plain"), String("="), head, tail);
  EXPECT_STREQ(head.c_str(), "plain");
  EXPECT_STREQ(tail.c_str(), "b=c");
  string::split_first(tail, String("="), head, tail);  // tail splits itself
  EXPECT_STREQ(head.c_str(), "b");
  EXPECT_STREQ(tail.c_str(), "c");
}

TEST_F(StringTest, SplitStopsAtTheFirstEmptyPiece) {
  struct Case {
    const char* s;
    const char* separator;
    std::vector<std::string> pieces;
  };
  // An empty piece ends the split and is not added: " lead" begins with one and gives nothing, and
  // "a  b" stops after "a". An empty separator gives no pieces.
  const Case cases[] = {
      {"a b c", " ", {"a", "b", "c"}},
      {"word word", " ", {"word", "word"}},
      {"one", " ", {"one"}},
      {"", " ", {}},
      {" lead", " ", {}},
      {"a  b", " ", {"a"}},
      {"a b ", " ", {"a", "b"}},
      {"x::y::z", "::", {"x", "y", "z"}},
      {"abc", "", {}},
  };
  for (const Case& c : cases) {
    Vector<String> out(allocator);
    // split appends, so what the vector already holds must stay in front of the pieces.
    out.push_back(String(allocator, "before"));
    string::split(String(c.s), String(c.separator), out);
    std::vector<std::string> expected = c.pieces;
    expected.insert(expected.begin(), "before");
    EXPECT_EQ(test::texts(out), expected) << c.s;
    for (const String& piece : out)
      EXPECT_EQ(piece.allocator(), &allocator);
  }
}

TEST_F(StringTest, Replace) {
  struct Case {
    const char* s;
    u32 position, count;
    const char* with;
    const char* result;
  };
  const Case cases[] = {
      {"a@1b", 1, 2, "xyz", "axyzb"},  // grows
      {"x", 0, 1, "abc", "abc"},       // grows by two
      {"abcdef", 1, 4, "-", "a-f"},    // shrinks
      {"abc", 3, 0, "d", "abcd"},      // at the end
      {"abc@", 3, 2, "X", "abcX"},     // the count reaches past the end: the rest is replaced
      {"abc", 0, 3, "", ""},
  };
  for (const Case& c : cases) {
    String s(allocator, c.s);
    string::replace(s, c.position, c.count, String(c.with));
    EXPECT_STREQ(s.c_str(), c.result) << c.s;
  }
  String s(allocator, "abc");
  // The "b" of "abc" gives way to the whole old text: "a" + "abc" + "c".
  string::replace(s, 1, 1, s);  // the replacement is the string itself
  EXPECT_STREQ(s.c_str(), "aabcc");
  // The view covers the last two characters of "aabcc", so replacing "aa" with "cc" gives "cc" +
  // "bcc".
  const String view(s.c_str() + 3);
  string::replace(s, 0, 2, view);  // a view into the string
  EXPECT_STREQ(s.c_str(), "ccbcc");
  // The length is 5, so position 5 would still append and 6 is the first one rejected.
  EXPECT_FATAL(string::replace(s, 6, 0, String("x")), "Assertion failed: position <= length\n");
  String literal("abc");
  EXPECT_FATAL(string::replace(literal, 0, 1, String("x")), "Assertion failed: s.is_dynamic()\n");
}

TEST_F(StringTest, LowercaseAndSpaces) {
  EXPECT_TRUE(string::is_lowercase(String("units/box_01.unit")));
  // The two bytes of the accented letter lie outside ASCII and do not count as uppercase.
  EXPECT_TRUE(string::is_lowercase(String("caf\xc3\xa9")));
  EXPECT_FALSE(string::is_lowercase(String("units/Box")));
  EXPECT_STREQ(string::spaces(0), "");
  EXPECT_STREQ(string::spaces(3), "   ");
  EXPECT_EQ(strlen(string::spaces(200)), 200u);
  test::LogCapture log;
  EXPECT_FATAL(string::spaces(201), "Assertion failed: n <= 200\n");
  EXPECT_NE(log.text().find("Error in foundation/collection/string:"), std::string::npos);
}

}  // namespace
}  // namespace tundra
