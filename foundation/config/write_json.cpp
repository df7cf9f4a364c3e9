/*
 * Turns a config value tree into JSON text in the caller's vector, walking arrays and objects
 * depth first with one writer shared by every level.
 */
#include "foundation/config/config_text_writer.h"
#include "foundation/config/json.h"

namespace tundra {

namespace {

void write_value(ConfigTextWriter& w, const DynamicConfigValue& v, u32 depth, bool compact) {
  if (w.scalar(v, false, compact))
    return;
  switch (v.type()) {
  case DynamicConfigValue::ARRAY: {
    w.put('[');
    const u32 n = v.size();
    for (u32 i = 0; i < n; ++i) {
      if (i)
        w.put(',');
      // The space goes before each element, the first included, so elements a and b give "[ a, b]"
      // when compact.
      if (compact)
        w.put(' ');
      else
        w.indent(depth + 1);
      write_value(w, v[i], depth + 1, compact);
    }
    // Runs for an empty array too, at the array's own depth, one less than its elements.
    if (!compact)
      w.indent(depth);
    w.put(']');
    return;
  }
  case DynamicConfigValue::OBJECT: {
    w.put('{');
    bool first = true;
    for (const auto& member : v) {
      if (!first)
        w.put(',');
      first = false;
      if (compact)
        w.put(' ');
      else
        w.indent(depth + 1);
      w.quoted(member.key.c_str(), member.key.size(), compact, compact);
      w.put(" : ", 3);
      write_value(w, member.value, depth + 1, compact);
    }
    if (!compact)
      w.indent(depth);
    w.put('}');
    return;
  }
  default:
    return;
  }
}

}  // namespace

void write_json(const DynamicConfigValue& value, Vector<char>& out, bool compact) {
  ConfigTextWriter writer(out);
  write_value(writer, value, 0, compact);
  // The text is complete only once the outermost call returns, so the recursion itself never
  // flushes.
  writer.flush();
}

}  // namespace tundra
