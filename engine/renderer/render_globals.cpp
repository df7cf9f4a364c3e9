/*
 * Keeps the renderer's shared state in one Globals object that init creates and shutdown frees.
 * Settings and caps are stored as config objects, replaced whole by copy_object and tested against
 * a configuration's conditions by matches. Most accessors assert that init has run, while
 * texture_channels_known and material_editor also answer without globals, with false and null.
 */
#include "engine/renderer/render_globals.h"

#include <atomic>
#include <cstring>

#include "engine/material/material_editor.h"
#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/memory/memory_globals.h"

namespace tundra {

namespace {

struct Globals {
  explicit Globals(Allocator& a) : texture_channels(a), channel_names(a), settings(a), caps(a) {}

  // Runs parallel to channel_names: the id at an index is built from the name at the same index.
  Vector<IdString32> texture_channels;
  Vector<String> channel_names;  // the texts the channel ids point at
  // The console sets them on the main thread while the render thread may be drawing with them.
  std::atomic<bool> debug_flags[render_globals::DEBUG_FLAG_COUNT] = {false, false};
  DynamicConfigValue settings;
  DynamicConfigValue caps;
  MaterialEditor* material_editor = nullptr;
  bool channels_known = false;  // set by the first channel table
};

// Remembered from init because shutdown must free the globals and the editor through the allocator
// that made them.
Allocator* g_allocator = nullptr;
Globals* g_globals = nullptr;

Globals& globals() {
  XASSERT(g_globals);
  return *g_globals;
}

void copy_object(DynamicConfigValue& target, const ConstConfigValue& object) {
  XASSERT(object.is_object());
  // Where the reporter returns, the values in use stay.
  if (!object.is_object())
    return;
  // Old members are dropped first, so a key absent from the new object disappears instead of
  // keeping its former value.
  target.set_empty_object();
  for (u32 i = 0; i < object.member_count(); ++i) {
    const ConstConfigValue v = object.member_value(i);
    DynamicConfigValue& member = target[String(object.member_key(i))];
    // The stored type follows the source type, which matters later: matches treats an integer and
    // a float differently.
    switch (v.type()) {
    case ConstConfigValue::BOOL:
      member.set_bool(v.to_bool());
      break;
    case ConstConfigValue::INTEGER:
      member.set_integer(v.to_integer());
      break;
    case ConstConfigValue::FLOAT:
      member.set_float(v.to_float());
      break;
    case ConstConfigValue::STRING:
      member.set_string(v.to_string());
      break;
    default:
      XERROR("Unknown type");
      return;
    }
  }
}

}  // namespace

namespace render_globals {

// The result points into the object's own storage, so it must not be kept across a change of that
// object.
const DynamicConfigValue* find_member(const DynamicConfigValue& object, const char* key) {
  const DynamicConfigValue::Object& members = object.to_object();
  auto it = members.find(String(key));
  return it == members.end() ? nullptr : &it->value;
}

void init(Allocator& allocator, Allocator& editor_backing) {
  XASSERT(!g_globals);
  g_allocator = &allocator;
  g_globals = allocator.make_new<Globals>(allocator);
  // The editor object itself comes from `allocator`, like the globals; only its backing differs.
  g_globals->material_editor = allocator.make_new<MaterialEditor>(editor_backing);
}

void init(Allocator& allocator) { init(allocator, allocator); }

void init() { init(*application_static_allocator(), *debug_allocator()); }

void shutdown() {
  if (!g_globals)
    return;
  // Unlisted first: a Material that outlives the globals has no editor to leave.
  MaterialEditor* editor = g_globals->material_editor;
  g_globals->material_editor = nullptr;
  g_allocator->make_delete(editor);
  g_allocator->make_delete(g_globals);
  g_globals = nullptr;
  g_allocator = nullptr;
}

void set_render_settings(const ConstConfigValue& object) { copy_object(globals().settings, object); }
void set_render_caps(const ConstConfigValue& object) { copy_object(globals().caps, object); }

bool matches(const DynamicConfigValue& values, const ConstConfigValue& conditions) {
  if (conditions.is_nil())
    return true;
  XASSERT(conditions.is_object());
  XASSERT(values.is_object());
  // The loop runs over the conditions, so additional values are ignored and an empty conditions
  // object matches. Values {a: 1, b: 2} satisfy {a: 1} but not {a: 1, c: 3}, because c is missing.
  for (u32 i = 0; i < conditions.member_count(); ++i) {
    const DynamicConfigValue* value = render_globals::find_member(values, conditions.member_key(i));
    if (!value)
      return false;
    const ConstConfigValue c = conditions.member_value(i);
    switch (c.type()) {
    case ConstConfigValue::BOOL:
      XASSERT(value->is_bool());
      if (value->to_bool() != c.to_bool())
        return false;
      break;
    case ConstConfigValue::INTEGER:
      // A stored float is not an integer: it never equals one.
      if (!value->is_integer() || value->to_integer() != c.to_integer())
        return false;
      break;
    case ConstConfigValue::FLOAT:
      // A stored integer can satisfy a float condition, so 2 matches 2.0, though a stored 2.0 does
      // not match the integer 2. NaN matches nothing.
      if (!(value->is_float() || value->is_integer()) || !(value->to_float() == c.to_float()))
        return false;
      break;
    case ConstConfigValue::STRING:
      XASSERT(value->is_string());
      if (strcmp(value->to_string().c_str(), c.to_string()) != 0)
        return false;
      break;
    // A member of another type must still be present, since the lookup above has already failed a
    // missing one.
    default:
      break;
    }
  }
  return true;
}

DynamicConfigValue& render_settings() { return globals().settings; }
DynamicConfigValue& render_caps() { return globals().caps; }
// Relaxed order is enough because a flag guards no other data; a reader may merely notice a change
// a little later.
bool debug_flag(DebugFlag flag) { return globals().debug_flags[flag].load(std::memory_order_relaxed); }
void set_debug_flag(DebugFlag flag, bool value) { globals().debug_flags[flag].store(value, std::memory_order_relaxed); }
const Vector<IdString32>& texture_channels() { return globals().texture_channels; }

void set_texture_channels(const char* const* names, u32 count) {
  Globals& g = globals();
  // Both tables get their final size before any id is built, as a later resize could move the
  // strings the ids point at.
  g.channel_names.resize(count);
  g.texture_channels.resize(count);
  for (u32 i = 0; i < count; ++i) {
    g.channel_names[i] = names[i];
    // Built from the stored copy, not from names[i], so the caller's texts need not outlive the
    // call.
    g.texture_channels[i] = IdString32(g.channel_names[i]);
  }
  // Set even for a count of zero: it records that a table was given, not that it has entries.
  g.channels_known = true;
}

bool texture_channels_known() { return g_globals && g_globals->channels_known; }

MaterialEditor* material_editor() { return g_globals ? g_globals->material_editor : nullptr; }

}  // namespace render_globals

}  // namespace tundra
