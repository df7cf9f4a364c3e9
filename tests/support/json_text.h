#pragma once

#include <string>

namespace tundra::test {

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

}  // namespace tundra::test
