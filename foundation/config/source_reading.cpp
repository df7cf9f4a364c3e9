/*
 * Turns the address of a config value into the file and path its author would recognise, and
 * builds the reports on bad values from that. Each SourceName puts a tree on a per-thread chain
 * for as long as it lives, newest first. A report searches the chain with locate, then says what
 * the value is or lacks and what was wanted. When no named tree holds the value, it falls back to
 * the bare rule.
 */
#include "foundation/config/source_reading.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tundra {

namespace {

// Each thread has its own chain, so a tree named on one thread is not found from another.
thread_local SourceName* _newest_source = nullptr;

// A place in a tree as its author reads it: member keys joined by points, array elements by their
// number counted from 1 in brackets ("lights.spot", "layers[1].states[2]").
struct Place {
  char text[400];
  size_t length = 0;

  void append(const char* format, const char* key, u32 number) {
    if (length >= sizeof text)
      return;
    const int n = key ? snprintf(text + length, sizeof text - length, format, key)
                      : snprintf(text + length, sizeof text - length, format, number);
    // snprintf returns the uncut length. Capping it at 399 keeps length on the closing NUL when a
    // long path is cut, and a failed call leaves it unchanged.
    length = n < 0 ? length : std::min(sizeof text - 1, length + size_t(n));
  }
};

// Whether target lies in tree; place gets its path below the tree.
bool find(const DynamicConfigValue& tree, const DynamicConfigValue* target, Place& place) {
  // Identity, not equality: a copy of a value in the tree is not found.
  if (&tree == target)
    return true;
  const size_t length = place.length;
  if (tree.is_object()) {
    for (const auto& m : tree.to_object()) {
      place.append(length == 0 ? "%s" : ".%s", m.key.c_str(), 0);
      if (find(m.value, target, place))
        return true;
      // Takes the failed branch off the path before the next sibling is tried.
      place.length = length;
      place.text[length] = 0;
    }
  } else if (tree.is_array()) {
    for (u32 i = 0; i < tree.size(); ++i) {
      place.append("[%u]", nullptr, i + 1);
      if (find(tree[i], target, place))
        return true;
      place.length = length;
      place.text[length] = 0;
    }
  }
  return false;
}

// What the value is, as the source wrote it.
void describe(const DynamicConfigValue& v, char* out, size_t size) {
  switch (v.type()) {
    case DynamicConfigValue::NIL: snprintf(out, size, "is missing"); break;
    case DynamicConfigValue::BOOL: snprintf(out, size, "is %s", v.to_bool() ? "true" : "false"); break;
    case DynamicConfigValue::INTEGER: snprintf(out, size, "is the number %d", v.to_integer()); break;
    case DynamicConfigValue::FLOAT: snprintf(out, size, "is the number %g", double(v.to_float())); break;
    case DynamicConfigValue::STRING:
      snprintf(out, size, "is the string \"%.60s%s\"", v.to_string().c_str(), v.to_string().size() > 60 ? "..." : "");
      break;
    case DynamicConfigValue::ARRAY: snprintf(out, size, "is an array"); break;
    case DynamicConfigValue::OBJECT: snprintf(out, size, "is an object"); break;
    default: snprintf(out, size, "is data"); break;
  }
}

// The file and place of a value in the newest named tree that holds it: "file: place" ("file" for
// the root). False when no named tree holds it.
bool locate(const DynamicConfigValue& value, char* out, size_t size) {
  for (const SourceName* s = _newest_source; s; s = s->outer()) {
    Place place;
    place.text[0] = 0;
    if (find(*s->root(), &value, place)) {
      if (place.length == 0)
        snprintf(out, size, "%s", s->file());
      else
        snprintf(out, size, "%s: %s", s->file(), place.text);
      return true;
    }
  }
  return false;
}

}  // namespace

// Keeps the address of the root, so the root must stay in place while this object lives. The file
// name is copied, and cut if the buffer is too small.
SourceName::SourceName(const char* file, const DynamicConfigValue& root) : _root(&root), _outer(_newest_source) {
  snprintf(_file, sizeof _file, "%s", file);
  _newest_source = this;
}

SourceName::SourceName(const String& file, const DynamicConfigValue& root) : SourceName(file.c_str(), root) {}

// Puts the chain back as it was at construction, so names must be destroyed in reverse order of
// their making and on the same thread.
SourceName::~SourceName() { _newest_source = _outer; }

// Matches roots by address, not values below them. The simplified JSON reader asks for its output
// value before parsing, so the name must exist by then to be found.
const char* source_file_of(const DynamicConfigValue& root) {
  for (const SourceName* s = _newest_source; s; s = s->outer())
    if (s->root() == &root)
      return s->file();
  return nullptr;
}

void report_source_misuse(i32 line, const char* file, const DynamicConfigValue& value, Rule rule,
                          const char* wanted) {
  char where[512], what[128];
  if (!locate(value, where, sizeof where))
    return report_rule(line, file, rule);
  describe(value, what, sizeof what);
  report_source_error(line, file, rule, "%s %s, where %s is wanted", where, what, wanted);
}

// Takes the holder, since a missing member has no place of its own. An object is reported as
// having no such key; a value of another type is described instead.
void report_missing_member(i32 line, const char* file, const DynamicConfigValue& value, const String& key,
                           Rule rule) {
  char where[512], what[128];
  if (!locate(value, where, sizeof where))
    return report_rule(line, file, rule);
  if (value.is_object())
    return report_source_error(line, file, rule, "%s has no \"%s\"", where, key.c_str());
  describe(value, what, sizeof what);
  report_source_error(line, file, rule, "%s %s, where an object with \"%s\" is wanted", where, what, key.c_str());
}

void report_missing_element(i32 line, const char* file, const DynamicConfigValue& value, u32 index, Rule rule) {
  char where[512], what[128];
  if (!locate(value, where, sizeof where))
    return report_rule(line, file, rule);
  // index counts from 0 and the report from 1: index 2 of a two-element array gives "has 2
  // elements, where element 3 is wanted".
  if (value.is_array())
    return report_source_error(line, file, rule, "%s has %u elements, where element %u is wanted", where,
                               value.size(), index + 1);
  describe(value, what, sizeof what);
  report_source_error(line, file, rule, "%s %s, where an array of at least %u elements is wanted", where, what,
                      index + 1);
}

}  // namespace tundra
