/*
 * Builds text in a fixed buffer and appends it to the output vector a block at a time. The number,
 * string and indent methods all write through put, which flushes when the buffer is full, so the
 * output grows by at most 4096 bytes at once. scalar picks the method for a value's type and
 * leaves arrays and objects to its caller. Bytes still in the buffer reach the vector only through
 * a last flush.
 */
#include "foundation/config/config_text_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/utility/utf8.h"

namespace tundra {

// A text may span blocks: with 4090 bytes used, 10 more are copied as 6, a flush, then 4.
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
  // The last digit is kept whatever it is: 1.5e-07 is written as 1.5e- and then 7.
  while (digits + 1 < end && *digits == '0')
    ++digits;
  put(digits, u32(end - digits));
}

void ConfigTextWriter::quoted(const char* text, u32 length, bool escape_line_breaks,
                              bool escape_control_bytes) {
  put('"');
  const char* run = text;
  const char* end = text + length;
  // Bytes that need no escape gather in a run that is copied at once. For a"b the run a goes out,
  // then the escape, and the next run starts at b.
  for (const char* p = text; p < end; ++p) {
    // Unsigned, so that bytes from 0x80 up do not compare as below 0x20.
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
      const u32 sequence = well_formed_utf8_length(p, end);
      if (sequence > 0) {
        // The loop's own ++p takes the last step, and the sequence stays in the pending run.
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
  // Nothing has been written in this case, so the caller can write the container itself.
  default:
    return false;
  }
}

void ConfigTextWriter::flush() {
  if (!_used)
    return;
  // Grown and then copied in one block: bytes need no element-wise construction.
  const u32 size = _out->size();
  // The size is taken before the resize and data() after it, because the resize may move the
  // storage.
  _out->resize(size + _used);
  memcpy(_out->data() + size, _buffer, _used);
  _used = 0;
}

}  // namespace tundra
