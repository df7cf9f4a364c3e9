#pragma once

#include "application/script/lua_stack.h"

namespace tundra {

class DynamicData;
class LuaEnvironment;
class Unit;
struct UnitScriptEvent;

// Type code of a unit script data value that holds a Lua table or function: a reference into the
// registry of the environment that stored it. The environment is named by its serial, so a unit
// that outlives the environment releases nothing (LuaEnvironment::serial).
constexpr i32 SCRIPT_REFERENCE_TYPE = 105;
struct ScriptReference {
  u32 environment;
  i32 reference;
};
static_assert(sizeof(ScriptReference) == 8);

// The value at the position as a registry reference of its environment (popped from nowhere: the
// value stays where it is).
ScriptReference make_script_reference(LuaStack& stack, i32 position);

// Releases every registry reference in the unit's script data, nested tables included, whose
// environment still lives. The unit's destructor calls it before the data is freed.
void release_unit_script_data(DynamicData& data);

// Types of the engine events a unit's script callbacks receive.
constexpr u32 EVENT_MOVER_HITS_MOVER = 0x76d70f80;
constexpr u32 EVENT_TRIGGER = 0x7dc7cfba;
constexpr u32 EVENT_MOVER_HITS_SHAPE = 0x96723fa7;
constexpr u32 EVENT_CONTACT = 0x9e1f9efd;
// A state machine's trigger marker passed (its records have this type).
constexpr u32 EVENT_MARKER = 0x15b691b2;

// One engine event for a script callback; objects are the script handles of the actors and movers.
//   mover hits mover: objects mover, other;
//   trigger: objects actor, other; kind 0 enter, 1 leave, 2 stay;
//   mover hits shape: objects mover, actor; vectors point, normal, motion direction; number the
//     motion length;
//   contact: objects actor 0, actor 1; vectors point, normal force, friction force; kind 0 start
//     touch, 1 end touch;
//   marker: marker the marker's name id, marker_text its text (null: the id's report name).
// Any other type gives the callback an empty table.
struct ScriptEvent {
  u32 type = 0;
  u64 objects[2] = {};
  Vector3 vectors[3] = {};
  f32 number = 0.f;
  u32 kind = 0;
  u32 marker = 0;
  const char* marker_text = nullptr;
};

// A script callback named by a unit's resource: the global `object`, and its field `function`
// (empty: the global itself is called).
struct ScriptCallback {
  const char* object;
  const char* function;
};

// Calls the callback with the unit's reference and the event's table. Never raises: a missing
// object or function and an error in the callback are logged on "Lua", and the stack is left as
// it was.
void call_event_callback(LuaEnvironment& env, const ScriptCallback& callback, UnitReference unit,
                         const ScriptEvent& event);

// The unit's engine event delivered to the script callback its resource names (the unit's event
// hook): `record` is a record of the world's physics event stream or of a state machine's event
// stream, header first. Physics records fill the event table as above; any other gives an empty
// table. Without an environment (a world updated by the engine, not by a script) nothing is
// called. Returns 0.
i32 deliver_unit_event(LuaEnvironment* env, Unit& unit, const UnitScriptEvent& event, const void* record);

// Installs what scripts need of units and actors: units' events go to `deliver_unit_event`, a
// destroyed unit's script data gives back its registry references (`release_unit_script_data`),
// and `tostring` names units by their resource and actors by their name. Every script
// environment that can reach units installs them when it is made.
void install_script_hooks();

}  // namespace tundra
