#include "foundation/collection/string_stream.h"

#include <gtest/gtest.h>

#include <locale>
#include <string>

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

struct CommaDecimals : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST_F(StringStreamTest, NumbersIgnoreTheProcessLocale) {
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
  s.clear();
  s << "!";
  EXPECT_EQ(text_of(s), "a text lon!");
}

}  // namespace
}  // namespace tundra
