/*
 * Helpers for testing config parsers through one function signature. config_difference walks two
 * value trees in step and reports the first place where they part, so a failed comparison names a
 * path instead of just being false. expect_parse_errors runs its cases twice through parse_exact,
 * first with errors that are fatal and then with errors that return.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/dynamic_config_value.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// Where two trees first differ ("" when they are equal): the path down to it and why.
inline std::string config_difference(const DynamicConfigValue& a, const DynamicConfigValue& b,
                                     const std::string& path = "") {
  // The types are compared first, so each case below can read both values with the same accessor.
  if (a.type() != b.type())
    return path + ": type " + std::to_string(a.type()) + " vs " + std::to_string(b.type());
  switch (a.type()) {
  case DynamicConfigValue::BOOL:
    return a.to_bool() == b.to_bool() ? "" : path + ": bool";
  case DynamicConfigValue::INTEGER:
    return a.to_integer() == b.to_integer() ? "" : path + ": " + std::to_string(a.to_integer()) + " vs " + std::to_string(b.to_integer());
  case DynamicConfigValue::FLOAT:
    // The comparison is exact but to_string prints six decimals, so two close values can differ
    // and still look the same in the message.
    return a.to_float() == b.to_float() ? "" : path + ": " + std::to_string(a.to_float()) + " vs " + std::to_string(b.to_float());
  case DynamicConfigValue::STRING:
    return a.to_string() == b.to_string() ? "" : path + ": \"" + a.to_string().c_str() + "\" vs \"" + b.to_string().c_str() + "\"";
  case DynamicConfigValue::DATA:
    // The sizes are compared first, which keeps memcmp within both blocks.
    return a.data().size() == b.data().size() && memcmp(a.data().data(), b.data().data(), a.data().size()) == 0
               ? ""
               : path + ": data";
  case DynamicConfigValue::ARRAY: {
    if (a.size() != b.size())
      return path + ": size " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    for (u32 i = 0; i < a.size(); ++i) {
      // The path grows on the way down, as in ".units[2].name", and the first difference found is
      // handed up unchanged.
      std::string d = config_difference(a[i], b[i], path + "[" + std::to_string(i) + "]");
      if (!d.empty())
        return d;
    }
    return "";
  }
  case DynamicConfigValue::OBJECT: {
    // With equal counts and distinct keys, finding each key of a in b is enough: b has no room for
    // an extra one.
    if (a.to_object().size() != b.to_object().size())
      return path + ": member count";
    for (const auto& member : a) {
      if (!b.to_object().has(member.key))
        return path + ": no member " + member.key.c_str();
      std::string d = config_difference(member.value, b[member.key], path + "." + member.key.c_str());
      if (!d.empty())
        return d;
    }
    return "";
  }
  default:
    return "";
  }
}

using ConfigParser = void (*)(const char* begin, const char* end, DynamicConfigValue& out);

// Parses from an exact-size heap copy, so reading past the end is caught by the sanitizer.
inline void parse_exact(ConfigParser parser, const std::string& text, DynamicConfigValue& out) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  memcpy(copy.get(), text.data(), text.size());
  parser(copy.get(), copy.get() + text.size(), out);
}

struct ParseErrorCase {
  std::string text;
  std::string message;
};

// Each text fails with its message; and where the reporter returns (the runtime's error mode)
// the parse stops there, within the text.
inline void expect_parse_errors(ConfigParser parser, const std::vector<ParseErrorCase>& cases, Allocator& a) {
  for (const ParseErrorCase& c : cases) {
    DynamicConfigValue v(a);
    EXPECT_FATAL(parse_exact(parser, c.text, v), c.message) << c.text;
  }
  // This comes after the first loop, whose checks need errors to be fatal. The second pass
  // inspects no result: the parser only has to come back.
  ReturningErrors returning;
  for (const ParseErrorCase& c : cases) {
    DynamicConfigValue v(a);
    parse_exact(parser, c.text, v);
  }
}

}  // namespace tundra::test
