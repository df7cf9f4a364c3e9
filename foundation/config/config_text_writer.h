#pragma once

#include "foundation/collection/vector.h"
#include "foundation/config/dynamic_config_value.h"

namespace tundra {

// What the JSON and simplified-JSON writers share: text gathered in a small buffer and appended
// to the output vector in blocks, quoted strings and locale-independent numbers.
class ConfigTextWriter {
public:
  explicit ConfigTextWriter(Vector<char>& out) : _out(&out), _used(0) {}
  ConfigTextWriter(const ConfigTextWriter&) = delete;
  ConfigTextWriter& operator=(const ConfigTextWriter&) = delete;

  void put(char c) {
    if (_used == BUFFER_SIZE)
      flush();
    _buffer[_used++] = c;
  }
  void put(const char* text, u32 length);
  void put(const char* text);
  // A line feed and depth tabs.
  void indent(u32 depth);
  void integer(i32 value);
  // Six decimals, every integer digit (printf's "%f").
  void fixed_float(f32 value);
  // Six significant digits, as a standard stream prints a double by default, but with the
  // exponent's digits unpadded (1e-5, not 1e-05) so the readers take it back.
  void general_float(f32 value);
  // Between double quotes, each quote and backslash preceded by a backslash; line feeds and
  // carriage returns as \n and \r when asked. With escape_control_bytes also tabs as \t, the
  // other bytes below 0x20 as \u00XX and each byte of a malformed UTF-8 sequence as \ufffd, so
  // that a text makes strict JSON whatever it holds (raw data keeps its bytes: peers read those
  // back as they are).
  void quoted(const char* text, u32 length, bool escape_line_breaks,
              bool escape_control_bytes = false);
  // Writes a value that is neither an array nor an object and returns true; false for those.
  // Nil, bools and integers as in JSON; a NaN or an infinity as null (no reader takes them);
  // other floats fixed or general; strings and data quoted (with escape_line_breaks, strings
  // with every control byte escaped).
  bool scalar(const DynamicConfigValue& v, bool general_floats, bool escape_line_breaks);
  // Appends what is buffered to the output; call once at the end.
  void flush();

private:
  static constexpr u32 BUFFER_SIZE = 4096;
  Vector<char>* _out;
  u32 _used;
  char _buffer[BUFFER_SIZE];
};

}  // namespace tundra
