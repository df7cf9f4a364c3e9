#include "application/script/script_events.h"

#include <lua.hpp>

#include <cstring>

#include "application/script/lua_environment.h"
#include "foundation/collection/dynamic_data.h"
#include "foundation/collection/vector.inl"
#include "foundation/error/log.h"

namespace tundra {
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

// Runs protected: the table of the event given as light userdata at 1.
int make_event_table(lua_State* L) {
  const ScriptEvent& e = *static_cast<const ScriptEvent*>(lua_touserdata(L, 1));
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
  default:
    break;
  }
  return 1;
}

}  // namespace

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

void call_event_callback(LuaEnvironment& env, const ScriptCallback& callback, UnitReference unit,
                         const ScriptEvent& event) {
  lua_State* L = env.state();
  const int t = lua_gettop(L);
  lua_getglobal(L, callback.object);
  if (lua_isnil(L, -1)) {
    log_error("Lua", "Event callback object not found: %s", callback.object);
    lua_settop(L, t);
    return;
  }
  if (callback.function && *callback.function) {
    lua_getfield(L, -1, callback.function);
    if (lua_isnil(L, -1)) {
      log_error("Lua", "Event callback function not found: %s.%s", callback.object, callback.function);
      lua_settop(L, t);
      return;
    }
    lua_remove(L, -2);
  }
  LuaStack s(L, t);
  s.push_unit_reference(unit);
  // The table is made under protection: running out of Lua memory there is logged like any
  // other failure of the callback.
  lua_pushcfunction(L, make_event_table);
  lua_pushlightuserdata(L, const_cast<ScriptEvent*>(&event));
  if (lua_pcall(L, 1, 1, 0) != 0) {
    log_error("Lua", "Lua event callback error: %s", lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
    lua_settop(L, t);
    return;
  }
  LuaStack r = env.call(2, 0);
  if (r.error) {
    const char* message = lua_tostring(L, -1);
    log_error("Lua", "Lua event callback error: %s", message ? message : "?");
  }
  lua_settop(L, t);
}

}  // namespace tundra
