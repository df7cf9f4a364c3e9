#pragma once

#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/error.h"

// How compilers walk a parsed source: members of objects, elements of arrays, and the rules they
// check on the way, each reported with the rule's own text ("Assertion failed: is_nil()").
namespace tundra::source_reading {

inline void require(bool condition, const char* rule) {
  if (!condition) [[unlikely]]
    XERROR("Assertion failed: %s\n", rule);
}

// The member of an object, or null when absent. Looking a member up in anything but an object or
// nil is an error; nil has no members.
inline const DynamicConfigValue* member(const DynamicConfigValue& v, const char* key) {
  if (!v.is_object()) {
    require(v.is_nil(), "is_nil()");
    return nullptr;
  }
  const auto it = v.to_object().find(String(key));
  return it == v.to_object().end() ? nullptr : &it->value;
}

// Calls f for every element of an array; nil (or an absent member) has none.
template <class F> void for_each_element(const DynamicConfigValue* v, F f) {
  if (!v)
    return;
  if (!v->is_array()) {
    require(v->is_nil(), "is_nil()");
    return;
  }
  for (u32 i = 0; i < v->size(); ++i)
    f((*v)[i]);
}

}  // namespace tundra::source_reading
