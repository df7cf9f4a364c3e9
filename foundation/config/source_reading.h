#pragma once

#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/error.h"

// How compilers walk a parsed source: members of objects, elements of arrays, and the rules they
// check on the way. A source whose tree is named (SourceName) has every broken rule reported in
// its author's words first: the file, the place of the value in it and what was wanted
// ("scene/lamp.unit: lights.spot.type is the number 2, where a string is wanted"), then the rule
// itself on a line of its own ("Assertion failed: is_string()").
namespace tundra {

// Names a parsed source tree on the calling thread while it lives: a misuse of a value of the
// tree (a missing key, a value of the wrong type, looked up through DynamicConfigValue or the
// helpers below) is reported with the file and the value's place. Trees named at once are
// searched newest first. The file name is copied; the tree must outlive the object.
class SourceName {
public:
  SourceName(const String& file, const DynamicConfigValue& root);
  SourceName(const char* file, const DynamicConfigValue& root);
  ~SourceName();
  SourceName(const SourceName&) = delete;
  SourceName& operator=(const SourceName&) = delete;

  const char* file() const { return _file; }
  const DynamicConfigValue* root() const { return _root; }
  // The tree named before this one on the thread, or null.
  const SourceName* outer() const { return _outer; }

private:
  char _file[256];
  const DynamicConfigValue* _root;
  SourceName* _outer;
};

// The file of the newest named tree whose root is the value (a text about to be read into it), or
// null.
const char* source_file_of(const DynamicConfigValue& root);

// Reports a value that broke a reading rule: `rule` is the condition that failed, `wanted` what the
// source should have held there ("a string"). With a key, the value was looked up by it (and lacks
// it, or is no object); with an element number (counted from 0), likewise. The report names the
// file and the place when the value lies in a named tree, else it is the rule alone
// ("Assertion failed: is_string()\n"). Returns when the reporter does. Called through the macros
// below, which name the condition they test.
void report_source_misuse(i32 line, const char* file, const DynamicConfigValue& value, Rule rule,
                          const char* wanted);
void report_missing_member(i32 line, const char* file, const DynamicConfigValue& value, const String& key,
                           Rule rule);
void report_missing_element(i32 line, const char* file, const DynamicConfigValue& value, u32 index, Rule rule);

}  // namespace tundra

namespace tundra::source_reading {

// A value of the wrong type (`wanted` says what it should be), reported as report_source_misuse
// does unless the condition holds; SOURCE_CHECK is the expression form, true when it holds.
#define SOURCE_CHECK(condition, value, wanted)                                                              \
  (__builtin_expect(static_cast<bool>(condition), 1) ||                                                     \
   (::tundra::report_source_misuse(__LINE__, __FILE__, (value), ::tundra::Rule::of_condition(#condition),   \
                                   (wanted)),                                                               \
    false))
#define SOURCE_REQUIRE(condition, value, wanted)                                                            \
  do {                                                                                                      \
    if (!(condition)) [[unlikely]]                                                                          \
      ::tundra::report_source_misuse(__LINE__, __FILE__, (value), ::tundra::Rule::of_condition(#condition), \
                                     (wanted));                                                             \
  } while (0)
// A member `key` (a String) the object must have, or an element `index` the array must have,
// reported as report_missing_member and report_missing_element do unless the condition holds.
#define SOURCE_REQUIRE_MEMBER(condition, object, key)                                                        \
  do {                                                                                                       \
    if (!(condition)) [[unlikely]]                                                                           \
      ::tundra::report_missing_member(__LINE__, __FILE__, (object), (key),                                   \
                                      ::tundra::Rule::of_condition(#condition));                             \
  } while (0)
#define SOURCE_REQUIRE_ELEMENT(condition, array, index)                                                      \
  do {                                                                                                       \
    if (!(condition)) [[unlikely]]                                                                           \
      ::tundra::report_missing_element(__LINE__, __FILE__, (array), (index),                                 \
                                       ::tundra::Rule::of_condition(#condition));                            \
  } while (0)

// The member of an object, or null when absent. Looking a member up in anything but an object or
// nil is an error; nil has no members.
inline const DynamicConfigValue* member(const DynamicConfigValue& v, const char* key) {
  if (!v.is_object()) {
    SOURCE_REQUIRE(v.is_nil(), v, "an object");
    return nullptr;
  }
  const auto it = v.to_object().find(String(key));
  return it == v.to_object().end() ? nullptr : &it->value;
}

// The member, which must be a string: null (after the report) when it is absent or no string.
inline const DynamicConfigValue* string_member(const DynamicConfigValue& v, const char* key) {
  const DynamicConfigValue* m = member(v, key);
  if (!m) {
    if (v.is_object() || v.is_nil())  // else member reported it
      SOURCE_REQUIRE_MEMBER(m != nullptr, v, String(key));
    return nullptr;
  }
  return SOURCE_CHECK(m->is_string(), *m, "a string") ? m : nullptr;
}

// Calls f for every element of an array; nil (or an absent member) has none.
template <class F> void for_each_element(const DynamicConfigValue* v, F f) {
  if (!v)
    return;
  if (!v->is_array()) {
    SOURCE_REQUIRE(v->is_nil(), *v, "an array");
    return;
  }
  for (u32 i = 0; i < v->size(); ++i)
    f((*v)[i]);
}

}  // namespace tundra::source_reading
