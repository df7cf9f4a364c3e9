/*
 * Checks, decodes and encodes UTF-8 one sequence at a time, and converts whole zero-terminated
 * texts by looping over the single-sequence functions into two static buffers. The checker only
 * returns a length, while the decoder and encoder report bad input through the error macros.
 */
#include "foundation/utility/utf8.h"

#include "foundation/error/error.h"

namespace tundra {

namespace {

constexpr u32 BUFFER_SIZE = 1024;

char g_utf8_buffer[BUFFER_SIZE];
char16_t g_wide_buffer[BUFFER_SIZE];

}  // namespace

// Reads p[0] before looking at end, so at least one byte must be there.
u32 well_formed_utf8_length(const char* text, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  u32 length, code_point, least;
  if (p[0] < 0x80) {
    return 1;
  } else if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    // least is the smallest code point that needs this length; a smaller result is an overlong
    // form. Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only give values below 0x80.
    length = 2, code_point = p[0] & 0x1Fu, least = 0x80;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3, code_point = p[0] & 0x0Fu, least = 0x800;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4, code_point = p[0] & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (end - text < i64(length))
    return 0;
  for (u32 i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return 0;
    code_point = code_point << 6 | (p[i] & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below 0x800, and F4 90 80 80 to 0x110000, past the last code point;
  // both return 0.
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  return code_point < least || code_point > 0x10FFFF || surrogate ? 0 : length;
}

const char* decode_utf8(const char* p, i32& code_point) {
  const u8 b = u8(p[0]);
  if (b < 0x80) {
    code_point = b;
    return p + 1;
  }
  u32 length;
  u32 value;
  if ((b & 0xE0) == 0xC0) {
    length = 2;
    value = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3;
    value = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4;
    value = b & 0x07;
  } else {
    XERROR("Archive not utf-8 encoded %s", p);
    code_point = 0xFFFD;
    return p + 1;
  }

  // The continuation bytes; the terminating zero is never passed, even when it stands where a
  // continuation byte should (the check below reports that).
  u8 c[3] = {0, 0, 0};
  // Counts the bytes consumed, the lead included. For E2 82 followed by the terminating zero it
  // stops at 2, so the returned position is the zero itself and a caller's loop ends there.
  u32 taken = 1;
  while (taken < length && p[taken] != 0) {
    c[taken - 1] = u8(p[taken]);
    ++taken;
  }

  if (length == 2) {
    const u8 d = c[0];
    XASSERT_MSG((d&0xC0)==0x80, "Archive not utf-8 encoded %s", p);
  } else if (length == 3) {
    const u8* d = c;
    XASSERT_MSG(((d[0]&0xC0)==0x80) && ((d[1]&0xC0)==0x80), "Archive not utf-8 encoded %s", p);
  } else {
    const u8* d = c;
    XASSERT_MSG(((d[0]&0xc0)==0x80) && ((d[1]&0xc0)==0x80) && ((d[2]&0xc0)==0x80),
                "Archive not utf-8 encoded %s", p);
  }

  // Each continuation byte adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (u32 i = 0; i + 1 < length; ++i)
    value = (value << 6) | (c[i] & 0x3F);
  code_point = i32(value);
  return p + taken;
}

char* encode_utf8(i32 code_point, char* out) {
  // As an unsigned value a negative code point is above 0x10FFFF, so it ends in the error branch
  // and writes nothing.
  const u32 c = u32(code_point);
  if (c < 0x80) {
    *out++ = char(c);
  } else if (c < 0x800) {
    *out++ = char(0xC0 | (c >> 6));
    *out++ = char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = char(0xE0 | (c >> 12));
    *out++ = char(0x80 | ((c >> 6) & 0x3F));
    *out++ = char(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    *out++ = char(0xF0 | (c >> 18));
    *out++ = char(0x80 | ((c >> 12) & 0x3F));
    *out++ = char(0x80 | ((c >> 6) & 0x3F));
    *out++ = char(0x80 | (c & 0x3F));
  } else {
    XERROR("Cannot encode character");
  }
  return out;
}

const char* utf8_from_wide(const char16_t* text) {
  if (!text)
    return nullptr;
  char* const buffer = g_utf8_buffer;
  char* b = buffer;
  for (; *text; ++text) {
    // Encoded aside first, so a unit that does not fit is reported before it is written.
    char unit[4];
    const u32 n = u32(encode_utf8(*text, unit) - unit);
    // The sum may reach 1,022, which leaves room for the closing zero. With 1,020 bytes written, a
    // three-byte unit makes 1,023 and is left out whole.
    if (!XCHECK(u32(b - buffer) + n < BUFFER_SIZE - 1))
      break;
    for (u32 i = 0; i < n; ++i)
      *b++ = unit[i];
  }
  *b = 0;
  return buffer;
}

const char16_t* wide_from_utf8(const char* text) {
  if (!text)
    return nullptr;
  char16_t* const buffer = g_wide_buffer;
  char16_t* w = buffer;
  while (*text) {
    // The last unit goes to index 1,021 at most, so the zero after the loop still fits.
    if (!XCHECK(u32(w - buffer) < BUFFER_SIZE - 2))
      break;
    i32 code_point;
    text = decode_utf8(text, code_point);
    *w++ = char16_t(code_point);
  }
  *w = 0;
  return buffer;
}

}  // namespace tundra
