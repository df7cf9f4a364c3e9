/*
 * Tests formatted output into a vector of characters and value extraction from text that is read
 * in place. text_of and extract_all turn the results into standard types, so one comparison covers
 * a whole stream. The locale tests replace the global locale before they build a stream and
 * restore it before their checks, so a failed check cannot leave it changed for later tests.
 */
#include "foundation/collection/string_stream.h"

#include <gtest/gtest.h>

#include <locale>
#include <string>
#include <vector>

#include "tests/support/failing_allocator.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class StringStreamTest : public test::TracedTest {};

std::string text_of(const StringStream& s) {
  return std::string(s.buffer().begin(), s.buffer().end());
}

TEST_F(StringStreamTest, WritesTextsAndNumbersIntoItsVector) {
  StringStream s(allocator);
  EXPECT_EQ(s.buffer().size(), 0u);
  s << 42;
  EXPECT_EQ(text_of(s), "42");
  EXPECT_EQ(s.buffer().capacity(), 10u);  // grown by the vector rule
  s << " x=" << 1.5 << ' ' << 1e20 << ' ' << 0.1f << ' ' << -7;
  EXPECT_EQ(text_of(s), "42 x=1.5 1e+20 0.1 -7");
  EXPECT_EQ(&s.buffer().allocator(), &allocator);
}

// Under these rules 2.5 prints as 2,5 and 12345 as 12.345, so a stream that followed the global
// locale would give itself away.
struct CommaDecimals : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST_F(StringStreamTest, NumbersIgnoreTheProcessLocale) {
  // The new locale owns the facet and deletes it. The swap comes first because a standard stream
  // takes the global locale when it is constructed.
  const std::locale old = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
  StringStream s(allocator);
  s << 2.5 << ' ' << 12345;
  std::locale::global(old);
  EXPECT_EQ(text_of(s), "2.5 12345");
}

TEST_F(StringStreamTest, AFailedAllocationPassesOutOfTheStream) {
  test::FailingAllocator failing(allocator);
  StringStream s(failing);
  failing.fail_after(1);  // the growth from 10 to 30 characters
  EXPECT_FATAL(s << "a text longer than ten", "Out of memory");
  EXPECT_EQ(text_of(s), "a text lon");  // what fitted before the growth
  // clear() resets the error state but not the buffer, so the next write appends after the ten
  // characters that were kept.
  s.clear();
  s << "!";
  EXPECT_EQ(text_of(s), "a text lon!");
}

template <class T> std::vector<T> extract_all(IStringStream& s) {
  std::vector<T> values;
  T v;
  // A failed extraction sets the fail state, which ends the loop and makes later extractions fail
  // too.
  while (s >> v)
    values.push_back(v);
  return values;
}

TEST(IStringStreamTest, ExtractsValuesUpToTheFirstThatFailsToConvert) {
  struct Case {
    const char* text;
    std::vector<int> ints;
  };
  const Case cases[] = {
      {"1 -2\t3\r\n4", {1, -2, 3, 4}},
      {"  7 8 x 9", {7, 8}},  // the word ends the list: 9 is never read
      {"5 6.5 7", {5, 6}},    // ".5" is no int
      {"", {}},
      {"99999999999 1", {}},  // out of range
  };
  for (const Case& c : cases) {
    IStringStream s(c.text);
    EXPECT_EQ(extract_all<int>(s), c.ints) << c.text;
  }

  IStringStream numeric("1 0 1");
  EXPECT_EQ(extract_all<bool>(numeric), (std::vector<bool>{true, false, true}));
  // Without boolalpha a bool is read as a number, so the words do not convert.
  IStringStream words("true false");
  EXPECT_TRUE(extract_all<bool>(words).empty());
  IStringStream two("1 2 0");
  EXPECT_EQ(extract_all<bool>(two), std::vector<bool>{true});  // only 0 and 1 are bools
  IStringStream names(" a_b  c\nd ");
  EXPECT_EQ(extract_all<std::string>(names), (std::vector<std::string>{"a_b", "c", "d"}));
}

TEST(IStringStreamTest, ReadsTheTextInPlaceUpToItsSize) {
  const char text[] = "12 34 56";
  IStringStream s(text, 5);  // "12 34"
  // sgetc() peeks without advancing, so the extraction below still sees 12 whole.
  EXPECT_EQ(s.rdbuf()->sgetc(), '1');
  EXPECT_EQ(extract_all<int>(s), (std::vector<int>{12, 34}));
  // The buffer reads the caller's bytes, not a copy of them.
  IStringStreamBuf buf(text);
  EXPECT_EQ(buf.sgetc(), '1');
  EXPECT_EQ(buf.in_avail(), 8);
}

TEST(IStringStreamTest, NumbersIgnoreTheProcessLocale) {
  const std::locale old = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
  // With the dot as thousands separator "1.000" could be read as 1000; the expected 1 shows that
  // it counts as the decimal point.
  IStringStream s("2.5 1.000");
  float a = 0, b = 0;
  s >> a >> b;
  std::locale::global(old);
  EXPECT_EQ(a, 2.5f);
  EXPECT_EQ(b, 1.0f);
}

}  // namespace
}  // namespace tundra
