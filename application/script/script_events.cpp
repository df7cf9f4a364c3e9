#include "application/script/script_events.h"

#include <lua.hpp>

#include <cstring>

#include "application/script/interface/if_script.h"
#include "application/script/lua_environment.h"
#include "application/world/unit.h"
#include "application/world/unit_resource.h"
#include "engine/animation/animation_state_machine.h"
#include "engine/physics/physics_report.h"
#include "engine/physics/physics_world.h"
#include "foundation/collection/dynamic_data.h"
#include "foundation/collection/vector.inl"
#include "foundation/error/log.h"

namespace tundra {

static_assert(EVENT_MARKER == TRIGGER_RECORD_TYPE);
namespace {

void unref(LuaEnvironment& env, void* user) {
  luaL_unref(env.state(), LUA_REGISTRYINDEX, *static_cast<i32*>(user));
}

void set_handle(LuaStack& s, const char* key, u64 handle) {
  s.push_handle(handle);
  lua_setfield(s.state, -2, key);
}

void set_vector3(LuaStack& s, const char* key, const Vector3& v) {
  s.push_vector3(v);
  lua_setfield(s.state, -2, key);
}

void set_kind(LuaStack& s, u32 kind, const char* const* names, u32 count) {
  if (kind < count) {
    lua_pushstring(s.state, names[kind]);
    lua_setfield(s.state, -2, "event");
  }
}

// Pushes the table of the event (runs protected).
void push_event_table(lua_State* L, const ScriptEvent& e) {
  LuaStack s(L, 0);
  lua_newtable(L);
  switch (e.type) {
  case EVENT_MOVER_HITS_MOVER:
    set_handle(s, "mover", e.objects[0]);
    set_handle(s, "other", e.objects[1]);
    break;
  case EVENT_TRIGGER: {
    static const char* const names[] = {"enter", "leave", "stay"};
    set_handle(s, "actor", e.objects[0]);
    // What left by going away (released while inside) is gone: the leave names no other.
    if (e.objects[1] != 0)
      set_handle(s, "other", e.objects[1]);
    set_kind(s, e.kind, names, 3);
    break;
  }
  case EVENT_MOVER_HITS_SHAPE:
    set_handle(s, "mover", e.objects[0]);
    set_handle(s, "actor", e.objects[1]);
    set_vector3(s, "point", e.vectors[0]);
    set_vector3(s, "normal", e.vectors[1]);
    set_vector3(s, "motion_direction", e.vectors[2]);
    lua_pushnumber(L, e.number);
    lua_setfield(L, -2, "motion_length");
    break;
  case EVENT_CONTACT: {
    static const char* const names[] = {"start_touch", "end_touch"};
    set_handle(s, "actor_0", e.objects[0]);
    set_handle(s, "actor_1", e.objects[1]);
    set_vector3(s, "point", e.vectors[0]);
    set_vector3(s, "normal_force", e.vectors[1]);
    set_vector3(s, "friction_force", e.vectors[2]);
    set_kind(s, e.kind, names, 2);
    break;
  }
  case EVENT_MARKER:
    // The marker's name tells the callbacks of one function which marker passed.
    lua_pushstring(L, e.marker_text ? e.marker_text : IdString32(e.marker).report_name());
    lua_setfield(L, -2, "name");
    break;
  default:
    break;
  }
}

u64 handle_of(Actor* actor) { return actor ? actor->script_handle.get(SCRIPT_KIND_ACTOR, actor) : 0; }
u64 handle_of(Mover* mover) { return mover ? mover->script_handle.get(SCRIPT_KIND_MOVER, mover) : 0; }

// The event of a record, header first; a physics record too short for its type gives an empty
// table.
ScriptEvent event_of_record(const u8* record) {
  PhysicsEvent p;
  memcpy(&p.size, record, 4);
  memcpy(&p.type, record + 4, 4);
  p.payload = record + 8;
  ScriptEvent e;
  e.type = p.type;
  switch (p.type) {
  case PHYSICS_EVENT_CONTACT:
    if (p.size >= CONTACT_EVENT_SIZE) {
      const ContactEvent c = read_contact_event(p);
      e.objects[0] = handle_of(c.actors[0]);
      e.objects[1] = handle_of(c.actors[1]);
      e.vectors[0] = c.point;
      e.vectors[1] = c.normal_force;
      e.vectors[2] = c.friction_force;
      e.kind = c.kind;
      return e;
    }
    break;
  case PHYSICS_EVENT_TRIGGER:
    if (p.size >= TRIGGER_EVENT_SIZE) {
      const TriggerEvent t = read_trigger_event(p);
      e.objects[0] = handle_of(t.trigger);
      e.objects[1] = handle_of(t.other);
      e.kind = t.kind;
      return e;
    }
    break;
  case PHYSICS_EVENT_MOVER_HIT_SHAPE:
    if (p.size >= MOVER_HIT_SHAPE_EVENT_SIZE) {
      const MoverHitShapeEvent h = read_mover_hit_shape_event(p);
      e.objects[0] = handle_of(h.mover);
      e.objects[1] = handle_of(h.actor);
      e.vectors[0] = h.position;
      e.vectors[1] = h.normal;
      e.vectors[2] = h.direction;
      e.number = h.length;
      return e;
    }
    break;
  case TRIGGER_RECORD_TYPE:
    if (p.size >= TRIGGER_RECORD_PAYLOAD) {
      memcpy(&e.marker, p.payload, 4);
      memcpy(&e.marker_text, p.payload + 4, sizeof e.marker_text);
      return e;
    }
    break;
  case PHYSICS_EVENT_MOVER_HIT_MOVER:
    if (p.size >= MOVER_HIT_MOVER_EVENT_SIZE) {
      const MoverHitMoverEvent h = read_mover_hit_mover_event(p);
      e.objects[0] = handle_of(h.mover);
      e.objects[1] = handle_of(h.other);
      return e;
    }
    break;
  default:
    return e;
  }
  e.type = 0;
  return e;
}

bool unit_resource_name(const Unit& unit, IdString64& name) {
  if (!unit._resource)
    return false;
  name = unit._resource->name;
  return true;
}

IdString32 actor_name(const void* actor) { return static_cast<const Actor*>(actor)->name; }

}  // namespace

i32 deliver_unit_event(LuaEnvironment* env, Unit& unit, const UnitScriptEvent& event, const void* record) {
  if (!env || !record)
    return 0;
  const ScriptEvent e = event_of_record(static_cast<const u8*>(record));
  call_event_callback(*env, {event.object.c_str(), event.function.c_str()}, unit._reference, e);
  return 0;
}

void install_script_hooks() {
  Unit::set_script_hooks(deliver_unit_event, release_unit_script_data);
  set_script_object_names({unit_resource_name, actor_name});
}

ScriptReference make_script_reference(LuaStack& stack, i32 position) {
  stack.push_value(position);
  return ScriptReference{LuaEnvironment::of(stack.state).serial(), luaL_ref(stack.state, LUA_REGISTRYINDEX)};
}

void release_unit_script_data(DynamicData& data) {
  Vector<void*> found(data.buffer().allocator());
  data.collect(DynamicData::ROOT, SCRIPT_REFERENCE_TYPE, found);
  for (void* payload : found) {
    ScriptReference r;
    memcpy(&r, payload, sizeof r);
    with_live_environment(r.environment, unref, &r.reference);
  }
}

namespace {

struct EventCall {
  LuaEnvironment* env;
  const ScriptCallback* callback;
  UnitReference unit;
  const ScriptEvent* event;
};

// Runs protected (engine_pcall), with the EventCall as its argument: finds the callback,
// builds its arguments and calls it. Whatever the script left in the way (an object that cannot
// be indexed, an __index that fails, no memory for the table) fails here, never in the engine.
int deliver_event(lua_State* L) {
  const EventCall& c = *static_cast<const EventCall*>(engine_call_argument(L));
  lua_settop(L, 0);
  const ScriptCallback& callback = *c.callback;
  // The object is a global, read raw as the engine reads every global: a metatable of the globals
  // runs no code on the engine's behalf.
  lua_pushstring(L, callback.object);
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (lua_isnil(L, -1)) {
    c.env->log_delivery_error("Event callback object not found: %s", callback.object);
    return 0;
  }
  if (callback.function && *callback.function) {
    {
      // Its function is found as scripts index the object (a class's __index), and what that runs
      // is the script's: within the memory limit, as the callback is.
      const LuaEnvironment::ScriptRun run(*c.env);
      lua_getfield(L, -1, callback.function);
    }
    if (lua_isnil(L, -1)) {
      lua_pushfstring(L, "%s.%s", callback.object, callback.function);
      c.env->log_delivery_error("Event callback function not found: %s", lua_tostring(L, -1));
      return 0;
    }
    lua_remove(L, -2);
  }
  LuaStack(L, 0).push_unit_reference(c.unit);
  push_event_table(L, *c.event);
  // The callback receives the unit and the table; the object is not passed as self.
  LuaStack r = c.env->call(2, 0);
  if (r.error)
    c.env->log_delivery_error("Lua event callback error: %s", lua_tostring(L, -1));
  return 0;
}

}  // namespace

void call_event_callback(LuaEnvironment& env, const ScriptCallback& callback, UnitReference unit,
                         const ScriptEvent& event) {
  lua_State* L = env.state();
  const int t = lua_gettop(L);
  // Finding the callback and building its arguments is the engine's work, whatever the scripts
  // hold: the callback's own call runs within the memory limit.
  const LuaEnvironment::ScriptRun engine(env, false);
  // The callback's temporaries, its event's vectors included, are given back when it returns:
  // thousands of contacts in one world update would otherwise use up the pools.
  const LuaEnvironment::TemporaryMarks marks = env.temporary_marks();
  EventCall c{&env, &callback, unit, &event};
  if (engine_pcall(L, deliver_event, &c) != 0)
    env.log_delivery_error("Lua event callback error: %s", lua_tostring(L, -1));
  env.release_temporaries(marks);
  lua_settop(L, t);
}

}  // namespace tundra
