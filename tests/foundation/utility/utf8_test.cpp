/*
 * Checks the conversions between code points, UTF-8 and 16-bit text, with both ways an error can
 * go. Normally a report ends the call and EXPECT_FATAL compares its message; while a
 * ReturningErrors object is in scope the report returns, and the tests check where the function
 * then stops.
 */
#include "foundation/utility/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// Covers one to four bytes in both directions. For example 0x20AC splits into the bits 0010,
// 000010 and 101100, which become E2, 82 and AC. The encoder returns the end of what it wrote, and
// the decoder the start of the next character.
TEST(Utf8Test, EncodesAndDecodesEachLength) {
  struct Case {
    i32 code_point;
    const char* bytes;
  };
  const Case cases[] = {
      {0x41, "A"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    char out[8] = {};
    char* end = encode_utf8(c.code_point, out);
    EXPECT_EQ(std::string(out, end), c.bytes) << c.code_point;
    i32 decoded = -1;
    const char* next = decode_utf8(c.bytes, decoded);
    EXPECT_EQ(decoded, c.code_point);
    EXPECT_EQ(next, c.bytes + strlen(c.bytes));
  }
}

// 0x110000 is one past the last code point, and the untouched 'x' shows that nothing is written
// before the report. In the byte strings, the character after a hex escape must not be a hex
// digit, or the compiler would take it into the escape.
TEST(Utf8Test, ReportsWhatCannotBeEncodedOrDecoded) {
  char out[8] = {'x'};
  EXPECT_FATAL(encode_utf8(0x110000, out), "Cannot encode character");
  EXPECT_EQ(out[0], 'x');
  i32 c;
  EXPECT_FATAL(decode_utf8("\xC3(rest", c), "Assertion failed: (d&0xC0)==0x80\nArchive not utf-8 encoded \xC3(rest");
  EXPECT_FATAL(decode_utf8("\xE2\x82z", c),
               "Assertion failed: ((d[0]&0xC0)==0x80) && ((d[1]&0xC0)==0x80)\n"
               "Archive not utf-8 encoded \xE2\x82z");
  EXPECT_FATAL(decode_utf8("\xF0\x9F\x98z", c),
               "Assertion failed: ((d[0]&0xc0)==0x80) && ((d[1]&0xc0)==0x80) && ((d[2]&0xc0)==0x80)\n"
               "Archive not utf-8 encoded \xF0\x9F\x98z");
  EXPECT_FATAL(decode_utf8("\x80x", c), "Archive not utf-8 encoded \x80x");
}

// Where the reporter returns (the runtime's mode), decoding goes on without passing the end.
TEST(Utf8Test, DecodingAfterAReportStopsAtTheTerminatingZero) {
  test::ReturningErrors returning;
  i32 c;
  const char cut[] = "\xE2\x82";  // a three-byte lead with one continuation, then the zero
  EXPECT_EQ(decode_utf8(cut, c), cut + 2);
  const char lead_only[] = "\xF0";
  // The lead byte promises three more, but the result points at the zero, so a loop that runs
  // until the zero still ends. The invalid lead 0xFF is likewise skipped alone, leaving 'z' to be
  // read next.
  EXPECT_EQ(decode_utf8(lead_only, c), lead_only + 1);
  const char bad_lead[] = "\xFFz";
  EXPECT_EQ(decode_utf8(bad_lead, c), bad_lead + 1);
}

TEST(Utf8Test, WideConversionsUseStaticBuffers) {
  EXPECT_EQ(utf8_from_wide(nullptr), nullptr);
  EXPECT_EQ(wide_from_utf8(nullptr), nullptr);
  EXPECT_STREQ(utf8_from_wide(u"caf\u00e9 \u20ac"), "caf\xC3\xA9 \xE2\x82\xAC");
  // Surrogate halves are units of their own.
  EXPECT_STREQ(utf8_from_wide(u"\U0001F600"), "\xED\xA0\xBD\xED\xB8\x80");
  const char16_t* wide = wide_from_utf8("caf\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(std::u16string(wide), std::u16string(u"caf\u00e9") + char16_t(0xF600));  // cut to 16 bits
  // Each call overwrites the result of the one before, so a caller that needs both texts must copy
  // the first.
  const char* first = utf8_from_wide(u"a");
  EXPECT_EQ(utf8_from_wide(u"b"), first);
  EXPECT_STREQ(first, "b");
}

// The limits fit a BUFFER_SIZE of 1024. After 340 euro signs, 1020 bytes are used and 1020 + 3 is
// not below 1023, so the next one is refused. The wide conversion stops once 1022 units are
// written.
TEST(Utf8Test, LongTextsAreRefusedBeforeTheBufferEnds) {
  const std::u16string fits(340, u'\u20ac');  // 1,020 bytes
  EXPECT_EQ(strlen(utf8_from_wide(fits.c_str())), 1020u);
  const std::u16string too_long(600, u'\u20ac');
  EXPECT_FATAL(utf8_from_wide(too_long.c_str()), "Assertion failed: u32(b - buffer) + n < BUFFER_SIZE - 1\n");
  const std::string ascii(2000, 'a');
  EXPECT_FATAL(wide_from_utf8(ascii.c_str()), "Assertion failed: u32(w - buffer) < BUFFER_SIZE - 2\n");

  // From here on reports return, so the conversions must cut the text and end it themselves.
  test::ReturningErrors returning;
  EXPECT_EQ(strlen(utf8_from_wide(too_long.c_str())), 1020u);  // cut before the unit that did not fit
  EXPECT_EQ(std::u16string(wide_from_utf8(ascii.c_str())).size(), 1022u);
}

}  // namespace
}  // namespace tundra
