/*
 * Compares values of a parsed config tree with static tables that say which keys an object may
 * have and what each key accepts. Two ways lead through it: check reports misfits and warns of
 * unknown keys, while the table form of fits just answers yes or no. Both swap a typed table for
 * the variant the object's type names, look each member up with find, test it with the key form of
 * fits, and recurse into the key's member table. No state is kept between calls.
 */
#include "foundation/config/key_table.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/config/source_reading.h"
#include "foundation/error/log.h"

namespace tundra::key_table {

namespace {

// A bound as a report gives it: integers without a fraction, others as %g.
void bound(f64 v, char* out, size_t size) {
  // A large power of ten reads better as one (1e+09).
  const f64 exponent = std::log10(std::fabs(v));
  // 1000000 has the exponent 6 and prints as 1e+06, while 65535 is written out by the next branch.
  // For zero the logarithm is minus infinity, which equals its own floor, so the size test is what
  // keeps 0 out of here.
  if (std::fabs(v) >= 1e6 && exponent == std::floor(exponent))
    snprintf(out, size, "%g", v);
  else if (v == std::floor(v) && std::fabs(v) < 1e15)
    snprintf(out, size, "%.0f", v);
  else
    snprintf(out, size, "%g", v);
}

// "from 0 to 65535", "of 0 or more", "of at most 1", or "" for any finite number.
void range(const Key& key, char* out, size_t size) {
  char lo[32], hi[32];
  bound(key.min, lo, sizeof lo);
  bound(key.max, hi, sizeof hi);
  // An infinite bound has been formatted too, but its text goes unused: the wording is picked by
  // which sides are finite.
  const bool low = std::isfinite(key.min), high = std::isfinite(key.max);
  if (key.above_min && low && high)
    snprintf(out, size, " above %s, at most %s", lo, hi);
  else if (key.above_min && low)
    snprintf(out, size, " above %s", lo);
  else if (low && high)
    snprintf(out, size, " from %s to %s", lo, hi);
  else if (low)
    snprintf(out, size, " of %s or more", lo);
  else if (high)
    snprintf(out, size, " of at most %s", hi);
  else
    out[0] = 0;
}

// With integer set, a value stored as a float is refused even when it has no fraction. Without it
// both number types pass.
bool in_range(const Key& key, const DynamicConfigValue& v, bool integer) {
  if (integer ? !v.is_integer() : !(v.is_integer() || v.is_float()))
    return false;
  return number_fits(key, v.is_integer() ? f64(v.to_integer()) : f64(v.to_float()));
}

// Walks the space-separated list without copying it. Comparing the lengths first makes a match
// cover a whole word: "direct" does not match the entry "directx".
bool named(const char* names, const String& text) {
  const size_t length = text.size();
  for (const char* n = names; *n;) {
    const char* end = strchr(n, ' ');
    const size_t size = end ? size_t(end - n) : strlen(n);
    if (size == length && strncmp(n, text.c_str(), size) == 0)
      return true;
    if (!end)
      break;
    n = end + 1;
  }
  return false;
}

// The file "settings.ini", the place "window" and the key "widht" begin the warning with
// "settings.ini: window.widht is no key of". An empty place, the root, drops the joining point.
void warn_unknown(const Table& table, const char* file, const char* system, const char* place, const char* key) {
  const bool vowel = strchr("aeiou", table.format[0]) != nullptr;
  log_warning(system, "%s: %s%s%s is no key of %s %s source: it is not read (a misspelt key?)", file, place,
              place[0] ? "." : "", key, vowel ? "an" : "a", table.format);
}

// "one of \"zero\", \"random_float\", ..." of the types of a typed table.
void type_names(const Table& typed, char* out, size_t size) {
  // snprintf returns the length the uncut text would have had, so at can pass size. The loop
  // condition then stops before size - at wraps round to a huge count.
  size_t at = size_t(snprintf(out, size, "one of"));
  for (u32 i = 0; i < typed.variant_count && at < size; ++i)
    at += size_t(snprintf(out + at, size - at, "%s \"%s\"", i ? "," : "", typed.variants[i].type));
}

}  // namespace

// variant_count doubles as the answer for no match, so a caller must compare the result with it
// before using it as an index.
u32 variant_index(const Table& typed, const char* type) {
  for (u32 i = 0; i < typed.variant_count; ++i)
    if (strcmp(typed.variants[i].type, type) == 0)
      return i;
  return typed.variant_count;
}

// Null stands alike for a value that is no object, a missing type, a type that is no string and an
// unknown name.
const Table* variant_of(const DynamicConfigValue& object, const Table& typed) {
  if (!object.is_object() || !object.has(String("type")))
    return nullptr;
  const DynamicConfigValue& type = object[String("type")];
  if (!type.is_string())
    return nullptr;
  const u32 i = variant_index(typed, type.to_string().c_str());
  return i < typed.variant_count ? &typed.variants[i] : nullptr;
}

const Key* find(const Table& table, const char* key) {
  for (u32 i = 0; i < table.count; ++i)
    if (strcmp(table.keys[i].key, key) == 0)
      return &table.keys[i];
  return nullptr;
}

// Each case is a noun phrase, so that it fits between "where" and "is wanted" in a report.
void wanted(const Key& key, char* out, size_t size) {
  char r[96];
  range(key, r, sizeof r);
  switch (key.kind) {
    case Kind::BOOL: snprintf(out, size, "true or false"); break;
    case Kind::INTEGER: snprintf(out, size, "an integer%s", r); break;
    case Kind::NUMBER: snprintf(out, size, "a number%s", r); break;
    case Kind::STRING:
      if (!key.names) {
        snprintf(out, size, "a string");
      } else {
        // The names "windows directx" become: one of "windows", "directx". As in type_names, a
        // full buffer ends the loop.
        size_t at = size_t(snprintf(out, size, "one of"));
        for (const char* n = key.names; *n && at < size;) {
          const char* end = strchr(n, ' ');
          const int length = int(end ? end - n : strlen(n));
          at += size_t(snprintf(out + at, size - at, "%s \"%.*s\"", n == key.names ? "" : ",", length, n));
          if (!end)
            break;
          n = end + 1;
        }
      }
      break;
    case Kind::OBJECT: snprintf(out, size, "an object"); break;
    case Kind::OBJECTS: snprintf(out, size, "an array of objects"); break;
    case Kind::NAMED: snprintf(out, size, "an object of named objects"); break;
    case Kind::STRINGS: snprintf(out, size, "an array of strings"); break;
    case Kind::NAMES: snprintf(out, size, "an object of strings"); break;
    case Kind::ARRAY: snprintf(out, size, "an array"); break;
    case Kind::NUMBER_OR_NUMBERS:
      if (key.count)
        snprintf(out, size, "a number%s or an array of at most %u", r, key.count);
      else
        snprintf(out, size, "a number%s or an array of them", r);
      break;
    case Kind::INTEGERS:
    case Kind::NUMBERS: {
      const char* what = key.kind == Kind::INTEGERS ? "integers" : "numbers";
      if (key.count)
        snprintf(out, size, "an array of %u %s%s", key.count, what, r);
      else
        snprintf(out, size, "an array of %s%s", what, r);
      break;
    }
  }
}

bool number_fits(const Key& key, f64 value) {
  const bool integer = key.kind == Kind::INTEGER || key.kind == Kind::INTEGERS;
  // Floats from the tree are widened f32 values, so the bounds of the non-integer kinds are
  // rounded the same way. Otherwise a maximum of 0.1 would refuse a written 0.1, which is about
  // 0.1000000015 as f32. Integer kinds keep their f64 bounds, because f32 cannot hold every
  // integer above 16777216.
  const f64 low = integer ? key.min : f64(f32(key.min)), high = integer ? key.max : f64(f32(key.max));
  // The finite test is needed beside the range: with an UNBOUNDED maximum, infinity would satisfy
  // value <= high.
  return std::isfinite(value) && (key.above_min ? value > low : value >= low) && value <= high &&
         (!integer || value == std::floor(value));
}

// Looks one level deep: elements and entries are tested for type or range, but what an object
// holds is left to the table form. For the kinds that take arrays or maps an empty one passes,
// unless a nonzero count sets an exact length.
bool fits(const Key& key, const DynamicConfigValue& v) {
  switch (key.kind) {
    case Kind::BOOL: return v.is_bool();
    case Kind::INTEGER: return in_range(key, v, true);
    case Kind::NUMBER: return in_range(key, v, false);
    case Kind::STRING: return v.is_string() && (!key.names || named(key.names, v.to_string()));
    case Kind::OBJECT: return v.is_object();
    case Kind::OBJECTS:
    case Kind::STRINGS:
      if (!v.is_array())
        return false;
      for (u32 i = 0; i < v.size(); ++i)
        if (key.kind == Kind::OBJECTS ? !v[i].is_object() : !v[i].is_string())
          return false;
      return true;
    case Kind::NAMED:
    case Kind::NAMES:
      if (!v.is_object())
        return false;
      for (const auto& m : v.to_object())
        if (key.kind == Kind::NAMED ? !m.value.is_object() : !m.value.is_string())
          return false;
      return true;
    case Kind::ARRAY: return v.is_array();
    case Kind::NUMBER_OR_NUMBERS:
      if (!v.is_array())
        return in_range(key, v, false);
      // Here count is an upper limit, while INTEGERS and NUMBERS take it as the exact length: with
      // a count of 4, three numbers pass here and fail there.
      if (key.count && v.size() > key.count)
        return false;
      for (u32 i = 0; i < v.size(); ++i)
        if (!in_range(key, v[i], false))
          return false;
      return true;
    case Kind::INTEGERS:
    case Kind::NUMBERS:
      if (!v.is_array() || (key.count && v.size() != key.count))
        return false;
      for (u32 i = 0; i < v.size(); ++i)
        if (!in_range(key, v[i], key.kind == Kind::INTEGERS))
          return false;
      return true;
  }
  return false;
}

void check(const DynamicConfigValue& object, const Table& table, const char* file, const char* system,
           const char* place) {
  // Nested values arrive as objects, since the fits test on their key came first.
  if (!object.is_object())
    return;
  if (table.variant_count) {
    const Table* variant = variant_of(object, table);
    if (variant)
      return check(object, *variant, file, system, place);
    char want[512];
    type_names(table, want, sizeof want);
    const String type("type");
    // No variant was found, so both conditions are false and the branch picks the form of the
    // report: a type left out or null is a missing member of the object, another value is reported
    // at the type itself with the names wanted.
    if (!object.has(type) || object[type].is_nil())
      SOURCE_REQUIRE_MEMBER(variant != nullptr, object, type);
    else
      SOURCE_REQUIRE(variant != nullptr, object[type], want);
    return;
  }
  for (const auto& m : object.to_object()) {
    // A member written as null counts as left out.
    if (m.value.is_nil())
      continue;
    const Key* key = find(table, m.key.c_str());
    if (!key) {
      if (!table.open)
        warn_unknown(table, file, system, place, m.key.c_str());
      continue;
    }
    char want[256];
    if (!fits(*key, m.value)) {
      wanted(*key, want, sizeof want);
      // The element or entry that does not fit is the one named, when the array is of the right
      // length.
      const DynamicConfigValue* at = &m.value;
      // A wrong length concerns the array as a whole, so no single element is looked for then.
      // With a count of 2 and a range from 0 to 65535, [80, 70000] names the second element and
      // wants an integer, while [80] names the array and wants 2 integers.
      const bool counted = key->kind == Kind::INTEGERS || key->kind == Kind::NUMBERS;
      if ((counted || key->kind == Kind::OBJECTS || key->kind == Kind::STRINGS) && m.value.is_array() &&
          (!counted || !key->count || m.value.size() == key->count)) {
        for (u32 i = 0; i < m.value.size(); ++i) {
          const DynamicConfigValue& e = m.value[i];
          const bool bad = key->kind == Kind::OBJECTS   ? !e.is_object()
                           : key->kind == Kind::STRINGS ? !e.is_string()
                                                        : !in_range(*key, e, key->kind == Kind::INTEGERS);
          if (bad) {
            // Points into the tree, not at a copy, because a report finds the path of a value by
            // its address.
            at = &e;
            char r[96];
            range(*key, r, sizeof r);
            if (!counted)
              snprintf(want, sizeof want, key->kind == Kind::OBJECTS ? "an object" : "a string");
            else
              snprintf(want, sizeof want, "%s%s", key->kind == Kind::INTEGERS ? "an integer" : "a number", r);
            break;
          }
        }
      } else if ((key->kind == Kind::NAMED || key->kind == Kind::NAMES) && m.value.is_object()) {
        for (const auto& e : m.value.to_object())
          if (key->kind == Kind::NAMED ? !e.value.is_object() : !e.value.is_string()) {
            at = &e.value;
            snprintf(want, sizeof want, key->kind == Kind::NAMED ? "an object" : "a string");
            break;
          }
      } else if (key->kind == Kind::NUMBER_OR_NUMBERS && m.value.is_array() &&
                 (!key->count || m.value.size() <= key->count)) {
        for (u32 i = 0; i < m.value.size(); ++i)
          if (!in_range(*key, m.value[i], false)) {
            at = &m.value[i];
            char r[96];
            range(*key, r, sizeof r);
            snprintf(want, sizeof want, "a number%s", r);
            break;
          }
      }
      SOURCE_REQUIRE(fits(*key, m.value), *at, want);
      // Should the reporter return, nothing below the misfit is visited: the recursion counts on
      // the shape that fits confirms.
      continue;
    }
    if (!key->members)
      continue;
    char below[400];
    if (key->kind == Kind::OBJECT) {
      snprintf(below, sizeof below, "%s%s%s", place, place[0] ? "." : "", m.key.c_str());
      check(m.value, *key->members, file, system, below);
    } else if (key->kind == Kind::OBJECTS) {
      for (u32 i = 0; i < m.value.size(); ++i) {
        // Numbered from 1, as the reports number elements: the first of "layers" in "scene" is
        // "scene.layers[1]".
        snprintf(below, sizeof below, "%s%s%s[%u]", place, place[0] ? "." : "", m.key.c_str(), i + 1);
        check(m.value[i], *key->members, file, system, below);
      }
    } else if (key->kind == Kind::NAMED) {
      // The entry names are free and looked up in no table; what each entry holds is checked.
      for (const auto& e : m.value.to_object()) {
        snprintf(below, sizeof below, "%s%s%s.%s", place, place[0] ? "." : "", m.key.c_str(), e.key.c_str());
        check(e.value, *key->members, file, system, below);
      }
    }
  }
  // A kind's required members (another format's compiler checks its own).
  if (!table.type)
    return;
  for (u32 i = 0; i < table.count; ++i) {
    const Key& key = table.keys[i];
    const String name(key.key);
    // The document wording acts as a switch: the exact text "required" makes a key mandatory here,
    // so rewording it in a table changes what is refused.
    if (strcmp(key.default_words, "required") == 0)
      SOURCE_REQUIRE_MEMBER(object.has(name) && !object[name].is_nil(), object, name);
  }
}

// The silent counterpart of check: it stops at the first misfit, reports nothing and lets unknown
// keys pass whether or not the table is open. A typed table whose type is missing or unknown gives
// false.
bool fits(const DynamicConfigValue& object, const Table& table) {
  if (!object.is_object())
    return false;
  if (table.variant_count) {
    const Table* v = variant_of(object, table);
    return v && fits(object, *v);
  }
  for (const auto& m : object.to_object()) {
    const Key* key = find(table, m.key.c_str());
    if (!key)
      continue;
    // Comes before the recursion because it confirms the object, array or map shape that the loops
    // below take for granted.
    if (!fits(*key, m.value))
      return false;
    if (key->members && key->kind == Kind::OBJECT && !fits(m.value, *key->members))
      return false;
    if (key->members && key->kind == Kind::OBJECTS)
      for (u32 i = 0; i < m.value.size(); ++i)
        if (!fits(m.value[i], *key->members))
          return false;
    if (key->members && key->kind == Kind::NAMED)
      for (const auto& e : m.value.to_object())
        if (!fits(e.value, *key->members))
          return false;
  }
  return true;
}

}  // namespace tundra::key_table
