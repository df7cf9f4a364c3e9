#pragma once

#include <string>

namespace tundra::test {

// The text as a JSON string: quoted, with quotes, backslashes and line feeds escaped.
inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out + "\"";
}

// The bytes of a JSON string member as the engine's compact writer wrote it (binary data
// included, which a parser would not give back byte for byte); "" when the line lacks it.
inline std::string raw_string_member(const std::string& line, const std::string& key) {
  const std::string start = "\"" + key + "\" : \"";
  size_t i = line.find(start);
  if (i == std::string::npos)
    return "";
  std::string out;
  for (i += start.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\') {
      ++i;
      out += line[i] == 'n' ? '\n' : line[i] == 'r' ? '\r' : line[i];
    } else {
      out += line[i];
    }
  }
  return out;
}

// Whether a line's bytes may be strict JSON text: no control byte and well-formed UTF-8 (no
// stray continuation byte, overlong form, surrogate, code point past U+10FFFF or cut sequence).
inline bool strict_json_text(const std::string& line) {
  for (size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20)
      return false;
    const size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > line.size())
      return false;
    unsigned code_point = length == 1 ? c : c & (0xFFu >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(line[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      code_point = code_point << 6 | (next & 0x3Fu);
    }
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < least[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

}  // namespace tundra::test
