#include "foundation/config/config_text_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tundra {

void ConfigTextWriter::put(const char* text, u32 length) {
  while (length) {
    if (_used == BUFFER_SIZE)
      flush();
    const u32 n = length < BUFFER_SIZE - _used ? length : BUFFER_SIZE - _used;
    memcpy(_buffer + _used, text, n);
    _used += n;
    text += n;
    length -= n;
  }
}

void ConfigTextWriter::put(const char* text) { put(text, u32(strlen(text))); }

void ConfigTextWriter::indent(u32 depth) {
  put('\n');
  for (u32 i = 0; i < depth; ++i)
    put('\t');
}

void ConfigTextWriter::integer(i32 value) {
  char text[16];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  put(text, u32(r.ptr - text));
}

void ConfigTextWriter::fixed_float(f32 value) {
  char text[64];  // the largest float has 39 integer digits
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, f64(value), std::chars_format::fixed, 6);
  put(text, u32(r.ptr - text));
}

void ConfigTextWriter::general_float(f32 value) {
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, f64(value), std::chars_format::general, 6);
  const char* end = r.ptr;
  const char* e = static_cast<const char*>(memchr(text, 'e', size_t(end - text)));
  if (!e) {
    put(text, u32(end - text));
    return;
  }
  // Mantissa, the 'e' and the exponent's sign, then its digits without leading zeros.
  const char* digits = e + 2;
  put(text, u32(digits - text));
  while (digits + 1 < end && *digits == '0')
    ++digits;
  put(digits, u32(end - digits));
}

namespace {

// The length of the well-formed UTF-8 sequence at p, whose lead byte is 0x80 or more; 0 when it
// is malformed: a stray continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF or a sequence cut short.
u32 utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  u32 length, code_point, least;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2, code_point = p[0] & 0x1Fu, least = 0x80;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3, code_point = p[0] & 0x0Fu, least = 0x800;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4, code_point = p[0] & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (end - p < i64(length))
    return 0;
  for (u32 i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return 0;
    code_point = code_point << 6 | (p[i] & 0x3Fu);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  return code_point < least || code_point > 0x10FFFF || surrogate ? 0 : length;
}

}  // namespace

void ConfigTextWriter::quoted(const char* text, u32 length, bool escape_line_breaks,
                              bool escape_control_bytes) {
  put('"');
  const char* run = text;
  const char* end = text + length;
  for (const char* p = text; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const char* escape = nullptr;
    char code[8];
    if (c == '"') {
      escape = "\\\"";
    } else if (c == '\\') {
      escape = "\\\\";
    } else if (escape_line_breaks && c == '\n') {
      escape = "\\n";
    } else if (escape_line_breaks && c == '\r') {
      escape = "\\r";
    } else if (escape_control_bytes && c == '\t') {
      escape = "\\t";
    } else if (escape_control_bytes && c < 0x20) {
      snprintf(code, sizeof code, "\\u%04x", c);
      escape = code;
    } else if (escape_control_bytes && c >= 0x80) {
      // A well-formed sequence stays as it is; each byte of a malformed one becomes the
      // replacement character, so that the text is valid UTF-8 as JSON must be.
      const u32 sequence = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                reinterpret_cast<const unsigned char*>(end));
      if (sequence > 0) {
        p += sequence - 1;
        continue;
      }
      escape = "\\ufffd";
    }
    if (!escape)
      continue;
    put(run, u32(p - run));
    put(escape, u32(strlen(escape)));
    run = p + 1;
  }
  put(run, u32(end - run));
  put('"');
}

bool ConfigTextWriter::scalar(const DynamicConfigValue& v, bool general_floats, bool escape_line_breaks) {
  switch (v.type()) {
  case DynamicConfigValue::NIL:
    put("null", 4);
    return true;
  case DynamicConfigValue::BOOL:
    if (v.to_bool())
      put("true", 4);
    else
      put("false", 5);
    return true;
  case DynamicConfigValue::INTEGER:
    integer(v.to_integer());
    return true;
  case DynamicConfigValue::FLOAT:
    if (!std::isfinite(v.to_float()))
      put("null", 4);
    else if (general_floats)
      general_float(v.to_float());
    else
      fixed_float(v.to_float());
    return true;
  case DynamicConfigValue::STRING:
    quoted(v.to_string().c_str(), v.to_string().size(), escape_line_breaks, escape_line_breaks);
    return true;
  case DynamicConfigValue::DATA:
    quoted(v.data().data(), v.data().size(), escape_line_breaks);
    return true;
  default:
    return false;
  }
}

void ConfigTextWriter::flush() {
  if (!_used)
    return;
  // Grown and then copied in one block: bytes need no element-wise construction.
  const u32 size = _out->size();
  _out->resize(size + _used);
  memcpy(_out->data() + size, _buffer, _used);
  _used = 0;
}

}  // namespace tundra
