// The "Application", "Window" and "MaterialEditor" modules over the Application on the sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "application/command_line.h"
#include "application/particle/particle_system.h"
#include "application/particle/particle_world.h"
#include "engine/animation/animation_processing.h"
#include "application/world/unit.h"
#include "application/world/render_world.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/viewport.h"
#include "foundation/config/json.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/window/window.h"
#include "tests/application/script/interface/world_interface_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra::test {
namespace {

using ApplicationInterfaceTest = WorldInterfaceTest;

// Worlds are listed in the order they were made, a released one leaves the others in order, and
// every World value kept past its release is refused by every function that takes a world,
// release included, without being read, also once a new world is made (at the same address or
// not).
TEST_F(ApplicationInterfaceTest, WorldsAreListedInOrderAndReleasedOnesAreRefused) {
  Application& app = start();
  ASSERT_EQ(run("Application.release_world(w)"), "ok");
  ASSERT_EQ(run("assert(#Application.worlds() == 0)\n"
                "a, b, c = Application.new_world(), Application.new_world(), Application.new_world()\n"
                "b_listed = Application.worlds()[2]\n"
                "Application.release_world(b)\n"
                "listed = Application.worlds()"),
            "ok");
  lua_getglobal(L, "listed");
  ASSERT_EQ(lua_objlen(L, -1), 2u);
  for (int i = 1; i <= 2; ++i) {
    lua_rawgeti(L, -1, i);
    EXPECT_EQ(*static_cast<World**>(lua_touserdata(L, -1)), app.worlds()[u32(i - 1)]);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  EXPECT_EQ(app.worlds()[0], world("a"));
  EXPECT_EQ(app.worlds()[1], world("c"));

  const char* released[] = {
      "Application.release_world(b)", "World.units(b)", "World.spawn_unit(b, 'characters/arm')",
      "Application.create_viewport(b, 'default')", "Application.render_world(b, nil)", "b:time()",
  };
  for (const char* code : released) {
    const std::string error = run(code);
    EXPECT_NE(error.find("Accessing a released World."), std::string::npos) << code << ": " << error;
  }
  EXPECT_EQ(run("World.time(b)"), "bad argument #1 to 'World.time' (Accessing a released World.)");
  // Every value of the released world forgets it: the address may be the next world's.
  EXPECT_EQ(world("b"), nullptr);
  EXPECT_EQ(world("b_listed"), nullptr);
  ASSERT_EQ(run("d = Application.new_world()"), "ok");
  for (const char* code : {"World.time(b)", "World.time(b_listed)"})
    EXPECT_EQ(run(code), "bad argument #1 to 'World.time' (Accessing a released World.)") << code;
  EXPECT_EQ(run("Application.release_world(d)"), "ok");
  EXPECT_EQ(run("Application.release_world(Application.resource_package({}))"),
            "bad argument #1 to 'Application.release_world' (World expected, got ResourcePackage)");
  EXPECT_EQ(app.worlds().size(), 2u);
}

// An update advances the world by the step given, or by the frame's time without one.
TEST_F(ApplicationInterfaceTest, WorldUpdateTakesTheStepOrTheFramesTime) {
  Application& app = start();
  EXPECT_TRUE(app.update());
  EXPECT_EQ(run("World.update(w, 0.5)"), "ok");
  EXPECT_EQ(values("World.time(w), World.delta_time(w)"), (std::vector<f64>{0.5, 0.5}));
  EXPECT_EQ(run("World.update(w)"), "ok");
  const f64 frame = f64(app.delta_time());
  EXPECT_EQ(values("World.delta_time(w)"), std::vector<f64>{frame});
  EXPECT_EQ(values("World.time(w)"), std::vector<f64>{f64(0.5f + f32(frame))});
  EXPECT_EQ(run("World.update(w, 0/0)"), "bad argument #2 to 'World.update' (number is not finite)");
  EXPECT_EQ(run("World.update(w, 's')"), "bad argument #2 to 'World.update' (number expected, got string)");
  EXPECT_EQ(values("World.time(w)"), std::vector<f64>{f64(0.5f + f32(frame))});
  EXPECT_TRUE(app.update());
}

// A script may update a world thousands of times in one frame: the profiler records what it has
// room for and counts the rest, and the frame goes on.
TEST_F(ApplicationInterfaceTest, ThousandsOfUpdatesInOneFrameAreProfiledWithinBounds) {
  Application& app = start();
  ASSERT_EQ(run("World.spawn_unit(w, 'characters/arm')"), "ok");
  test::LogCapture log;
  EXPECT_EQ(run("for i = 1, 5000 do World.update(w, 1 / 60) end"), "ok");
  EXPECT_TRUE(app.update());
  EXPECT_GE(log.count("scopes of the last frame were not recorded"), 1u) << log.text();
  // Jobs of the last updates may still finish into the full frame before the frame lets it go;
  // a few frames on, the frames record whole again.
  EXPECT_TRUE(app.update());
  EXPECT_TRUE(app.update());
  log.clear();
  EXPECT_TRUE(app.update());
  EXPECT_TRUE(app.update());
  EXPECT_EQ(log.count("scopes of the last frame were not recorded"), 0u) << log.text();
}

// A callback that runs inside a world's update (a raycast's or an overlap's answer) can neither
// update nor release that world; other worlds it can.
TEST_F(ApplicationInterfaceTest, AWorldIsNeitherUpdatedNorReleasedFromItsOwnUpdate) {
  Application& app = start();
  ASSERT_EQ(run("other = Application.new_world()\n"
                "local function refusal(f)\n"
                "  local _, e = pcall(f)\n"
                "  return tostring(e):match('bad argument.*') or tostring(e)\n"
                "end\n"
                "function probe()\n"
                "  answered = refusal(function() World.update(w, 0.1) end) .. ' / ' ..\n"
                "             refusal(function() Application.release_world(w) end)\n"
                "  World.update(other, 0.1)\n"
                "end\n"
                "pw = World.physics_world(w)"),
            "ok");
  const char* asks[] = {
      "PhysicsWorld.make_raycast(pw, probe):cast(Vector3(0, 0, 0), Vector3(1, 0, 0))",
      "PhysicsWorld.overlap(pw, probe)",
  };
  for (const char* ask : asks) {
    ASSERT_EQ(run(std::string("answered = nil ") + ask), "ok") << ask;
    for (int update = 0; update < 2; ++update)
      ASSERT_EQ(run("World.update(w, 0.1)"), "ok") << ask;
    lua_getglobal(L, "answered");
    EXPECT_STREQ(lua_tostring(L, -1),
                 "bad argument #1 to 'World.update' (World is updating) / bad argument #1 to 'Application.release_world' (World is updating)")
        << ask;
    lua_pop(L, 1);
  }
  EXPECT_EQ(app.worlds().size(), 2u);
  EXPECT_EQ(values("World.time(w), World.time(other)"), (std::vector<f64>{f64(4 * 0.1f), f64(2 * 0.1f)}));
  EXPECT_TRUE(app.update());
}

// A world updated two thousand times and never rendered: each update's state goes to the render
// thread before the next one is written, so the memory of its state sets stays flat. Rendered at
// last, its render side holds what the latest update left.
TEST_F(ApplicationInterfaceTest, AWorldUpdatedWithoutRenderingKeepsItsMemoryFlat) {
  Application& app = start();
  // Lamps: no physics moves them, so the last pose set is the one to see.
  ASSERT_EQ(run("for i = 1, 40 do World.spawn_unit(w, 'scene/lamp', Vector3(i, 0, 0)) end\n"
                "crate = World.spawn_unit(w, 'scene/lamp')\n"
                "camera_unit = World.spawn_unit(w, 'scene/camera')\n"
                "viewport = Application.create_viewport(w, 'default')\n"
                "steps = 0\n"
                "function step(n)\n"
                "  for i = 1, n do\n"
                "    steps = steps + 1\n"
                "    Unit.set_local_position(crate, 0, Vector3(steps, 2, 3))\n"
                "    World.update(w, 1 / 60)\n"
                "  end\n"
                "end"),
            "ok");
  RenderInterface& ri = *app.render_interface();
  // A few frames of the Application between rounds: no frame renders the world (there is no
  // game), and the profiler's record of the updates is let go.
  const auto updates = [&](u32 rounds) {
    for (u32 r = 0; r < rounds; ++r) {
      ASSERT_EQ(run("step(250)"), "ok");
      ASSERT_TRUE(app.update());
    }
  };
  updates(2);
  ri.wait_until_idle();
  const u32 before = ri.total_allocated();
  updates(8);
  ri.wait_until_idle();
  EXPECT_LT(ri.total_allocated(), before + 256 * 1024) << before;
  ASSERT_EQ(run("Application.render_world(w, Unit.camera(camera_unit, 'camera'), viewport)"), "ok");
  ri.wait_until_idle();
  const u32 handle = unit("crate")->_scene_graph.state.handle;
  const auto* graph = static_cast<const RenderSceneGraph*>(ri.find_render_world(world("w"))->object_lookup().lookup(handle));
  ASSERT_NE(graph, nullptr);
  const Matrix4x4& pose = graph->world(0);
  EXPECT_EQ((std::vector<f32>{pose.v[12], pose.v[13], pose.v[14]}), (std::vector<f32>{2500, 2, 3}));
  EXPECT_TRUE(app.update());
}

// Frames that update a world and then render it hand each update over once, with its render:
// the render side's particles age by the frames' steps, not by each step twice.
TEST_F(ApplicationInterfaceTest, UpdateAndRenderFramesHandEachUpdateOverOnce) {
  Application& app = start();
  ASSERT_EQ(run("camera_unit = World.spawn_unit(w, 'scene/camera')\n"
                "viewport = Application.create_viewport(w, 'default')\n"
                "sparks = World.create_particles(w, 'effects/sparks', Vector3(0, 0, 1))\n"
                "function frames(n)\n"
                "  for i = 1, n do\n"
                "    World.update(w, 0.1)\n"
                "    Application.render_world(w, Unit.camera(camera_unit, 'camera'), viewport)\n"
                "  end\n"
                "end\n"
                "frames(1)"),
            "ok");
  RenderInterface& ri = *app.render_interface();
  const auto age = [&] {
    ri.wait_until_idle();
    const auto* particles = static_cast<const RenderParticleWorld*>(ri.find_render_world(world("w"))->particle_world());
    const ParticleSystem* s = particles ? particles->find(u32(values("sparks")[0])) : nullptr;
    return s ? s->elapsed() : -1.f;
  };
  const f32 before = age();
  ASSERT_GE(before, 0.f) << "the sparks are on the render side";
  ASSERT_EQ(run("frames(5)"), "ok");
  EXPECT_NEAR(age() - before, 0.5f, 1e-5f);
  EXPECT_TRUE(app.update());
}

// Packages from a name or from a flat table of (type, name) pairs, up to the first pair without
// a name; entries that are not strings are refused naming the entry, and a package released
// once cannot be used or released again.
TEST_F(ApplicationInterfaceTest, ResourcePackagesFromNamesAndTables) {
  Application& app = start();
  const u32 before = app.packages()->size();
  ASSERT_EQ(run("two = Application.resource_package({'texture', 'core/textures/checker', 'unit', 'characters/arm'})\n"
                "one = Application.resource_package({'texture', 'core/textures/checker', 'unit'})\n"
                "none = Application.resource_package({})\n"
                "named = Application.resource_package('characters/arm')"),
            "ok");
  ASSERT_EQ(app.packages()->size(), before + 4);
  const Vector<ResourcePackage*>& packages = *app.packages();
  const struct {
    u32 at;
    std::vector<std::pair<const char*, const char*>> pairs;
  } made[] = {{before, {{"texture", "core/textures/checker"}, {"unit", "characters/arm"}}},
              {before + 1, {{"texture", "core/textures/checker"}}},
              {before + 2, {}}};
  for (const auto& m : made) {
    const Vector<ResourcePair>& list = packages[m.at]->resources();
    ASSERT_EQ(list.size(), m.pairs.size());
    for (u32 i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].type, IdString64(m.pairs[i].first));
      EXPECT_EQ(list[i].name, IdString64(m.pairs[i].second));
    }
  }
  // The sample arm's package lists the arm's unit among its resources.
  const Vector<ResourcePair>& arm = packages[before + 3]->resources();
  bool has_unit = false;
  for (const ResourcePair& p : arm)
    has_unit = has_unit || (p.type == IdString64("unit") && p.name == IdString64("characters/arm"));
  EXPECT_TRUE(has_unit);

  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"Application.resource_package({'texture', {}})",
       "bad argument #1 to 'Application.resource_package' (entry 2 is table, not a string)"},
      {"Application.resource_package({'texture', 'core/textures/checker', 'texture', 'no/such'})",
       "bad argument #1 to 'Application.resource_package' (entries 3 and 4 name the texture 'no/such', which the data does not hold)"},
      {"Application.resource_package({1, 'a'})", "bad argument #1 to 'Application.resource_package' (entry 1 is number, not a string)"},
      {"Application.set_autoload_enabled(false) Application.resource_package('core/light_proxies')",
       "bad argument #1 to 'Application.resource_package' (package 'core/light_proxies' is not loaded)"},
      {"Application.resource_package('no/such')",
       "bad argument #1 to 'Application.resource_package' (package 'no/such' is not loaded)"},
      {"Application.resource_package(5)", "bad argument #1 to 'Application.resource_package' (string or table expected, got number)"},
      {"Application.release_resource_package(w)",
       "bad argument #1 to 'Application.release_resource_package' (ResourcePackage expected, got World)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(run(e.code), e.error) << e.code;
  EXPECT_EQ(app.packages()->size(), before + 4);

  EXPECT_EQ(run("Application.release_resource_package(one)"), "ok");
  EXPECT_EQ(app.packages()->size(), before + 3);
  EXPECT_EQ(run("Application.release_resource_package(one)"),
            "bad argument #1 to 'Application.release_resource_package' (Accessing a released ResourcePackage.)");
  EXPECT_EQ(run("ResourcePackage.load(one)"), "Accessing a released ResourcePackage.");
  // A resource loaded already (by the boot package) is shared: the package loads the rest. What
  // another package is still loading is refused, naming that package.
  EXPECT_EQ(run("ResourcePackage.load(two)"), "ok");
  EXPECT_EQ(run("three = Application.resource_package({'unit', 'characters/arm'})\nResourcePackage.load(three)"),
            "bad argument #1 to 'ResourcePackage.load' (cannot load the unit 'characters/arm': the package of 2 resources, the first "
            "the texture 'core/textures/checker' is loading it; flush that first)");
  // A package whose loads are under way stays until it is flushed or unloaded; unloaded, it leaves
  // what it shares with its holder.
  EXPECT_EQ(run("Application.release_resource_package(two)"),
            "bad argument #1 to 'Application.release_resource_package' (the package is loading: flush or unload it first)");
  EXPECT_EQ(run("ResourcePackage.unload(two)\nApplication.release_resource_package(two)"), "ok");
  EXPECT_TRUE(app.resource_manager()->is_online("texture", "core/textures/checker"));
  EXPECT_EQ(run("twice = Application.resource_package({'unit', 'characters/arm', 'unit', 'characters/arm'})\n"
                "ResourcePackage.load(twice)"),
            "bad argument #1 to 'ResourcePackage.load' (cannot load the unit 'characters/arm': listed twice)");
  EXPECT_EQ(run("Application.release_resource_package(three) Application.release_resource_package(twice)"), "ok");
  // Two packages of one list read alike: the one that shares is told apart as the later one.
  EXPECT_EQ(run("first = Application.resource_package('characters/arm') ResourcePackage.load(first) "
                "ResourcePackage.flush(first) "
                "later = Application.resource_package('characters/arm') ResourcePackage.load(later) "
                "ResourcePackage.flush(later) ResourcePackage.unload(first)"),
            "bad argument #1 to 'ResourcePackage.unload' (the package 'characters/arm' holds the unit 'characters/arm', "
            "which another, later package 'characters/arm' shares: unload that first)");
  EXPECT_EQ(run("ResourcePackage.unload(later) ResourcePackage.unload(first) Application.release_resource_package(later) "
                "Application.release_resource_package(first)"),
            "ok");
}

// With autoload off, a name that is not online is an error naming the function and the name,
// where loading it would end the program: the arm's unit and material are in the data but not in
// the boot package.
TEST_F(ApplicationInterfaceTest, NamesThatAreNotOnlineAreErrorsWithAutoloadOff) {
  start();
  ASSERT_EQ(run("vp = Application.create_viewport(w, 'default')\n"
                "Application.set_autoload_enabled(false)"),
            "ok");
  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"Application.get_animation('no/such')", "bad argument #1 to 'Application.get_animation' (animation 'no/such' is not loaded)"},
      {"World.play_sound(w, 'no/such')", "bad argument #2 to 'World.play_sound' (wav 'no/such' is not loaded)"},
      {"World.spawn_unit(w, 'characters/arm')", "bad argument #2 to 'World.spawn_unit' (unit 'characters/arm' is not loaded)"},
      {"World.create_particles(w, 'no/such', Vector3(0, 0, 0))",
       "bad argument #2 to 'World.create_particles' (particles 'no/such' is not loaded)"},
      {"World.create_screen_gui(w, 'material', 'characters/arm')",
       "bad argument #3 to 'World.create_screen_gui' (material 'characters/arm' is not loaded)"},
      {"World.create_world_gui(w, Matrix4x4.identity(), 1, 1, 'material', 'characters/arm')",
       "bad argument #6 to 'World.create_world_gui' (material 'characters/arm' is not loaded)"},
      {"Application.set_viewport_material(w, vp, 'characters/arm')",
       "bad argument #3 to 'Application.set_viewport_material' (material 'characters/arm' is not loaded)"},
      {"Application.create_viewport(w, 'no_such_template')",
       "bad argument #2 to 'Application.create_viewport' (no viewport template 'no_such_template')"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(run(e.code), e.error) << e.code;
  EXPECT_EQ(run("Application.destroy_viewport(w, vp)"), "ok");
}

// argv gives the process's arguments in order; the settings and flags reach their services.
TEST_F(ApplicationInterfaceTest, ArgvAndTheSmallFunctions) {
  Application& app = start();
  TempAllocator ta;
  Vector<String> arguments(ta);
  command_line_arguments(arguments);
  LuaStack s = env->execute_string("return Application.argv()");
  ASSERT_FALSE(s.error);
  ASSERT_EQ(u32(s.count()), arguments.size());
  for (u32 i = 0; i < arguments.size(); ++i)
    EXPECT_STREQ(lua_tostring(L, s.index(i32(i) + 1)), arguments[i].c_str());
  lua_settop(L, 0);

  i32 width = 0, height = 0;
  app.render_interface()->back_buffer_size(width, height);
  EXPECT_EQ(values("Application.resolution()"), (std::vector<f64>{f64(width), f64(height)}));
  EXPECT_EQ(run("Application.set_autoload_enabled(true)"), "ok");
  EXPECT_TRUE(app.resource_manager()->autoload_enabled());
  EXPECT_EQ(run("Application.set_autoload_enabled(1)"),
            "bad argument #1 to 'Application.set_autoload_enabled' (boolean expected, got number)");
  EXPECT_EQ(run("Window.set_mouse_focus(true)"), "ok");
  EXPECT_EQ(values("Window.mouse_focus()"), std::vector<f64>{1});
  EXPECT_EQ(run("Window.set_mouse_focus(false)"), "ok");
  EXPECT_FALSE(app.window()->mouse_focus());
  EXPECT_EQ(run("MaterialEditor.change_shader('no_such_shader', 'other')"), "ok");
  EXPECT_EQ(run("Application.quit()"), "ok");
  EXPECT_TRUE(app.quit());
}

// Render settings and caps by name, each in its type: "settings" reads the settings and any other
// group the caps; set_render_setting changes a setting on the render thread from text; a name the
// dictionary lacks is an error naming it.
TEST_F(ApplicationInterfaceTest, RenderConfigReadsSettingsAndCaps) {
  start();
  EXPECT_EQ(values("Application.render_config('settings', 'vsync')"), std::vector<f64>{1});
  EXPECT_EQ(values("Application.render_config('caps', 'use_deferred_contexts')"), std::vector<f64>{0});
  EXPECT_EQ(values("Application.render_config('anything', 'use_deferred_contexts')"), std::vector<f64>{0});
  EXPECT_EQ(run("Application.set_render_setting('vsync', 'false')"), "ok");
  EXPECT_EQ(values("Application.render_config('settings', 'vsync')"), std::vector<f64>{0});
  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"Application.render_config('settings', 'no_such_variable')",
       "bad argument #2 to 'Application.render_config' (no variable 'no_such_variable' in the render settings)"},
      {"Application.render_config('anything', 'vsync')",
       "bad argument #2 to 'Application.render_config' (no variable 'vsync' in the render caps)"},
      {"Application.render_config(1, 'x')", "bad argument #1 to 'Application.render_config' (string expected, got number)"},
      {"Application.set_render_setting('x', nil)", "bad argument #2 to 'Application.set_render_setting' (string expected, got nil)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(run(e.code), e.error) << e.code;
}

// console_send's conversion, through the console's JSON: objects (any table with a string key),
// arrays, numbers with their fraction, strings as strings (also those that read as numbers), Vector3
// values, and the shapes that are refused.
TEST_F(ApplicationInterfaceTest, ConsoleSendConvertsTablesAndRefusesBadShapes) {
  start();
  env->set_global_function("as_json", [](lua_State* L) {
    TempAllocator ta;
    DynamicConfigValue v(ta);
    lua_to_config_value(L, 1, v);
    Vector<char> text(ta);
    write_json(v, text, true);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  });
  const struct {
    const char* table;
    const char* json;
  } shapes[] = {
      {"{a = {1, 2}, b = {}}", R"({ "a" : [ 1.000000, 2.000000], "b" : []})"},
      {"{n = 2.5, s = 'text', t = true, f = false}", R"({ "f" : false, "n" : 2.500000, "s" : "text", "t" : true})"},
      {"{v = Vector3(1, 2, 3)}", R"({ "v" : { "x" : 1.000000, "y" : 2.000000, "z" : 3.000000}})"},
      {"{sparse = {[1] = 'a', [3] = 'c', [2] = 'b'}, gaps = {[2] = true, [1] = false}}",
       R"({ "gaps" : [ false, true], "sparse" : [ "a", "b", "c"]})"},
      {"{mixed = {x = 1, [1] = 2}, numbered = {[2] = 1, k = 2}}", R"({ "mixed" : { "1" : 2.000000, "x" : 1.000000}, "numbered" : { "2" : 1.000000, "k" : 2.000000}})"},
      {"{10, 20}", R"({ "1" : 10.000000, "2" : 20.000000})"},
      {"{numeric = '007', n = 7}", R"({ "n" : 7.000000, "numeric" : "007"})"},
  };
  for (const auto& s : shapes) {
    LuaStack r = env->execute_string((std::string("return as_json(") + s.table + ")").c_str());
    EXPECT_FALSE(r.error) << s.table << ": " << lua_tostring(L, r.index(1));
    if (!r.error) {
      EXPECT_STREQ(lua_tostring(L, r.index(1)), s.json) << s.table;
    }
    lua_settop(L, 0);
  }
  // 32 levels pass; 33, and a table holding itself, do not.
  EXPECT_EQ(run("local t = 1 for i = 1, 31 do t = {t} end Application.console_send({t = t})"), "ok");
  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"local t = 1 for i = 1, 32 do t = {t} end Application.console_send({t = t})",
       "bad argument #1 to 'Application.console_send' (table nested deeper than 32)"},
      {"local t = {} t.self = t Application.console_send(t)",
       "bad argument #1 to 'Application.console_send' (table nested deeper than 32)"},
      {"Application.console_send({f = print})",
       "bad argument #1 to 'Application.console_send' (the value of f is a function, where a boolean, number, string, Vector3 or "
       "table is wanted)"},
      {"Application.console_send({list = {1, {name = coroutine.create(print)}}})",
       "bad argument #1 to 'Application.console_send' (the value of list[2].name is a thread, where a boolean, number, string, "
       "Vector3 or table is wanted)"},
      {"Application.console_send({a = {[1e9] = 1}})",
       "bad argument #1 to 'Application.console_send' (array key 1000000000 is not a whole number from 1 to 1)"},
      {"Application.console_send({a = {[1.5] = 1}})",
       "bad argument #1 to 'Application.console_send' (array key 1.5 is not a whole number from 1 to 1)"},
      {"Application.console_send({a = {[1] = 1, [true] = 2}})",
       "bad argument #1 to 'Application.console_send' (array key boolean is not a whole number from 1 to 2)"},
      {"Application.console_send({a = {x = 1, [true] = 2}})",
       "bad argument #1 to 'Application.console_send' (object key is boolean, not a string)"},
      {"Application.console_send('text')", "bad argument #1 to 'Application.console_send' (table expected, got string)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(run(e.code), e.error) << e.code;
  EXPECT_EQ(run("Application.console_send({type = 'message', values = {1, 2, 3}})"), "ok");
}

// A camera animation of two bones. Bone 0 moves 0.5 from 0 to 0.5 s, then jumps 4.5 by 1 s (a
// cut); bone 1 turns a quarter about z and widens its field of view from 0 to 1 s.
AnimationCurves* camera_curves(Allocator& a) {
  AnimationCurves* c = AnimationCurves::create(a);
  c->_names.push_back(String(a, "body"));
  c->_names.push_back(String(a, "lens"));
  for (int bone = 0; bone < 2; ++bone) {
    c->_positions.push_back(PositionChannel(a));
    c->_rotations.push_back(RotationChannel(a));
    c->_parameters.push_back(ParameterChannel(a));
  }
  const f32 s = std::sqrt(0.5f);
  c->_positions[0].insert(0, {0, 0, 0});
  c->_positions[0].insert(0.5f, {0.5f, 0, 0});
  c->_positions[0].insert(1, {5, 0, 0});
  c->_rotations[0].insert(0, {0, 0, 0, 1});
  c->_parameters[0].insert(0, 1);
  c->_positions[1].insert(0, {0, 0, 1});
  c->_positions[1].insert(1, {0, 0.5f, 1});
  c->_rotations[1].insert(0, {0, 0, 0, 1});
  c->_rotations[1].insert(0.5f, {0, 0, -s, -s});  // the same turn as (0, 0, s, s), the other sign
  c->_rotations[1].insert(1, {0, 0, 1, 0});
  c->_parameters[1].insert(0, 0.5f);
  c->_parameters[1].insert(1, 1.5f);
  for (int bone = 0; bone < 2; ++bone) {
    c->_positions[u32(bone)].mark_sorted();
    c->_rotations[u32(bone)].mark_sorted();
    c->_parameters[u32(bone)].mark_sorted();
  }
  return c;
}

// Sampling between keys blends them (rotations the short way round), a time on a cut gives the
// earlier key of every track of the bone, and times outside the keys give the end keys. The bone
// table maps names to indices; a bone outside the animation and an animation that is not loaded
// are errors.
TEST_F(ApplicationInterfaceTest, CameraAnimationsAreSampledBetweenKeysOnCutsAndOutside) {
  Application& app = start();
  ResourceManager& resources = *app.resource_manager();
  resources.set("camera_animation", "test/flight", allocator, camera_curves(allocator));
  const f64 s = std::sqrt(0.5), q = std::sin(3.14159265 / 8), c = std::cos(3.14159265 / 8);
  const struct {
    const char* call;
    std::vector<f64> want;  // position, rotation, field of view
  } samples[] = {
      {"0, 0.25", {0.25, 0, 0, 0, 0, 0, 1, 1}},
      {"0, 0.75", {0.5, 0, 0, 0, 0, 0, 1, 1}},  // on the cut
      {"1, 0.75", {0, 0, 1, 0, 0, s, s, 0.5}},  // the cut is bone 0's: it holds for bone 1 too
      {"1, 0.25", {0, 0.125, 1, 0, 0, q, c, 0.75}},
      {"1, -1", {0, 0, 1, 0, 0, 0, 1, 0.5}},
      {"1, 0", {0, 0, 1, 0, 0, 0, 1, 0.5}},
      {"1, 7", {0, 0.5, 1, 0, 0, 1, 0, 1.5}},
  };
  for (const auto& sample : samples) {
    std::vector<f64> got = values(std::string("Application.sample_camera_animation('test/flight', ") + sample.call + ")");
    // The rotation either way round.
    if (got.size() == 8 && got[6] < 0)
      for (size_t i = 3; i < 7; ++i)
        got[i] = -got[i];
    ASSERT_EQ(got.size(), sample.want.size()) << sample.call;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], sample.want[i], 1e-5) << sample.call << ", value " << i;
  }
  EXPECT_EQ(run("local bones = Application.camera_animation_bones('test/flight')\n"
                "assert(bones.body == 0 and bones.lens == 1)"),
            "ok");
  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"Application.sample_camera_animation('test/flight', 2, 0)",
       "bad argument #2 to 'Application.sample_camera_animation' (bone 2 is outside the animation's 2 bones)"},
      {"Application.sample_camera_animation('test/flight', 0.5, 0)",
       "bad argument #2 to 'Application.sample_camera_animation' (bone 0.5 is outside the animation's 2 bones)"},
      {"Application.sample_camera_animation('test/flight', 0, 0/0)",
       "bad argument #3 to 'Application.sample_camera_animation' (number is not finite)"},
      {"Application.set_autoload_enabled(false) Application.sample_camera_animation('no/such', 0, 0)",
       "bad argument #1 to 'Application.sample_camera_animation' (Animation not loaded)"},
      {"Application.camera_animation_bones('no/such')", "bad argument #1 to 'Application.camera_animation_bones' (Animation not loaded)"},
      {"Application.get_animation('no/such')", "bad argument #1 to 'Application.get_animation' (animation 'no/such' is not loaded)"},
  };
  // The arm's animation is had through autoload, which the errors below turn off.
  EXPECT_EQ(values("Application.get_animation('characters/arm') ~= nil"), std::vector<f64>{1});
  for (const auto& e : errors)
    EXPECT_EQ(run(e.code), e.error) << e.code;
  resources.unload("camera_animation", "test/flight", allocator);
}

// Effect text becomes the online effect of that name with a loaded package of its dependencies;
// text that does not compile is refused with the compiler's message, and an effect a package
// brought online is not replaced.
TEST_F(ApplicationInterfaceTest, RawParticlesCompileOrAreRefusedWithTheCompilersMessage) {
  Application& app = start();
  std::ifstream file(SAMPLE_SOURCE_DIR "/effects/sparks.particles", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  lua_pushstring(L, text.str().c_str());
  lua_setglobal(L, "sparks");
  ASSERT_EQ(run("raw = Application.load_raw_particles('raw/sparks', sparks, {'material', 'characters/arm'})\n"
                "assert(ResourcePackage.has_loaded(raw))\n"
                "id = World.create_particles(w, 'raw/sparks', Vector3(0, 0, 1))\n"
                "again = Application.load_raw_particles('raw/sparks', sparks, {})"),
            "ok");
  ResourceManager& resources = *app.resource_manager();
  EXPECT_TRUE(resources.is_online("particles", "raw/sparks"));
  EXPECT_TRUE(resources.is_online("material", "characters/arm"));
  EXPECT_TRUE(app.update());

  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"Application.load_raw_particles('raw/bad', 'life_time = 1 clouds = [{capacity = -5}]', {})",
       "bad argument #2 to 'Application.load_raw_particles' (raw/bad: clouds[1].capacity is the number -5, where a number from 0 "
       "to 1e+06 is wanted)"},
      {"Application.load_raw_particles('raw/bad', sparks, {'texture'})", "ok"},
      {"Application.load_raw_particles('raw/bad', sparks, {'texture', 5})",
       "bad argument #3 to 'Application.load_raw_particles' (entry 2 is number, not a string)"},
      {"Application.load_raw_particles('raw/bad', sparks, {'texture', 'core/textures/checker'})",
       "bad argument #3 to 'Application.load_raw_particles' (cannot load the texture 'core/textures/checker': already loaded)"},
      // The boot package brought the sample's sparks online.
      {"Application.load_raw_particles('effects/sparks', sparks, {})",
       "bad argument #1 to 'Application.load_raw_particles' (particles 'effects/sparks' were loaded by a package)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(run(e.code), e.error) << e.code;
  EXPECT_EQ(run("World.destroy_particles(w, id)"), "ok");
  EXPECT_TRUE(app.update());
  for (const char* name : {"raw/sparks", "raw/bad"})
    if (resources.is_online("particles", name))
      resources.unload("particles", name, *default_allocator());
}

}  // namespace
}  // namespace tundra::test
