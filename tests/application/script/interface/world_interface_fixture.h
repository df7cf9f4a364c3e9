#pragma once

// The world interface over the Application on the compiled sample: the main environment with
// every module, and helpers that reach the units scripts spawn.

#include <lua.hpp>

#include <memory>
#include <string>
#include <vector>

#include "application/rendering/render_interface.h"
#include "application/script/interface/if_script.h"
#include "application/script/interface/if_world.h"
#include "application/script/lua_environment.h"
#include "application/world/unit.h"
#include "application/world/world.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/state_reflection.h"
#include "engine/scene/scene_graph.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"
#include "tests/application/application/application_fixture.h"
#include "tests/support/recording_render_device.h"

namespace tundra::test {

class WorldInterfaceTest : public ApplicationTest {
protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    set_error_console_pause_seconds(0.0);
  }
  void TearDown() override {
    if (env) {
      lua_settop(L, 0);
      env.reset();
    }
    if (application) {
      while (!application->worlds().empty())
        application->release_world(application->worlds()[0]);
      Vector<ResourcePackage*>& packages = *application->packages();
      for (u32 i = packages.size(); i-- > 0;) {
        ResourcePackage* p = packages[i];
        if (p == application->boot_package())
          continue;
        if (p->state() == ResourcePackage::QUEUED || p->state() == ResourcePackage::LOADED)
          p->flush();
        packages.erase(p);
        default_allocator()->make_delete(p);
      }
    }
    ApplicationTest::TearDown();
    set_error_console_pause_seconds(5.0);
  }

  // The Application on the sample with the settings added, the main environment's modules with
  // autoload on, and a world, the global `w`.
  Application& start(const std::string& settings = "") {
    Application& app = make(settings);
    app.init();
    env = std::make_unique<LuaEnvironment>(app.resource_manager(), LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
    L = env->state();
    load_script_interface(*env, app);
    // The sample's units are had through autoload: the arm's package shares resources with the
    // boot package.
    EXPECT_EQ(run("Application.set_autoload_enabled(true)\n"
                  "w = Application.new_world()"),
              "ok");
    return app;
  }

  // Runs the code: "ok", or the error's first line without the chunk's position.
  std::string run(const std::string& code) {
    LuaStack s = env->execute_string(code.c_str());
    std::string r = "ok";
    if (s.error) {
      const char* t = lua_tostring(L, s.index(1));
      r = t ? t : "(not a string)";
      r = r.substr(0, r.find('\n'));
      if (r.rfind("[string ", 0) == 0)
        r = r.substr(r.find("]:") + 2), r = r.substr(r.find(": ") + 2);
    }
    lua_settop(L, 0);
    return r;
  }

  // Every result of `return <code>`, flattened: numbers, booleans as 0 or 1, temporaries by their
  // components. An error fails the test.
  std::vector<f64> values(const std::string& code) {
    LuaStack s = env->execute_string(("return " + code).c_str());
    std::vector<f64> out;
    if (s.error) {
      ADD_FAILURE() << code << ": " << lua_tostring(L, s.index(1));
      lua_settop(L, 0);
      return out;
    }
    for (i32 i = 1; i <= s.count(); ++i) {
      const int idx = s.index(i);
      if (lua_type(L, idx) == LUA_TNUMBER)
        out.push_back(lua_tonumber(L, idx));
      else if (lua_type(L, idx) == LUA_TBOOLEAN)
        out.push_back(lua_toboolean(L, idx));
      else if (lua_type(L, idx) == LUA_TLIGHTUSERDATA)
        append(out, lua_touserdata(L, idx));
    }
    lua_settop(L, 0);
    return out;
  }

  void append(std::vector<f64>& out, const void* p) {
    for (const TempVector3& t : env->temp_vector3())
      if (&t == p)
        out.insert(out.end(), {t.value.x, t.value.y, t.value.z});
    for (const TempQuaternion& t : env->temp_quaternion())
      if (&t == p)
        out.insert(out.end(), {t.value.x, t.value.y, t.value.z, t.value.w});
    for (const TempMatrix4x4& t : env->temp_matrix4x4())
      if (&t == p)
        out.insert(out.end(), t.value.v, t.value.v + 16);
  }

  // The state messages the world's objects post to its current stream set while the code runs.
  std::vector<RecordedMessage> posted(World& w, const std::string& code) {
    const CommandStream& s = w.state_reflection()->current_set()->stream(0);
    const u32 from = s.write_position();
    EXPECT_EQ(run(code), "ok") << code;
    return decode_messages(s, from, s.write_position());
  }

  // The world of a "World" userdata global.
  World* world(const char* global) {
    lua_getglobal(L, global);
    World* w = lua_type(L, -1) == LUA_TUSERDATA ? *static_cast<World**>(lua_touserdata(L, -1)) : nullptr;
    lua_pop(L, 1);
    return w;
  }
  // The unit of a unit reference global.
  Unit* unit(const char* global) {
    lua_getglobal(L, global);
    Unit* u = LuaStack(L, 0).get_unit(-1);
    lua_pop(L, 1);
    return u;
  }
  // The unit's first camera or light as the global.
  Camera& camera(const char* global, Unit& u) { return set(global, *u._cameras[0]); }
  Light& light(const char* global, Unit& u) { return set(global, *u._lights[0]); }
  template <class T> T& set(const char* global, T& object) {
    LuaStack(L, 0).push_pointer(&object);
    lua_setglobal(L, global);
    return object;
  }

  std::unique_ptr<LuaEnvironment> env;
  lua_State* L = nullptr;
};

}  // namespace tundra::test
