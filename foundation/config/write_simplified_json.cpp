#include "foundation/config/config_text_writer.h"
#include "foundation/config/simplified_json.h"
#include "foundation/error/error.h"

namespace tundra {

namespace {

// Whether the reader takes the key back when it stands bare: it must not be empty, must not
// start with what the reader skips as filler, opens as a quoted key or reads as the end of an
// object, and must not hold what ends a bare key.
bool key_reads_back_bare(const String& key) {
  const char* k = key.c_str();
  if (!*k)
    return false;
  switch (*k) {
  case '"':
  case ',':
  case '/':
  case '\r':
  case '}':
    return false;
  default:
    break;
  }
  for (; *k; ++k) {
    if (*k == ' ' || *k == '\t' || *k == '\n' || *k == '=')
      return false;
  }
  return true;
}

void write_key(ConfigTextWriter& w, const String& key) {
  if (key_reads_back_bare(key))
    w.put(key.c_str(), key.size());
  else
    w.quoted(key.c_str(), key.size(), false);
  w.put(" = ", 3);
}

void write_value(ConfigTextWriter& w, const DynamicConfigValue& v, u32 depth) {
  if (w.scalar(v, true, false))
    return;
  switch (v.type()) {
  case DynamicConfigValue::ARRAY: {
    w.put('[');
    const u32 n = v.size();
    for (u32 i = 0; i < n; ++i) {
      w.indent(depth + 1);
      write_value(w, v[i], depth + 1);
    }
    w.indent(depth);
    w.put(']');
    return;
  }
  case DynamicConfigValue::OBJECT: {
    w.put('{');
    for (const auto& member : v) {
      w.indent(depth + 1);
      write_key(w, member.key);
      write_value(w, member.value, depth + 1);
    }
    w.indent(depth);
    w.put('}');
    return;
  }
  default:
    return;
  }
}

}  // namespace

void write_simplified_json(const DynamicConfigValue& root, Vector<char>& out) {
  if (!XCHECK(root.is_object()))
    return;
  ConfigTextWriter w(out);
  for (const auto& member : root) {
    w.put('\n');
    write_key(w, member.key);
    write_value(w, member.value, 0);
  }
  w.put('\n');
  w.flush();
}

void write_simplified_json(const DynamicConfigValue& root, StringStream& out) {
  // Written straight into the stream's vector, where the stream would put every character anyway.
  write_simplified_json(root, out.buffer());
}

}  // namespace tundra
