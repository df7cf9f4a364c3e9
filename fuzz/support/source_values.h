#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

// The values of a description source (the simplified JSON a game author writes) that the targets
// changing sources change.
namespace tundra::fuzz {

enum class Kind { NUMBER, NAME, ARRAY, FLOATS, NODE, OBJECT, BOOL };

// A value of a source: its kind and where its text lies.
struct Value {
  Kind kind;
  size_t begin, end;
};

inline bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
inline bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The numbers, quoted names and arrays of a description (and, with `objects`, its objects but the
// root and its bools), in the order they begin; comments and keys are passed over.
inline std::vector<Value> description_values(const std::string& t, bool objects = false) {
  std::vector<Value> values;
  std::vector<size_t> open;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    const char next = i + 1 < t.size() ? t[i + 1] : 0;
    if (c == '/' && next == '/') {
      i = t.find('\n', i);
    } else if (c == '/' && next == '*') {
      i = t.find("*/", i + 2);
      i = i == std::string::npos ? i : i + 2;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < t.size() && t[j] != '"')
        j += t[j] == '\\' ? 2 : 1;
      if (j >= t.size())
        break;
      values.push_back({Kind::NAME, i, j + 1});
      i = j + 1;
    } else if (c == '[' || (objects && c == '{')) {
      open.push_back(values.size());
      values.push_back({c == '[' ? Kind::ARRAY : Kind::OBJECT, i, i});
      ++i;
    } else if (c == ']' || (objects && c == '}')) {
      if (!open.empty()) {
        values[open.back()].end = i + 1;
        open.pop_back();
      }
      ++i;
    } else if (digit(c) || ((c == '-' || c == '+' || c == '.') && (digit(next) || next == '.'))) {
      size_t j = i + 1;
      while (j < t.size() && (word_char(t[j]) || t[j] == '.' ||
                              ((t[j] == '-' || t[j] == '+') && (t[j - 1] == 'e' || t[j - 1] == 'E'))))
        ++j;
      values.push_back({Kind::NUMBER, i, j});
      i = j;
    } else if (word_char(c)) {
      const size_t begin = i;
      while (i < t.size() && word_char(t[i]))
        ++i;
      const std::string word = t.substr(begin, i - begin);
      if (objects && (word == "true" || word == "false"))
        values.push_back({Kind::BOOL, begin, i});
    } else {
      ++i;
    }
  }
  values.erase(std::remove_if(values.begin(), values.end(), [](const Value& v) { return v.end == v.begin; }),
               values.end());
  return values;
}

}  // namespace tundra::fuzz
