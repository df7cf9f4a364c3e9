#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class ConstConfigValue;
class DynamicConfigValue;
class MaterialEditor;

// The renderer's process-wide objects: the texture-channel table, the debug-drawing switches, the
// render settings and caps (named values that configurations test and that the console and
// scripts set) and the material editor's place. Created at start-up before the render interface
// and freed after it. No lock: the main thread writes them while the render thread is idle.
namespace render_globals {

enum DebugFlag : u32 { DEBUG_DRAW_LIGHTS = 0, DEBUG_DRAW_CULLING = 1, DEBUG_FLAG_COUNT };

// Creates the globals on `allocator` ("application_static_allocator" in the program) and the
// material editor over `editor_backing` (the debug allocator in the program; `allocator` when not
// given).
void init(Allocator& allocator, Allocator& editor_backing);
void init(Allocator& allocator);
void init();
void shutdown();

// Replace the whole settings or caps value by a copy of the object's bool, integer, float and
// string members; a member of another type is the fatal error "Unknown type".
void set_render_settings(const ConstConfigValue& object);
void set_render_caps(const ConstConfigValue& object);

// True when the conditions are nil, or when every member of the conditions object is present in
// the values object with an equal value (bools, integers, floats as single precision, strings;
// members of other types are not compared).
bool matches(const DynamicConfigValue& values, const ConstConfigValue& conditions);

// The member of an object value with that key, or null.
const DynamicConfigValue* find_member(const DynamicConfigValue& object, const char* key);

DynamicConfigValue& render_settings();
DynamicConfigValue& render_caps();
bool debug_flag(DebugFlag flag);
void set_debug_flag(DebugFlag flag, bool value);
// One name per texture slot.
const Vector<IdString32>& texture_channels();
void set_texture_channels(const char* const* names, u32 count);
// Whether a channel table was set since init: before that no channel name can be looked up (a
// render configuration has not been applied yet).
bool texture_channels_known();
// Null until the material editor exists.
MaterialEditor* material_editor();

}  // namespace render_globals

}  // namespace tundra
