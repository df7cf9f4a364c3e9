#pragma once

#include "engine/collada/xml_document.h"
#include <cstring>

#include "foundation/collection/string.h"
#include "foundation/error/error.h"

// What the readers of a COLLADA document share: how an error ends the read, required attributes,
// numbers in attributes and references. Private to engine/collada.
namespace tundra::collada {

// Thrown after an error was reported and the reporter returned: it unwinds the read to the
// document's constructor, so nothing more is read.
struct ReadAbort {};

// Reports "<message> in <document>" under the caller's source file and line, with the rule that
// broke (empty: none), then ends the read.
[[noreturn]] void fail(i32 line, const char* file, const char* document, Rule rule, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The value of an attribute the reader needs; its absence is an error naming the element.
const char* required(const XmlNode& node, const char* attribute);
// An attribute read as an unsigned decimal number: `fallback` when absent (null: required), an
// error when it is not a number that fits.
u32 read_u32(const XmlNode& node, const char* attribute, const char* fallback);
// The id a reference attribute names: its text after the leading '#' (an error without one).
String resolve_uri(const XmlNode& node, const char* attribute, Allocator& a);

inline bool named(const XmlNode& node, const char* name) { return strcmp(node.name().c_str(), name) == 0; }

// The white space of number lists: space, tab, carriage return and line feed.
inline bool is_list_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of the token at p, for reports (at most 40 bytes).
inline int token_length(const char* p) {
  int n = 0;
  while (p[n] && !is_list_white(p[n]) && n < 40)
    ++n;
  return n;
}

}  // namespace tundra::collada

#define COLLADA_FAIL(node, format, ...) \
  ::tundra::collada::fail(__LINE__, __FILE__, (node).document().name(), ::tundra::Rule(), format, ##__VA_ARGS__)
// Ends the read with the report of COLLADA_FAIL unless the condition holds; the condition is the
// report's rule.
#define COLLADA_CHECK(node, condition, format, ...)                                                       \
  do {                                                                                                    \
    if (!(condition)) [[unlikely]]                                                                        \
      ::tundra::collada::fail(__LINE__, __FILE__, (node).document().name(),                               \
                              ::tundra::Rule::of_condition(#condition), format, ##__VA_ARGS__);           \
  } while (0)
