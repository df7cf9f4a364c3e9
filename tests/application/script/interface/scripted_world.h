#pragma once

#include <lua.hpp>

#include <string>

#include "application/script/interface/if_math.h"
#include "application/script/interface/if_script.h"
#include "application/script/lua_environment.h"
#include "tests/application/world/unit_world_fixture.h"

namespace tundra::test {

// The unit world fixture with a Lua environment over the test's allocator, the math modules and
// the engine's tostring; `worlds` is the live-world list the bindings check against (the
// fixture's world). The environment goes before the world.
class ScriptedWorldTest : public UnitWorldTest {
protected:
  ScriptedWorldTest() : worlds(allocator) {
    env = new LuaEnvironment(resources, LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
    L = env->state();
    load_math_interface(*env);
    env->set_global_function("tostring", script_tostring);
    worlds.push_back(w);
  }
  void TearDown() override {
    close_environment();
    worlds.set_capacity(0);
    UnitWorldTest::TearDown();
  }
  void close_environment() {
    delete env;
    env = nullptr;
    L = nullptr;
  }

  // Runs the code: "ok", or the first line of the error without its position.
  std::string run(const std::string& code) {
    const LuaStack s = env->execute_string(code.c_str());
    std::string r = "ok";
    if (s.error) {
      const char* t = lua_tostring(L, s.index(1));
      r = t ? t : "(not a string)";
      r = r.substr(0, r.find('\n'));
      if (r.rfind("[string", 0) == 0)
        r = r.substr(r.find(": ") + 2);
    }
    lua_settop(L, 0);
    return r;
  }
  // The expression's value through tostring, or the error as run gives it.
  std::string eval(const std::string& code) {
    const std::string r = run("result = tostring(" + code + ")");
    if (r != "ok")
      return r;
    lua_getglobal(L, "result");
    std::string text = lua_tostring(L, -1);
    lua_settop(L, 0);
    return text;
  }
  // Sets a global to an engine object's handle (nil for null).
  template <class T> void set_global(const char* name, T* object) {
    LuaStack(L, 0).push_pointer(object);
    lua_setglobal(L, name);
  }
  void set_unit_global(const char* name, const Unit& unit) {
    LuaStack(L, 0).push_unit_reference(unit._reference);
    lua_setglobal(L, name);
  }
  // Registry entries that hold functions or full userdata: the references scripts' objects keep.
  u32 held_references() {
    u32 n = 0;
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX)) {
      const int t = lua_type(L, -1);
      n += lua_type(L, -2) == LUA_TNUMBER && (t == LUA_TFUNCTION || t == LUA_TUSERDATA);
      lua_pop(L, 1);
    }
    return n;
  }

  Vector<World*> worlds;
  LuaEnvironment* env = nullptr;
  lua_State* L = nullptr;
};

}  // namespace tundra::test
