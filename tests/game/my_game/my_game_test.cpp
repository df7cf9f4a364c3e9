#include "game/my_game.h"

#include <lua.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "application/application.h"
#include "application/gui/gui.h"
#include "application/particle/particles_resource.h"
#include "application/script/lua_resource.h"
#include "application/world/unit.h"
#include "application/world/unit_reference.h"
#include "application/world/world.h"
#include "engine/physics/physics_properties.h"
#include "engine/renderer/line_object.h"
#include "engine/scene/mesh_object.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/network/console_server.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/resource/resource_manager.h"
#include "tests/application/application/application_fixture.h"
#include "tests/foundation/window/window_events.h"
#include "tests/support/compiled_index.h"
#include "tests/support/engine_console.h"
#include "tests/support/file_bytes.h"
#include "tests/support/json_text.h"
#include "tests/support/patience.h"
#include "tests/support/png.h"
#include "tests/support/temp_directory.h"

namespace tundra {
namespace {

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test::OffscreenEnvironment);

// The scripts the next game puts online before it starts, by name, and the texts of their ids.
std::vector<std::pair<std::string, std::string>> g_scripts;
std::deque<std::string> g_script_names;
// The time step the next game's frames take in place of the frame's time, when not 0.
f32 g_step = 0.f;

// The program's game, with the test's scripts online while it lives.
class ScriptedGame : public Game {
public:
  explicit ScriptedGame(Application& app) : _app(app) {
    for (const auto& [name, source] : g_scripts) {
      u32 size;
      void* bytes = lua_resource::compile_source(app, source.data(), u32(source.size()), (name + ".lua").c_str(), true, size);
      _names.push_back(IdString64(g_script_names.emplace_back(name).c_str()));
      app.resource_manager()->set("lua", _names.back(), app, bytes);
    }
    game = static_cast<MyGame*>(create_game(app, app));
  }
  ~ScriptedGame() noexcept(false) override {
    _app.make_delete(game);
    for (const IdString64& name : _names)
      _app.resource_manager()->unload("lua", name, _app);
  }
  void update(f32 dt) override { game->update(g_step != 0.f ? g_step : dt); }
  void render() override { game->render(); }
  void reload(const IdString64& type, const IdString64& name) override { game->reload(type, name); }

  MyGame* game = nullptr;

private:
  Application& _app;
  std::vector<IdString64> _names;
};

Game* scripted_game(Application& app, Allocator& allocator) { return allocator.make_new<ScriptedGame>(app); }

class MyGameTest : public ApplicationTest {
protected:
  void TearDown() override {
    ApplicationTest::TearDown();
    g_scripts.clear();
    g_step = 0.f;
  }

  // The Application started with a game whose boot script is "test/boot" of that source, on the
  // compiled sample or on the data directory given.
  // Scripts already in g_scripts come online with it.
  Application& boot(const std::string& source, const std::string& settings = "", const std::string& data = "") {
    std::erase_if(g_scripts, [](const auto& script) { return script.first == "test/boot"; });
    g_scripts.push_back({"test/boot", source});
    Application& app = make("boot_script = \"test/boot\"\n" + settings, false, scripted_game, data);
    app.init();
    return app;
  }
  MyGame& game() { return *static_cast<ScriptedGame*>(application->game())->game; }

  // A console message of type "script".
  void script(const std::string& text) { dispatch("{\"type\": \"script\", \"script\": " + test::json_string(text) + "}"); }
  // What the script logs at level "command".
  std::string console(const std::string& text) {
    log.clear();
    script(text);
    return command_lines();
  }
  // The console command "reload" with its arguments; what it logs at level "command".
  std::string reload(const std::string& type, const std::string& name) {
    log.clear();
    dispatch("{\"type\": \"command\", \"command\": \"reload\", \"arg\": [\"" + type + "\", \"" + name + "\"]}");
    return command_lines();
  }
  // The "error" lines logged on "Lua" since the capture was last cleared.
  u32 lua_errors() { return u32(log.count("error [Lua] ")); }

  // Physics properties of the text put online in place of the sample's, as a package bringing its
  // own would, until other_properties_gone; the boot script's `spawn(name)` answers a spawn.
  void other_properties_online(const char* text) {
    physics_properties::compile_text(text, u32(strlen(text)), "test/other.physics_properties", allocator, other_out);
    const IdString64 name("test/other");
    InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(other_out.data, other_out.size), allocator),
                    allocator);
    other = static_cast<PhysicsProperties*>(physics_properties::load(nullptr, &name, in, allocator, nullptr));
    ASSERT_NE(other, nullptr);
    sample_properties = physics_properties::current();
    physics_properties::online(nullptr, other);
  }
  void other_properties_gone() {
    physics_properties::offline(nullptr, other);
    EXPECT_EQ(physics_properties::current(), sample_properties);
    physics_properties::unload(nullptr, other, allocator, nullptr);
    allocator.deallocate(other_out.data);
  }
  static constexpr const char* SPAWN = R"(
    function spawn(name)
      local before = #World.units(world)
      local answer = try(function() World.spawn_unit(world, name, Vector3(5, 5, 0)) end)
      return answer .. " " .. (#World.units(world) - before)
    end
  )";
  CompileOutput other_out;
  PhysicsProperties* other = nullptr;
  PhysicsProperties* sample_properties = nullptr;
};

// A boot script's start: `view_world()` makes a world seen by the sample's camera from 6 m away,
// which `render` draws and `shutdown` releases; `try(f)` calls f and answers its error or "ok".
const std::string VIEWED_WORLD = R"(
    function view_world()
      world = Application.new_world()
      viewport = Application.create_viewport(world, "default")
      camera_unit = World.spawn_unit(world, "scene/camera", Vector3(0, -6, 2))
      camera = Unit.camera(camera_unit, "camera")
    end
    function render() Application.render_world(world, camera, viewport) end
    function shutdown()
      Application.destroy_viewport(world, viewport)
      Application.release_world(world)
    end
    -- The error of the call (without where it was raised), or "ok".
    function try(f)
      local ok, e = pcall(f)
      return ok and "ok" or (e:gsub("^[^:]*:%d+: ", ""))
    end
)";

TEST_F(MyGameTest, BootScriptRunsInitThenUpdateAndRenderEachFrameAndShutdownLast) {
  Application& app = boot(R"(
    calls = {}
    function init() calls[#calls + 1] = "init " .. tostring(Application ~= nil and Game ~= nil) end
    function update(dt) calls[#calls + 1] = "update " .. type(dt) end
    function render() calls[#calls + 1] = "render" end
    function shutdown() print("shutdown after " .. table.concat(calls, ",")) end
  )");
  EXPECT_TRUE(app.update());
  EXPECT_TRUE(app.update());
  EXPECT_EQ(console("table.concat(calls, ',')"), "init true,update number,render,update number,render\n");
  destroy();
  EXPECT_NE(log.text().find("info [Lua] shutdown after init true,update number,render,update number,render\n"),
            std::string::npos)
      << log.text();
}

TEST_F(MyGameTest, ConsoleScriptsLogTheirResults) {
  boot("function init() end function update() end function render() end function shutdown() end");
  const struct {
    const char* script;
    const char* lines;
  } cases[] = {
      {"1 + 1", "2\n"},
      {"x = 1", ""},
      {"x", "1\n"},
      {"1, 'a', nil", "1\na\nnil\n"},
      {"", ""},
      // Math values read as what they are, not as emptied temporaries.
      {"Vector3(1, 2, 3)", "Vector3(1, 2, 3)\n"},
      {"to_console_string = function(v) return '<' .. tostring(v) .. '>' end", ""},
      {"3, 'b'", "<3>\n<b>\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(console(c.script), c.lines) << c.script;

  log.clear();
  script("error('console boom')");
  EXPECT_EQ(lua_errors(), 1u) << log.text();
  EXPECT_NE(log.text().find("console boom"), std::string::npos);
  EXPECT_EQ(command_lines(), "");
  // A message whose script is no text runs nothing and is answered with the usage.
  log.clear();
  dispatch("{\"type\": \"script\", \"script\": 5}");
  dispatch("{\"type\": \"script\"}");
  EXPECT_EQ(lua_errors(), 0u) << log.text();
  const std::string usage = "Usage: {\"type\": \"script\", \"script\": \"<Lua text>\"}: the message has no text "
                            "\"script\"; nothing ran\n";
  EXPECT_EQ(command_lines(), usage + usage);
}

// Results are dropped once logged: scripts of many results in one pump leave the stack as it
// was, and what runs after them has all of it.
TEST_F(MyGameTest, ManyLargeConsoleResultsInOnePumpLeaveTheStackEmpty) {
  Application& app = boot("function init() end function update() frames = (frames or 0) + 1 end "
                          "function render() end function shutdown() end");
  script("function to_console_string() return '' end");
  for (int i = 0; i < 10; ++i)
    script("local t = {} for i = 1, 7990 do t[i] = i end return unpack(t)");
  EXPECT_EQ(lua_gettop(game().environment().state()), 0);
  script("to_console_string = nil");
  EXPECT_EQ(console("1 + 1"), "2\n");
  EXPECT_TRUE(app.update());
  EXPECT_EQ(console("frames"), "1\n");
  EXPECT_EQ(log.text().find("stack overflow"), std::string::npos);
}

// An update and a render that fail every frame: the game goes on, and each error is written once
// and then counted (the count written at the latest as the program ends); the shutdown's error is
// written too.
TEST_F(MyGameTest, FailingUpdateAndRenderAreLoggedOnceWithTheirCountsAndTheGameGoesOn) {
  Application& app = boot(R"(
    frames = 0
    function init() end
    function update() frames = frames + 1 error("update fails") end
    function render() error("render fails") end
    function shutdown() error("shutdown fails") end
  )");
  log.clear();
  const u64 begin = performance_counter();
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(app.update());
  const f64 seconds = counter_seconds(begin, performance_counter());
  std::string text = log.text();
  const std::string update = "error [Lua] test/boot.lua:4: update fails", render = "error [Lua] test/boot.lua:5: render fails";
  // Frames a second apart or less: each error written whole once (its count may be written already,
  // before a warning of a slow frame).
  if (seconds < 1.0) {
    EXPECT_EQ(test::report_times(text, update).whole, 1u) << text;
    EXPECT_EQ(test::report_times(text, render).whole, 1u) << text;
  }
  EXPECT_EQ(console("frames"), "3\n");
  log.clear();
  destroy();
  text += log.text();
  EXPECT_EQ(test::report_times(text, update).times(), 3u) << text;
  EXPECT_EQ(test::report_times(text, render).times(), 3u) << text;
  EXPECT_EQ(test::report_times(text, "error [Lua] test/boot.lua:6: shutdown fails").whole, 1u) << text;
}

TEST_F(MyGameTest, ProfilerScopesScriptsLeaveOpenAreClosed) {
  Application& app = boot(R"(
    function init() Profiler.start("init") end
    function update() Profiler.start("update") Profiler.start("update inner") end
    function render() Profiler.start("render") end
    function shutdown() end
  )");
  const u32 depth = profiler::scope_depth();
  EXPECT_TRUE(app.update());
  EXPECT_EQ(profiler::scope_depth(), depth);
  script("Profiler.start('console')");
  EXPECT_EQ(profiler::scope_depth(), depth);
  EXPECT_EQ(game().environment().profiler_scopes(), 0u);
  EXPECT_EQ(lua_errors(), 0u) << log.text();
}

TEST_F(MyGameTest, ReloadByTypeAndName) {
  // The sample's boot script is a module of this one: it is in the boot package.
  Application& app = boot(R"(
    require "scripts/boot"
    function init() end
    function update() end
    mine = update
  )");
  const auto reload = [&](const std::string& args) {
    log.clear();
    dispatch("{\"type\": \"command\", \"command\": \"reload\", \"arg\": " + args + "}");
    return command_lines();
  };
  // Nothing of those names and types: no package holds them and nothing was autoloaded. Arguments
  // that are no texts stand for the empty text.
  EXPECT_EQ(reload("[\"lua\", \"scripts/absent\"]"), "No matching item found\n");
  // A type no resource has, or none, is answered with the types; arguments that are no texts with
  // the usage.
  const std::string types = reload("[\"unknown_type\", \"scripts/boot\"]");
  EXPECT_EQ(types.rfind("Cannot reload unknown_type: there is no resource type \"unknown_type\"; the types are ", 0), 0u)
      << types;
  EXPECT_NE(types.find("\"lua\", "), std::string::npos) << types;
  EXPECT_EQ(reload("[]").rfind("reload: \"arg\": [type, name] needs a type; the types are ", 0), 0u);
  EXPECT_EQ(reload("[1, 2]").rfind("reload: \"arg\" must be an array of texts; usage: ", 0), 0u);
  EXPECT_EQ(console("update == mine"), "true\n");
  EXPECT_EQ(reload("[\"lua\", \"scripts/boot\"]"), "Reloaded lua scripts/boot\n");
  // The sample's script ran again and defined its own update.
  EXPECT_EQ(console("update == mine"), "false\n");
  EXPECT_EQ(reload("[\"texture\", \"core/textures/checker\"]"), "Reloaded texture core/textures/checker\n");
  EXPECT_TRUE(app.update());
  EXPECT_EQ(lua_errors(), 0u) << log.text();
}

// The boot package's scene in a world rendered every frame, with sparks playing: reloaded
// resources take the place of the old ones in the world's units, its particle effects and the
// materials of live units while the frames go on.
TEST_F(MyGameTest, ReloadedUnitsParticlesAndTexturesReplaceTheOldOnesInTheRunningWorld) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
      World.spawn_unit(world, "scene/floor")
      crates = {World.spawn_unit(world, "scene/crate"), World.spawn_unit(world, "scene/crate", Vector3(2, 0, 0))}
      World.create_particles(world, "effects/sparks", Vector3(0, 0, 1))
    end
    function update(dt) World.update(world, dt) end
    function crate_x(i) return Vector3.x(Unit.local_position(crates[i], 0)) end
    -- The crate's touches call the game's function of this name.
    function crate_touched() end
  )");
  ResourceManager& resources = *app.resource_manager();
  const auto online = [&](const char* type, const char* name) {
    return resources.find_online(IdString64(type), IdString64(name));
  };
  const auto units_of = [&](const void* resource) {
    u32 n = 0;
    for (const Unit* unit : app.worlds()[0]->units())
      n += unit->_resource == resource;
    return n;
  };
  const auto frames = [&](int n) {
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(app.update());
  };
  frames(3);
  log.clear();

  const void* old_crate = online("unit", "scene/crate");
  const void* floor_resource = online("unit", "scene/floor");
  EXPECT_EQ(reload("unit", "scene/crate"), "Reloaded unit scene/crate\n");
  const void* new_crate = online("unit", "scene/crate");
  EXPECT_NE(new_crate, old_crate);
  EXPECT_EQ(units_of(new_crate), 2u);
  EXPECT_EQ(units_of(floor_resource), 1u);
  frames(3);
  // Resting on the floor, the crates keep their places (to within what the contact's solver moves).
  const std::string places = console("crate_x(1), crate_x(2)");
  f64 first = NAN, second = NAN;
  ASSERT_EQ(sscanf(places.c_str(), "%lf\n%lf\n", &first, &second), 2) << places;
  EXPECT_NEAR(first, 0.0, 1e-3);
  EXPECT_NEAR(second, 2.0, 1e-3);

  // The floor's material draws the checker texture; the crates' draw another.
  const auto floor_draws = [&](const void* texture) {
    for (const Unit* unit : app.worlds()[0]->units())
      if (unit->_resource == floor_resource)
        for (const TextureImage* t : unit->_meshes[0]->materials[0].textures())
          if (t == texture)
            return true;
    return false;
  };
  const void* old_checker = online("texture", "core/textures/checker");
  ASSERT_TRUE(floor_draws(old_checker));
  EXPECT_EQ(reload("texture", "core/textures/checker"), "Reloaded texture core/textures/checker\n");
  EXPECT_NE(online("texture", "core/textures/checker"), old_checker);
  EXPECT_TRUE(floor_draws(online("texture", "core/textures/checker")));
  frames(3);

  // The effect still plays from the new resource while the old one is freed.
  const void* old_sparks = online("particles", "effects/sparks");
  EXPECT_EQ(reload("particles", "effects/sparks"), "Reloaded particles effects/sparks\n");
  EXPECT_NE(online("particles", "effects/sparks"), old_sparks);
  frames(5);
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text();
}

// The boot package's floor, the trigger volume resting on it and crates standing inside it; the
// volume's handlers count entries and leaves.
constexpr const char* CRATES_IN_THE_VOLUME = R"(
  function init()
    world = Application.new_world()
    World.spawn_unit(world, "scene/floor")
    World.spawn_unit(world, "scene/volume", Vector3(0, 0, 0.5))
    crates = {World.spawn_unit(world, "scene/crate", Vector3(-1, 0, 0)), World.spawn_unit(world, "scene/crate", Vector3(1, 0, 0))}
    entries, leaves, gone = 0, 0, 0
  end
  function volume_entered() entries = entries + 1 end
  function volume_left(_, e)
    leaves = leaves + 1
    if e.other == nil then gone = gone + 1 end
  end
  function update(dt) World.update(world, dt) end
  function render() end
  function shutdown() Application.release_world(world) end
  -- The error of the call (without where it was raised), or "ok".
  function try(f)
    local ok, e = pcall(f)
    return ok and "ok" or (e:gsub("^[^:]*:%d+: ", ""))
  end
)";

// The process's resident memory, in MiB.
u64 resident_mib() {
  std::ifstream statm("/proc/self/statm");
  u64 pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * u64(sysconf(_SC_PAGESIZE)) >> 20;
}

// Crates spawned at one point, all touching each other at once: `pile(n)` spawns n more there.
// Each touch calls crate_touched, which counts it and makes temporaries of its own from the
// event's; `raising` makes it raise after counting.
constexpr const char* CRATES_AT_ONE_POINT = R"(
  function init()
    world = Application.new_world()
    World.spawn_unit(world, "scene/floor")
    crates, touches, raising = {}, 0, false
  end
  function pile(n)
    for i = 1, n do crates[#crates + 1] = World.spawn_unit(world, "scene/crate", Vector3(0, 0, 2)) end
  end
  function crate_touched(crate, e)
    touches = touches + 1
    local p = e.point + e.normal_force * 0 + Vector3(0, 0, 1)
    if raising then error("the pile is too high") end
  end
  function update(dt)
    local before = Script.temp_count()
    World.update(world, dt)
    kept = Script.temp_count() - before
  end
  function render() end
  function shutdown() Application.release_world(world) end
)";

// A generator of piles: for a growing number of crates spawned at one point, every touch reaches
// its callback (whose temporaries, and its event's, go back when it returns, however many touches a
// frame holds), frames keep coming and memory stays bounded, both within generous bounds that
// say nothing of the machine's speed, only that the program neither stops nor outgrows itself.
TEST_F(MyGameTest, PilesOfCratesAtOnePointDeliverEveryTouchWithinBoundedFramesAndMemory) {
  g_step = 1.f / 60.f;
  Application& app = boot(CRATES_AT_ONE_POINT);
  const u64 memory_before = resident_mib();
  u32 crates = 0;
  for (const u32 more : {25u, 75u, 200u, 300u}) {
    crates += more;
    SCOPED_TRACE(crates);
    EXPECT_EQ(console("pile(" + std::to_string(more) + ") touches = 0"), "");
    log.clear();
    for (int frame = 0; frame < 3; ++frame) {
      const u64 begin = performance_counter();
      ASSERT_TRUE(app.update());
      EXPECT_LT(counter_seconds(begin, performance_counter()), 120.0);
    }
    // Crates that lie in each other all touch something: each touch is delivered to both crates.
    const std::string touches = console("touches");
    EXPECT_GE(std::stoul(touches), 2ul * more) << touches;
    EXPECT_EQ(console("kept"), "0\n");
    EXPECT_EQ(log.count("error "), 0u) << log.text().substr(0, 2000);
    EXPECT_LT(resident_mib(), memory_before + 2048);
  }
}

// A callback that raises at every touch of a pile: its error is logged once, not once a touch nor
// once an update, and every other touch is counted, within each update and across them, the count
// written ("... (repeated N more times)") at the latest as the program ends. The game goes on.
TEST_F(MyGameTest, AnErrorRepeatedByEveryTouchIsLoggedOnceWithItsCount) {
  g_step = 1.f / 60.f;
  Application& app = boot(CRATES_AT_ONE_POINT);
  EXPECT_EQ(console("pile(60) raising = true"), "");
  log.clear();
  const u64 begin = performance_counter();
  ASSERT_TRUE(app.update());
  ASSERT_TRUE(app.update());
  const f64 seconds = counter_seconds(begin, performance_counter());
  std::string text = log.text();
  const std::string error = "error [Lua] Lua event callback error: test/boot.lua:13: the pile is too high";
  EXPECT_EQ(log.count(error + "\nstack traceback:"), test::report_times(text, error).whole) << text.substr(0, 4000);
  // Within an update the error is written once at most; in updates a second apart or less, once.
  EXPECT_LE(test::report_times(text, error).whole, 2u) << text.substr(0, 4000);
  if (seconds < 1.0)
    EXPECT_EQ(test::report_times(text, error).whole, 1u) << text.substr(0, 4000);
  const u32 touches = u32(std::stoul(console("touches")));
  EXPECT_GE(touches, 120u);
  text += log.text();
  EXPECT_EQ(console("raising = false touches = 0"), "");
  ASSERT_TRUE(app.update());
  EXPECT_EQ(console("kept"), "0\n");
  text += log.text();
  log.clear();
  destroy();
  text += log.text();
  EXPECT_EQ(test::report_times(text, error).times(), touches) << text.substr(0, 4000);
}

// Effects of three clouds of 1,000,000 particles each, created again and again: the effects running
// at once hold at most ParticleWorld::MAX_STORAGE_BYTES together, also those asked for in the same
// frame, and a creation past it is a Lua error naming the function; once effects are destroyed
// their room is there again.
TEST_F(MyGameTest, ParticleEffectsRunningAtOnceShareOneBoundOfMemory) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
      local cloud = "{ capacity = 1000000 vector3_channels = [\"position\"] float_channels = [\"age\", \"life\", \"size\"] " ..
                    "simulators = [{type = \"age_age\"}] " ..
                    "visualizers = [{type = \"billboard\" material = \"spark\" channels = [" ..
                    "{component = \"position\" type = \"float3\" name = \"position\"} " ..
                    "{component = \"texcoord\" type = \"float2\" name = \"size\"}] " ..
                    "vertex_writers = [{type = \"copy_vector3\" source = \"position\" dest = \"position\"} " ..
                    "{type = \"size\" scale = [[0, 1]] over_system_lifetime = false}]}]}"
      package = Application.load_raw_particles("fx/big", "life_time = 1000 clouds = [" .. cloud .. cloud .. cloud .. "]", {})
      effects = {}
    end
    function update(dt) World.update(world, dt) end
    function fill()
      for i = 1, 10 do
        local ok, e = pcall(function()
          local id = World.create_particles(world, "fx/big", Vector3(0, 0, 1))
          return id
        end)
        if not ok then return #effects .. " " .. e end
        effects[#effects + 1] = e
      end
      return #effects .. " created"
    end
    function empty()
      for _, id in ipairs(effects) do World.destroy_particles(world, id) end
      effects = {}
    end
  )");
  const std::string filled = console("fill()");
  u32 created = 0;
  ASSERT_EQ(sscanf(filled.c_str(), "%u", &created), 1) << filled;
  EXPECT_GE(created, 1u) << filled;
  EXPECT_LT(created, 10u) << filled;
  EXPECT_NE(filled.find(" bad argument #2 to 'World.create_particles' (particles 'fx/big' need "), std::string::npos) << filled;
  EXPECT_NE(filled.find("MiB they may together: destroy some first)"), std::string::npos) << filled;
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  // Running now, they still count: not one more.
  EXPECT_EQ(console("fill()").substr(0, std::to_string(created).size() + 1), std::to_string(created) + " ") ;
  EXPECT_EQ(console("empty()"), "");
  // Destroyed effects are freed by the render side a frame or two later: frames run with nothing
  // created before each try, since the effects a failed try makes hold room until they are freed.
  std::string again;
  for (int attempt = 0; attempt < 20 && again.rfind(std::to_string(created) + " ", 0) != 0; ++attempt) {
    EXPECT_EQ(console("empty()"), "");
    for (int frame = 0; frame < 10; ++frame)
      ASSERT_TRUE(app.update());
    again = console("fill()");
  }
  EXPECT_EQ(again.substr(0, std::to_string(created).size() + 1), std::to_string(created) + " ") << again;
  EXPECT_EQ(console("empty()"), "");
}

// A line object filled every frame without a reset: its lines stay until it is reset, and the line
// objects together take at most LineObject::MAX_LINES; an add past it is a Lua error naming the
// function, adding nothing; a reset gives the room back.
TEST_F(MyGameTest, LinesKeptWithoutAResetAreBounded) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
      lines = World.create_line_object(world)
      added, refused = 0, nil
    end
    function update(dt)
      for i = 1, 20000 do
        if refused then break end
        local ok, e = pcall(LineObject.add_line, lines, Color(255, 255, 0, 0), Vector3(0, 0, 0), Vector3(i, 0, 0))
        if ok then added = added + 1 else refused = e end
      end
      World.update(world, dt)
    end
    function sphere()
      local ok, e = pcall(LineObject.add_sphere, lines, Color(255, 255, 0, 0), Vector3(0, 0, 0), 1, 1024, 1024)
      return tostring(ok) .. " " .. tostring(e)
    end
  )");
  const u32 held_before = LineObject::lines_held();
  for (int frame = 0; frame < 200 && console("refused == nil") == "true\n"; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(console("refused"),
            "LineObject.add_line: the line objects hold 1048576 lines, as many as they may together (lines stay until "
            "LineObject.reset)\n");
  EXPECT_EQ(console("added == " + std::to_string(LineObject::MAX_LINES - held_before)), "true\n");
  EXPECT_EQ(LineObject::lines_held(), LineObject::MAX_LINES);
  EXPECT_EQ(console("LineObject.reset(lines) refused = nil"), "");
  EXPECT_EQ(LineObject::lines_held(), held_before);
  // One call that would pass the bound adds nothing.
  EXPECT_EQ(console("sphere()"),
            "false LineObject.add_sphere: the line objects hold 1048576 lines, as many as they may together (lines "
            "stay until LineObject.reset)\n");
  EXPECT_EQ(LineObject::lines_held(), held_before);
  EXPECT_EQ(console("LineObject.reset(lines)"), "");
}

// Crates at rest inside a trigger volume, a unit reloaded twice: the crates' (the old crates leave
// as the new ones enter) or the volume's own (the new volume takes over what is inside the old,
// without a leave or an entry). The volume's entries less its leaves stay the crates inside it,
// and once the crates are destroyed every entry has its leave.
TEST_F(MyGameTest, ReloadsKeepATriggersEntriesAndLeavesPaired) {
  g_step = 1.f / 60.f;
  const struct {
    const char* unit;
    int moves;  // entries (and leaves) of each reload
  } cases[] = {{"scene/crate", 2}, {"scene/volume", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    Application& app = boot(CRATES_IN_THE_VOLUME);
    const auto frames = [&](int n) {
      for (int i = 0; i < n; ++i)
        EXPECT_TRUE(app.update());
    };
    frames(90);
    ASSERT_EQ(console("entries, leaves, Actor.is_sleeping(Unit.actor(crates[1], 'crate'))"), "2\n0\ntrue\n");
    for (int reload_count = 1; reload_count <= 2; ++reload_count) {
      EXPECT_EQ(reload("unit", c.unit), std::string("Reloaded unit ") + c.unit + "\n");
      frames(10);
      EXPECT_EQ(console("entries, leaves"), std::to_string(2 + c.moves * reload_count) + "\n" +
                                                 std::to_string(c.moves * reload_count) + "\n");
    }
    // Destroyed, they leave too.
    EXPECT_EQ(console("World.destroy_unit(world, crates[1]) World.destroy_unit(world, crates[2])"), "");
    frames(2);
    EXPECT_EQ(console("entries - leaves"), "0\n");
    // Every leave was of an actor that went away: the table names no other.
    EXPECT_EQ(console("gone"), std::to_string(2 * c.moves + 2) + "\n");
    EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text();
    destroy();
    allocator.make_delete(command_line);
    command_line = nullptr;
  }
}

// Velocities, impulses and pushes beyond what the simulation holds are argument errors naming the
// argument, and leave the actor as it was; within it they go. A crate sent off at 1e7 m/s leaves
// the simulation's range: it is dropped where it was and reported, its neighbour untouched.
TEST_F(MyGameTest, VelocitiesBeyondWhatTheSimulationHoldsAreRefusedAndRunawaysDropped) {
  g_step = 1.f / 60.f;
  Application& app = boot(std::string(CRATES_IN_THE_VOLUME) + R"(
    function place(unit)
      local p = Unit.world_position(unit, 0)
      return Vector3.x(p) .. " " .. Vector3.y(p) .. " " .. Vector3.z(p)
    end
    function motion() return tostring(Actor.velocity(a)) .. " " .. tostring(Actor.angular_velocity(a)) end
  )");
  for (int i = 0; i < 90; ++i)
    EXPECT_TRUE(app.update());
  EXPECT_EQ(console("a = Unit.actor(crates[1], 'crate')"), "");
  const std::string resting = console("motion()");
  const struct {
    const char* call;
    const char* error;
  } refused[] = {
      {"Actor.set_velocity(a, Vector3(1e30, 0, 0))",
       "bad argument #2 to 'Actor.set_velocity' (a velocity that leaves the actor at most 240000000 m/s expected)"},
      {"Actor.set_velocity(a, Vector3(0, 2e8, 2e8))",
       "bad argument #2 to 'Actor.set_velocity' (a velocity that leaves the actor at most 240000000 m/s expected)"},
      {"Actor.set_angular_velocity(a, Vector3(0, 0, -1e30))",
       "bad argument #2 to 'Actor.set_angular_velocity' (an angular velocity that leaves the actor turning at most "
       "240000000 rad/s expected)"},
      {"Actor.add_impulse(a, Vector3(1e30, 0, 0))",
       "bad argument #2 to 'Actor.add_impulse' (an impulse that leaves the actor at most 240000000 m/s expected)"},
      {"Actor.add_impulse_at(a, Vector3(0, 0, 1e20), Vector3(-1, 0, 0.5))",
       "bad argument #2 to 'Actor.add_impulse_at' (an impulse that leaves the actor at most 240000000 m/s expected)"},
      {"Actor.add_impulse_at(a, Vector3(0, 0, 1e8), Vector3(1e6, 0, 0.5))",
       "bad argument #2 to 'Actor.add_impulse_at' (an impulse that leaves the actor turning at most 240000000 rad/s "
       "expected)"},
      {"Actor.add_velocity(a, Vector3(-3e8, 0, 0))",
       "bad argument #2 to 'Actor.add_velocity' (a velocity change that leaves the actor at most 240000000 m/s expected)"},
      {"Actor.add_torque_impulse(a, Vector3(1e30, 0, 0))",
       "bad argument #2 to 'Actor.add_torque_impulse' (an angular impulse that leaves the actor turning at most 240000000 "
       "rad/s expected)"},
      {"Actor.add_angular_velocity(a, Vector3(3e8, 0, 0))",
       "bad argument #2 to 'Actor.add_angular_velocity' (an angular velocity change that leaves the actor turning at most "
       "240000000 rad/s expected)"},
      {"Actor.push(a, Vector3(1e30, 0, 0), 1e6)",
       "bad argument #2 to 'Actor.push' (a push that leaves the actor at most 240000000 m/s expected)"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(console(std::string("try(function() ") + c.call + " end)"), std::string(c.error) + "\n") << c.call;
    EXPECT_EQ(console("motion()"), resting) << c.call;
  }
  EXPECT_EQ(console("try(function() Actor.set_velocity(a, Vector3(2e8, 0, 0)) Actor.set_velocity(a, Vector3(0, 0, 0)) "
                    "Actor.add_impulse(a, Vector3(0, 0, 1)) end)"),
            "ok\n");
  log.clear();
  EXPECT_EQ(console("Actor.set_velocity(a, Vector3(-1e7, 0, 0))"), "");
  const auto reports = [&] {
    const std::string text = log.text(), report = "left the range the simulation holds";
    u32 n = 0;
    for (size_t at = text.find(report); at != std::string::npos; at = text.find(report, at + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(app.update());
  EXPECT_EQ(reports(), 1u) << log.text();
  const std::string dropped = console("place(crates[1])");
  f64 x = NAN, y = NAN, z = NAN;
  ASSERT_EQ(sscanf(dropped.c_str(), "%lf %lf %lf", &x, &y, &z), 3) << dropped;
  EXPECT_GE(x, -1e6);
  EXPECT_LT(x, -9e5);
  EXPECT_NEAR(y, 0.0, 0.01);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(app.update());
  EXPECT_EQ(reports(), 0u) << log.text();  // once only
  EXPECT_EQ(console("place(crates[1])"), dropped);
  const std::string neighbour = console("place(crates[2])");
  ASSERT_EQ(sscanf(neighbour.c_str(), "%lf %lf %lf", &x, &y, &z), 3) << neighbour;
  EXPECT_NEAR(x, 1.0, 0.05);
}

// A unit a script puts elsewhere takes its actors along: a crate at rest moved aside and up falls
// from there and comes to rest there, where a ray finds it; a crate moved by a pose turns with it;
// a kinematic buoy moved aside is found where it was put and no more where it stood.
TEST_F(MyGameTest, AUnitAScriptMovesTakesItsActorsAlong) {
  g_step = 1.f / 60.f;
  g_scripts = {{"test/lift", "function lift(unit) Unit.set_local_position(unit, 0, Vector3(2, -3, 3)) end"}};
  Application& app = boot(std::string(CRATES_IN_THE_VOLUME) + R"(
    function crate_touched() end
    function place(unit)
      local p = Unit.world_position(unit, 0)
      return string.format("%.2f %.2f %.2f", Vector3.x(p), Vector3.y(p), Vector3.z(p))
    end
    -- What a ray straight down at x, y finds of the dynamic actors: the unit, or "nothing".
    function look_down(x, y)
      found = nil
      local ray = PhysicsWorld.make_raycast(World.physics_world(world), function(hit, _, _, _, actor)
        found = hit and tostring(Actor.unit(actor)) or "nothing"
      end, "closest", "types", "dynamics")
      Raycast.cast(ray, Vector3(x, y, 10), Vector3(0, 0, -1), 20)
    end
  )");
  const auto frames = [&](int n) {
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(app.update());
  };
  const auto look_down = [&](const char* x, const char* y) {
    EXPECT_EQ(console(std::string("look_down(") + x + ", " + y + ")"), "");
    for (int i = 0; i < 60 && console("found") == "nil\n"; ++i)
      EXPECT_TRUE(app.update());
    return console("found");
  };
  frames(90);
  ASSERT_EQ(console("Actor.is_sleeping(Unit.actor(crates[1], 'crate'))"), "true\n");
  const std::string rest = console("place(crates[2])");
  ASSERT_EQ(rest.substr(0, 10), "1.00 0.00 ") << rest;
  const std::string rest_height = rest.substr(10);

  EXPECT_EQ(console("Unit.set_local_position(crates[1], 0, Vector3(-1, 4, 3))"), "");
  frames(1);
  const std::string moved = console("place(crates[1])");
  EXPECT_EQ(moved.substr(0, 11), "-1.00 4.00 ") << moved;
  EXPECT_GT(std::stod(moved.substr(11)), 2.5) << moved;
  frames(120);
  EXPECT_EQ(console("place(crates[1])"), "-1.00 4.00 " + rest_height);
  EXPECT_EQ(look_down("-1", "4"), "[Unit 'scene/crate']\n");
  EXPECT_EQ(look_down("-1", "0"), "nothing\n");

  // Turned a quarter about z and put elsewhere, it rests turned.
  EXPECT_EQ(console("Unit.set_local_pose(crates[1], 0, Matrix4x4.from_quaternion_position("
                    "Quaternion(Vector3(0, 0, 1), math.pi / 2), Vector3(-3, 2, 3)))"),
            "");
  frames(120);
  EXPECT_EQ(console("place(crates[1])"), "-3.00 2.00 " + rest_height);
  // Its y axis points along -x, to a tenth.
  EXPECT_EQ(console("math.floor(Vector3.x(Matrix4x4.y(Unit.world_pose(crates[1], 0))) * 10 + 0.5)"), "-10\n");
  EXPECT_EQ(look_down("-3", "2"), "[Unit 'scene/crate']\n");
  EXPECT_EQ(look_down("-1", "4"), "nothing\n");

  // A place beyond what the simulation holds is refused, and the crate stays.
  EXPECT_EQ(console("try(function() Unit.set_local_position(crates[1], 0, Vector3(0, 2e6, 0)) end)"),
            "bad argument #3 to 'Unit.set_local_position' (a place that keeps the actor crate within 1000000 m of the "
            "origin along each axis expected)\n");
  frames(2);
  EXPECT_EQ(console("place(crates[1])"), "-3.00 2.00 " + rest_height);

  // Moved in a script job, the other crate's body follows once the run is over.
  EXPECT_EQ(console("Game.job_thread_require('test/lift') Game.add_job('lift', crates[2]) Game.run_jobs()"), "");
  frames(120);
  EXPECT_EQ(console("place(crates[2])"), "2.00 -3.00 " + rest_height);
  EXPECT_EQ(look_down("2", "-3"), "[Unit 'scene/crate']\n");
  EXPECT_EQ(look_down("1", "0"), "nothing\n");

  EXPECT_EQ(console("buoy = World.spawn_unit(world, 'scene/buoy', Vector3(4, 0, 1))"), "");
  frames(2);
  EXPECT_EQ(look_down("4", "0"), "[Unit 'scene/buoy']\n");
  EXPECT_EQ(console("Unit.set_local_position(buoy, 0, Vector3(4, 8, 1))"), "");
  frames(2);
  EXPECT_EQ(look_down("4", "8"), "[Unit 'scene/buoy']\n");
  EXPECT_EQ(look_down("4", "0"), "nothing\n");
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text();
}

// A unit whose actors name a template that the physics properties online do not define (they were
// replaced after the unit was compiled, as a package bringing its own would) is refused where a
// script spawns it: an argument error naming the unit, the actor and the name, and nothing spawned.
// With the unit's properties back, it spawns.
TEST_F(MyGameTest, ASpawnMeetingPhysicsNamesThePropertiesLackIsRefused) {
  boot(std::string(CRATES_IN_THE_VOLUME) + SPAWN);
  other_properties_online("collision_filters = { default = {} }\nmaterials = { wood = {} }\nshapes = { debris = {} }\n"
                          "actors = { dynamic = { dynamic = true } }\n");
  EXPECT_EQ(console("spawn('scene/crate')"),
            "bad argument #2 to 'World.spawn_unit' (unit 'scene/crate': actor crate names the actor template "
            "debris, which the physics properties do not define) 0\n");
  EXPECT_EQ(console("spawn('scene/floor')"),
            "bad argument #2 to 'World.spawn_unit' (unit 'scene/floor': actor floor names the actor template "
            "static, which the physics properties do not define) 0\n");
  // A crate's actor made again, and the crates' unit reloaded, are refused likewise.
  EXPECT_EQ(console("try(function() Unit.destroy_actor(crates[1], 'crate') Unit.create_actor(crates[1], 'crate') end)"),
            "bad argument #2 to 'Unit.create_actor' (actor crate names the actor template debris, "
            "which the physics properties do not define)\n");
  EXPECT_EQ(reload("unit", "scene/crate"),
            "Cannot reload unit scene/crate: actor crate names the actor template debris, "
            "which the physics properties do not define; the running one stays\n");
  EXPECT_EQ(reload("unit", ""),
            "Cannot reload every unit: unit scene/floor: actor floor names the "
            "actor template static, which the physics properties do not define; the running ones "
            "stay\n");
  other_properties_gone();
  EXPECT_EQ(console("spawn('scene/crate')"), "ok 1\n");
  EXPECT_EQ(console("try(function() Unit.create_actor(crates[1], 'crate') end)"), "ok\n");
  EXPECT_EQ(reload("unit", "scene/crate"), "Reloaded unit scene/crate\n");
}

// A joint the physics world cannot make is an argument error naming the joint, the keys and their
// range, and nothing is made: the sign's board joined to itself, its post (static) joined to the
// floor (static), a global axis too short or too long to bring to length 1. The game goes on, and
// a joint that can be made is made.
TEST_F(MyGameTest, JointsThePhysicsWorldCannotMakeAreArgumentErrors) {
  g_step = 1.f / 60.f;
  Application& app = boot(std::string(CRATES_IN_THE_VOLUME) + R"(
    function joints()
      sign = World.spawn_unit(world, "scene/sign", Vector3(4, 4, 0))
      floor = World.units(world)[1]
      board, post = Unit.actor(sign, 'board'), Unit.actor(sign, 'post')
    end
  )");
  EXPECT_TRUE(app.update());
  EXPECT_EQ(console("joints()"), "");
  const std::string ENDS = "\"actor_1, actor_2\" must be two different actors of the unit, or one and the world (no "
                           "name), one of them dynamic";
  const std::string AXIS = "the global axis must be three finite numbers, of a length from 1e-05 to 1e+18";
  const struct {
    const char* call;
    std::string error;
  } refused[] = {
      {"'actor_1', board, 'actor_2', board", "bad argument #6 to 'Unit.create_custom_joint' (joint 'hinge': " + ENDS + ")"},
      {"'actor_1', post, 'actor_2', post", "bad argument #6 to 'Unit.create_custom_joint' (joint 'hinge': " + ENDS + ")"},
      {"'actor_1', post, 'actor_2', Unit.actor(floor, 'floor')",
       "bad argument #6 to 'Unit.create_custom_joint' (joint 'hinge': " + ENDS + ")"},
      {"'actor_1', post", "bad argument #4 to 'Unit.create_custom_joint' (joint 'hinge': " + ENDS + ")"},
      {"'global_axis', Vector3(1e-30, 0, 0)", "bad argument #4 to 'Unit.create_custom_joint' (joint 'hinge': " + AXIS + ")"},
      {"'global_axis', Vector3(0, 1e-6, 0)", "bad argument #4 to 'Unit.create_custom_joint' (joint 'hinge': " + AXIS + ")"},
      {"'global_axis', Vector3(0, 0, 1e30)", "bad argument #4 to 'Unit.create_custom_joint' (joint 'hinge': " + AXIS + ")"},
  };
  for (const auto& c : refused) {
    const std::string call = std::string("Unit.create_custom_joint(sign, 'hinge', ") + c.call + ")";
    EXPECT_EQ(console("try(function() " + call + " end)"), c.error + "\n") << call;
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(app.update()) << call;
  }
  EXPECT_EQ(console("try(function() Unit.create_custom_joint(sign, 'hinge', 'actor_2', post, 'global_axis', "
                    "Vector3(0, 1e-3, 0)) end)"),
            "ok\n");
  for (int i = 0; i < 30; ++i)
    EXPECT_TRUE(app.update());
}

// An actor a joint holds takes the joint with it when destroyed, and says so: the unit's own joint
// is destroyed (Unit.create_joint makes it again once the actor is back, and the board hangs
// again; without its post the board falls), and a joint made by a script between the board and a
// crate breaks, each named in a warning.
TEST_F(MyGameTest, DestroyingAnActorAJointHoldsNamesTheJointThatGoesWithIt) {
  g_step = 1.f / 60.f;
  Application& app = boot(std::string(CRATES_IN_THE_VOLUME) + R"(
    function crate_touched() end
    function hang()
      sign = World.spawn_unit(world, "scene/sign", Vector3(4, 4, 0))
      board_node = Unit.node(sign, 'board')
    end
    function board_height() return string.format("%.1f", Vector3.z(Unit.world_position(sign, board_node))) end
  )");
  const auto frames = [&](int n) {
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(app.update());
  };
  EXPECT_EQ(console("hang()"), "");
  frames(60);
  const std::string hanging = console("board_height()");
  log.clear();
  script("Unit.destroy_actor(sign, 'board')");
  EXPECT_NE(log.text().find("warning [Lua] Unit.destroy_actor: the joint hinge of the unit scene/sign held the actor "
                            "board and is destroyed with it; Unit.create_joint makes it again"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(console("try(function() Unit.create_joint(sign, 'hinge') end)"),
            "Joint hinge names the actor board, which the unit has not created\n");
  EXPECT_EQ(console("try(function() Unit.create_actor(sign, 'board') Unit.create_joint(sign, 'hinge') end)"), "ok\n");
  frames(60);
  EXPECT_EQ(console("board_height()"), hanging);

  // The post goes, and the board it held falls.
  log.clear();
  script("Unit.destroy_actor(sign, 'post')");
  EXPECT_NE(log.text().find("the joint hinge of the unit scene/sign held the actor post"), std::string::npos)
      << log.text();
  frames(60);
  EXPECT_LT(std::stod(console("board_height()")), std::stod(hanging) - 0.5);

  // A joint of the script's, between the board and a crate, breaks with the crate's actor.
  EXPECT_EQ(console("try(function() Unit.create_custom_joint(sign, 'hinge', 'actor_2', Unit.actor(crates[1], "
                    "'crate'), 'global_anchor', Unit.world_position(crates[1], 0)) end)"),
            "ok\n");
  frames(2);
  log.clear();
  script("Unit.destroy_actor(crates[1], 'crate')");
  EXPECT_NE(log.text().find("warning [Physics] The joint hinge breaks: its actor crate is destroyed"), std::string::npos)
      << log.text();
  frames(2);
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text();
}

// Units whose physics the properties online cannot build are refused where a script spawns them,
// naming the unit and what it lacks or breaks: the walker's mover names a collision filter they
// do not define, the volume's shape a material they do not define, and the sign's hinge joins two
// actors whose templates are not dynamic there. With the sample's properties back, each spawns,
// but for a walker whose mover would lie beyond the float range; one moved there keeps its data on
// a reload.
TEST_F(MyGameTest, ASpawnWhosePhysicsThePropertiesCannotBuildIsRefused) {
  boot(std::string(CRATES_IN_THE_VOLUME) + SPAWN);
  other_properties_online("collision_filters = { default = {} }\nmaterials = { stone = {} wood = {} }\n"
                          "shapes = { debris = {} default = {} volume = {} }\n"
                          "actors = { debris = { dynamic = true } swinging = {} static = {} }\n");
  EXPECT_EQ(console("spawn('scene/walker')"),
            "bad argument #2 to 'World.spawn_unit' (unit 'scene/walker': its mover names the collision filter character, "
            "which the physics properties do not define) 0\n");
  EXPECT_EQ(console("spawn('scene/volume')"),
            "bad argument #2 to 'World.spawn_unit' (unit 'scene/volume': shape 1 of actor volume names the "
            "material default, which the physics properties do not define) 0\n");
  EXPECT_EQ(console("spawn('scene/sign')"),
            "bad argument #2 to 'World.spawn_unit' (unit 'scene/sign': joint hinge: \"actor_1, actor_2\" must be "
            "two different actors of the unit, or one and the world (no name), one of them dynamic) 0\n");
  other_properties_gone();
  // A mover's capsule beyond the float range cannot be made: a walker is spawned nearer or not.
  EXPECT_EQ(console("try(function() World.spawn_unit(world, 'scene/walker', Vector3(0, -3e38, 0)) end)"),
            "bad argument #3 to 'World.spawn_unit' (unit 'scene/walker' has a mover: a position with each coordinate from "
            "-1.5e+38 to 1.5e+38 expected)\n");
  EXPECT_EQ(console("spawn('scene/walker')"), "ok 1\n");
  EXPECT_EQ(console("spawn('scene/volume')"), "ok 1\n");
  EXPECT_EQ(console("spawn('scene/sign')"), "ok 1\n");
  // A walker a script moved that far keeps its data on a reload, which would make its mover again
  // where it stands.
  EXPECT_EQ(console("walker = World.spawn_unit(world, 'scene/walker', Vector3(7, 7, 0)) "
                    "Unit.set_local_position(walker, 0, Vector3(0, 3e38, 0)) World.update(world, 0)"),
            "");
  EXPECT_EQ(reload("unit", "scene/walker"),
            "Cannot reload unit scene/walker: a live unit stands where its mover would lie beyond the float range (a "
            "position with each coordinate from -1.5e+38 to 1.5e+38 is wanted); the running one stays\n");
}

// Arms playing one animation share its evaluation only while none of them steers it. "fast"
// plays it at twice the speed and "paused" at speed 0 (without looping); a moment later "machine"
// starts it from its state machine (looping) and "follower" by a crossfade without looping, no
// steering of their own. Shared, the next frame's deltas disagree, which ended the program, and
// the paused arm moved or the program ended. Steered instances stay their users' own: every arm
// goes at its own speed, the paused one stands still.
// A boot script's start: `load_arm_world()` makes a world and loads the sample's arm package,
// which `update` steps and `shutdown` releases.
const std::string ARM_WORLD = R"(
    function load_arm_world()
      world = Application.new_world()
      arm_package = Application.resource_package("packages/arm")
      ResourcePackage.load(arm_package)
      ResourcePackage.flush(arm_package)
    end
    function update(dt) World.update(world, dt) end
    function render() end
    function shutdown()
      Application.release_world(world)
      ResourcePackage.unload(arm_package)
      Application.release_resource_package(arm_package)
    end
)";

TEST_F(MyGameTest, AnAnimationAUnitSteersIsNeverSharedWithUnitsStartingItAfter) {
  g_step = 1.f / 30.f;
  Application& app = boot(ARM_WORLD + R"(
    function init()
      load_arm_world()
      local function crossfaded(loop, speed)
        local unit = World.spawn_unit(world, "characters/arm")
        Unit.disable_animation_state_machine(unit)
        local id = Unit.crossfade_animation(unit, "characters/arm", 0, 0, loop)
        if speed then Unit.crossfade_animation_set_speed(unit, id, speed) end
        return unit
      end
      fast = crossfaded(true, 2)
      paused = crossfaded(false, 0)
      machine = World.spawn_unit(world, "characters/arm")
      follower = crossfaded(false, nil)
    end
    -- The elbow's local rotation, nine numbers.
    function elbow(unit)
      local m = Unit.local_pose(unit, Unit.node(unit, "elbow"))
      local t = {}
      for r = 1, 3 do for c = 1, 3 do t[#t + 1] = Matrix4x4.element(m, r, c) end end
      return t
    end
    function apart(a, b)
      local d = 0
      for i = 1, 9 do d = math.max(d, math.abs(a[i] - b[i])) end
      return d
    end
    function remember()
      seen = {}
      for _, name in ipairs({"fast", "paused", "machine", "follower"}) do seen[name] = elbow(_G[name]) end
    end
    -- How far each arm's elbow turned since remember, and how far the fast one is from the one
    -- that started with it at its own speed.
    function moved()
      return string.format("%s %s %s %s %s", apart(elbow(fast), seen.fast) > 1e-3, apart(elbow(paused), seen.paused) > 0,
                           apart(elbow(machine), seen.machine) > 1e-3, apart(elbow(follower), seen.follower) > 1e-3,
                           apart(elbow(fast), elbow(machine)) > 1e-3)
    end
  )");
  log.clear();
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(app.update());
  EXPECT_EQ(console("remember()"), "");
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(app.update());
  EXPECT_EQ(console("moved()"), "true false true true true\n");
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("warning [AnimationPlayer]"), std::string::npos) << log.text();
}

// A crossfade of an animation made for other bones (a game with two characters crossfading the
// wrong one) is refused with a Lua error naming the animation and both counts: it ended the
// program. The unit's own animation still plays.
TEST_F(MyGameTest, ACrossfadeOfAnAnimationMadeForOtherBonesIsRefused) {
  Application& app = boot(ARM_WORLD + R"(
    function init()
      load_arm_world()
      arm = World.spawn_unit(world, "characters/arm")
      Unit.disable_animation_state_machine(arm)
    end
    function crossfade(name)
      local ok, e = pcall(function() Unit.crossfade_animation(arm, name, 0, 0.2) end)
      return ok and "ok" or (e:gsub("^[^:]*:%d+: ", ""))
    end
  )");
  // The smallest animation there is: a header of no tracks and the end item.
  static const unsigned char NO_TRACKS[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3, 0};
  void* bytes = default_allocator()->allocate(sizeof NO_TRACKS, 4);
  memcpy(bytes, NO_TRACKS, sizeof NO_TRACKS);
  ResourceManager& resources = *app.resource_manager();
  resources.set("animation", "test/no_tracks", *default_allocator(), bytes);
  EXPECT_EQ(console("crossfade('test/no_tracks')"),
            "bad argument #2 to 'Unit.crossfade_animation' (animation 'test/no_tracks' has 0 tracks, the unit's "
            "animation blender 5 bones)\n");
  EXPECT_EQ(console("crossfade('characters/arm')"), "ok\n");
  log.clear();
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(app.update());
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text();
  resources.unload("animation", "test/no_tracks", *default_allocator());
}

// A state machine whose state plays an animation made for other bones than its unit's is refused
// at compile, naming the unit, the machine, the animation and both bones sources: the blender
// poses its bones by the animation's tracks in order, so other bones would pose the wrong nodes
// and another count was only told in the log as the state was entered. Bones of another source
// that are the unit's, in its order, play.
TEST_F(MyGameTest, AStateMachinesAnimationMadeForOtherBonesIsRefusedAtCompile) {
  const struct {
    const char* bones;
    const char* refusal;  // empty: compiles, and the wave plays without an error
  } cases[] = {
      {"\"arm_root\", \"shoulder\", \"elbow\"",
       "characters/arm.unit: the state machine characters/arm plays the animation characters/arm_short, made for the "
       "bones characters/arm_short (3 bones), where the unit's \"animation_blender_bones\" are characters/arm (5 "
       "bones): its animations are made for the unit's bones"},
      {"\"arm_root\", \"elbow\", \"shoulder\", \"wrist\", \"elbow_pad\"",
       "characters/arm.unit: the state machine characters/arm plays the animation characters/arm_short, made for the "
       "bones characters/arm_short (5 bones), where the unit's \"animation_blender_bones\" are characters/arm (5 "
       "bones)"},
      {"\"arm_root\", \"shoulder\", \"elbow\", \"wrist\", \"elbow_pad\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bones);
    test::TempDirectory dir;
    const std::string source = dir / "source", data = dir / "data";
    std::filesystem::copy(SAMPLE_SOURCE_DIR, source, std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(source + "/characters/arm.dae", source + "/characters/arm_short.dae");
    std::ofstream(source + "/characters/arm_short.bones", std::ios::binary) << "bones = [" << c.bones << "]\n";
    std::ofstream(source + "/characters/arm_short.animation", std::ios::binary)
        << "tolerance = { \"\" = [0.001, 0.001] }\nbones = \"characters/arm_short\"\n";
    std::string machine = test::file_bytes(source + "/characters/arm.state_machine");
    const std::string wave = "name = \"wave\"\n        animation = \"characters/arm\"";
    const size_t at = machine.find(wave);
    ASSERT_NE(at, std::string::npos);
    machine.replace(at, wave.size(), "name = \"wave\"\n        animation = \"characters/arm_short\"");
    std::ofstream(source + "/characters/arm.state_machine", std::ios::binary | std::ios::trunc) << machine;
    std::string output;
    const int status = test::compile_sample({"-source-dir", source, "-data-dir", data}, dir / "compile.log", &output);
    if (*c.refusal) {
      EXPECT_NE(status, 0) << output;
      EXPECT_NE(output.find("error Crash " + std::string(c.refusal)), std::string::npos) << output;
      continue;
    }
    ASSERT_EQ(status, 0) << output;
    Application& app = boot(ARM_WORLD + R"(
      function arm_step() end
      function arm_waved() end
      function init()
        load_arm_world()
        arm = World.spawn_unit(world, "characters/arm")
      end
    )",
                            "", data);
    EXPECT_TRUE(app.update());
    log.clear();
    script("Unit.animation_event(arm, 'wave')");
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(app.update());
    EXPECT_EQ(log.count("error "), 0u) << log.text();
  }
}

// An effect whose billboard channels do not give what its shader reads is refused with a Lua error
// naming the cloud, the shader and the input, by Application.load_raw_particles and, for an effect
// online by other means, by World.create_particles: the sample's sparks without their size
// element (TEXCOORD0, which "billboard:VERTEX_COLOR" reads) ended the program at their first
// draw. The sparks as they are load and draw.
TEST_F(MyGameTest, EffectsWhoseChannelsMissWhatTheirShaderReadsAreRefused) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
    end
    function update(dt) World.update(world, dt) end
    function effect(channels, writers, material)
      return "clouds = [{ capacity = 16 vector3_channels = [\"position\", \"velocity\"] " ..
             "float_channels = [\"age\", \"life\", \"size\"] " ..
             "initializers = [{type = \"random_float\" channel = \"life\" range = [1, 2]} " ..
             "{type = \"random_float\" channel = \"size\" range = [0.03, 0.06]}] " ..
             "simulators = [{type = \"age_age\"}] emitter = {rate = 30 scale = [[0, 1]]} " ..
             "visualizers = [{type = \"billboard\" material = \"" .. (material or "spark") .. "\" channels = [" ..
             channels .. "] " ..
             "vertex_writers = [" .. writers .. "]}]}]"
    end
    POSITION = "{component = \"position\" type = \"float3\" name = \"position\"} "
    COLOR = "{component = \"color\" type = \"ubyte4\" name = \"color\"} "
    SIZE = "{component = \"texcoord\" type = \"float2\" name = \"size\"} "
    WRITE_POSITION = "{type = \"copy_vector3\" source = \"position\" dest = \"position\"} "
    WRITE_SIZE = "{type = \"size\" scale = [[0, 1]] over_system_lifetime = false} "
    function load(name, channels, writers, material)
      local ok, e = pcall(function()
        local package = Application.load_raw_particles(name, effect(channels, writers, material), {})
        return package
      end)
      if ok then
        package = e
        particles = World.create_particles(world, name, Vector3(0, 0, 1))
        return "loaded"
      end
      return (e:gsub("^[^:]*:%d+: ", ""))
    end
    function create(name)
      local ok, e = pcall(function()
        local id = World.create_particles(world, name, Vector3(0, 0, 1))
        return id
      end)
      return ok and "created" or (e:gsub("^[^:]*:%d+: ", ""))
    end
  )");
  const struct {
    const char* script;
    const char* answer;
  } cases[] = {
      {"load('fx/no_size', POSITION .. COLOR, WRITE_POSITION)",
       "bad argument #2 to 'Application.load_raw_particles' (cloud 0: its billboard's shader \"billboard:VERTEX_COLOR\" reads "
       "TEXCOORD0, which none of its channels gives)\n"},
      {"load('fx/no_position', SIZE, WRITE_SIZE)",
       "bad argument #2 to 'Application.load_raw_particles' (cloud 0: its billboard's shader \"billboard\" reads POSITION0, which "
       "none of its channels gives)\n"},
      // An effect named as a material resource online takes its materials from it: the crate's
      // draws with the meshes' shader.
      {"load('scene/crate', POSITION .. SIZE .. COLOR, WRITE_POSITION .. WRITE_SIZE, 'crate')",
       "bad argument #2 to 'Application.load_raw_particles' (cloud 0: its billboard's material crate draws with the shader "
       "\"mesh\", which reads NORMAL0, and none of its channels gives it)\n"},
      {"load('fx/sparks', POSITION .. SIZE .. COLOR, WRITE_POSITION .. WRITE_SIZE)", "loaded\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(console(c.script), c.answer) << c.script;
  // An effect online by other means (as a package brings it) is refused where a world makes it.
  ResourceManager& resources = *app.resource_manager();
  const std::string no_size = console("effect(POSITION .. COLOR, WRITE_POSITION)");
  u32 size = 0;
  void* compiled = particles_resource::compile_effect(no_size.data(), u32(no_size.size() - 1), allocator, size,
                                                      "fx/packaged.particles");
  ASSERT_NE(compiled, nullptr);
  resources.set("particles", "fx/packaged", *default_allocator(), particles_resource::make_resource(compiled, size));
  allocator.deallocate(compiled);
  EXPECT_EQ(console("create('fx/packaged')"),
            "bad argument #2 to 'World.create_particles' (particles 'fx/packaged': cloud 0: its billboard's shader "
            "\"billboard:VERTEX_COLOR\" reads TEXCOORD0, which none of its channels gives)\n");
  EXPECT_EQ(console("create('fx/sparks')"), "created\n");
  log.clear();
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(app.update());
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text();
  // Raw effects stay until they are unloaded.
  EXPECT_EQ(console("World.destroy_particles(world, particles) World.destroy_particles(world, particles + 1) "
                    "ResourcePackage.unload(package) "
                    "Application.release_resource_package(package)"),
            "");
  EXPECT_TRUE(app.update());
  for (const char* name : {"fx/sparks", "fx/no_size", "fx/no_position", "fx/packaged"})
    if (resources.is_online("particles", name))
      resources.unload("particles", name, *default_allocator());
  // An unloaded effect goes once the render side is past it.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(app.update());
}

// Two packages bringing physics properties of their own, loaded after the boot package's, go in
// either order: the newest online is in force, and when it goes the one before it is again (with
// none in force, a crate would not spawn). Packages left loaded go at shutdown in any order.
TEST_F(MyGameTest, PackagesWithPhysicsPropertiesOfTheirOwnGoInEitherOrder) {
  test::TempDirectory dir;
  const std::string source = dir / "source", data = dir / "data";
  std::filesystem::copy(SAMPLE_SOURCE_DIR, source, std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(source + "/extra");
  for (const char* name : {"a", "b"}) {
    std::filesystem::copy_file(source + "/core/physics.physics_properties",
                               source + "/extra/" + name + ".physics_properties");
    std::ofstream(source + "/packages/extra_" + name + ".package", std::ios::binary)
        << "physics_properties = [\"extra/" << name << "\"]\n";
  }
  // The boot package lists them, as it lists the arm's.
  std::string boot_package = test::file_bytes(source + "/packages/boot.package");
  const size_t arm = boot_package.find("\"packages/arm\"");
  ASSERT_NE(arm, std::string::npos);
  boot_package.insert(arm, "\"packages/extra_a\", \"packages/extra_b\", ");
  std::ofstream(source + "/packages/boot.package", std::ios::binary | std::ios::trunc) << boot_package;
  std::string output;
  ASSERT_EQ(test::compile_sample({"-source-dir", source, "-data-dir", data}, dir / "compile.log", &output), 0) << output;
  boot(R"(
    function init() world = Application.new_world() end
    function crate_touched() end
    function update(dt) World.update(world, dt) end
    function render() end
    function shutdown() Application.release_world(world) end
    function load(name)
      local p = Application.resource_package(name)
      ResourcePackage.load(p)
      ResourcePackage.flush(p)
      return p
    end
    function unload(p)
      ResourcePackage.unload(p)
      Application.release_resource_package(p)
    end
    function spawn()
      World.spawn_unit(world, "scene/crate")
      return #World.units(world)
    end
  )",
       "", data);
  EXPECT_EQ(console("a = load('packages/extra_a') b = load('packages/extra_b') return spawn()"), "1\n");
  EXPECT_EQ(console("unload(a) return spawn()"), "2\n");
  EXPECT_EQ(console("unload(b) return spawn()"), "3\n");
  EXPECT_EQ(console("a = load('packages/extra_a') b = load('packages/extra_b') unload(b) return spawn()"), "4\n");
  EXPECT_EQ(console("b = load('packages/extra_b') return spawn()"), "5\n");
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(application->update());
  destroy();
}

// The sample's orbit module edited, compiled by the program and reloaded over the console, again
// and again: each edit runs once in the game's environment and once in every job environment,
// and the jobs that follow run its functions.
TEST_F(MyGameTest, EachEditOfAModuleRunsInTheGameAndEveryJobEnvironment) {
  test::TempDirectory dir;
  const std::string source = dir / "source", data = dir / "data", orbit = source + "/scripts/orbit.lua";
  std::filesystem::copy(SAMPLE_SOURCE_DIR, source, std::filesystem::copy_options::recursive);
  std::string output;
  ASSERT_EQ(test::compile_sample({"-source-dir", source, "-data-dir", data}, dir / "compile.log", &output), 0) << output;
  // The buoys (kinematic bodies, which follow where they are put) bob in jobs by the module's
  // function and keep the height it gave.
  Application& app = boot(R"(
    require "scripts/orbit"
    function init()
      Game.job_thread_require("scripts/orbit")
      world = Application.new_world()
      buoys = {}
      for i = 1, 40 do
        buoys[i] = World.spawn_unit(world, "scene/buoy")
        Unit.set_data(buoys[i], "rest", 0)
        Unit.set_data(buoys[i], "phase", 0)
      end
    end
    function update(dt)
      for _, buoy in ipairs(buoys) do Game.add_job("bob", buoy) end
      Game.run_jobs()
      World.update(world, dt)
    end
    function render() end
    function shutdown() Application.release_world(world) end
    function heights()
      local z = {}
      for i, buoy in ipairs(buoys) do z[i] = Vector3.z(Unit.local_position(buoy, 0)) end
      return table.concat(z, " ")
    end
  )", "", data);
  const size_t environments = app.job_manager()->pool().worker_count() + 1;
  u32 port = test::listening_port(getpid());
  ASSERT_NE(port, 0u);
  test::ConsoleClient client(port);

  const std::string original = dir.read("source/scripts/orbit.lua");
  const std::string bob = "return 0.25 + 0.25 * math.sin(2 * time + phase)";
  ASSERT_NE(original.find(bob), std::string::npos);
  for (int edit = 1; edit <= 100; ++edit) {
    SCOPED_TRACE(edit);
    const std::string n = std::to_string(edit);
    std::string text = original;
    text.replace(text.find(bob), bob.size(), "return " + n);
    std::ofstream(orbit, std::ios::binary) << "print('orbit edit " << n << "')\n" << text;
    ASSERT_EQ(test::compile_sample({"-source-dir", source, "-data-dir", data}, dir / "compile.log", &output), 0)
        << output;
    log.clear();
    // The answer to the script after the command says that the command was handled. The
    // console is pumped as a frame would.
    client.write("{\"type\": \"command\", \"command\": \"reload\", \"arg\": [\"lua\", \"scripts/orbit\"]}\n"
                 "{\"type\": \"script\", \"script\": \"'reloaded ' .. " + n + "\"}\n");
    std::string line;
    while (client.read_line(line, test::PATIENCE_SECONDS, [] { console_server()->update(); }) &&
           line.find("reloaded " + n + "\"") == std::string::npos) {
    }
    ASSERT_NE(line.find("reloaded " + n + "\""), std::string::npos) << line;
    EXPECT_EQ(log.count("orbit edit " + n + "\n"), environments) << log.text();
    EXPECT_TRUE(app.update());
    EXPECT_EQ(lua_errors(), 0u) << log.text();
    std::string heights = n;
    for (int i = 1; i < 40; ++i)
      heights += " " + n;
    EXPECT_EQ(console("heights()"), heights + "\n");
  }
}

// A world filled to the cap of unit references: a spawn past it is a Lua error that changes
// nothing (no unit, no reference, no memory of the world), however often it is tried, and the
// frames go on.
TEST_F(MyGameTest, SpawnsRefusedAtTheUnitCapCostNothing) {
  Application& app = boot(R"(
    function init()
      world = Application.new_world()
      n = 0
      while true do
        local ok, e = pcall(World.spawn_unit, world, "scene/crate", Vector3(n % 128, math.floor(n / 128), 0))
        if not ok then refused = e break end
        n = n + 1
      end
    end
    function update(dt)
      for i = 1, tries or 0 do
        local ok, e = pcall(World.spawn_unit, world, "scene/crate")
        if ok then n = n + 1 else refused = e end
      end
      World.update(world, dt)
    end
    function render() end
    function shutdown() Application.release_world(world) end
  )");
  EXPECT_EQ(console("n"), std::to_string(UnitReference::MAX_UNITS) + "\n");
  EXPECT_NE(console("refused").find("spawn_unit: all 16384 unit references are taken"), std::string::npos);
  ASSERT_TRUE(app.update());
  ASSERT_EQ(app.worlds().size(), 1u);
  World& world = *app.worlds()[0];
  const u32 memory = world.total_allocated();
  script("tries = 2000 refused = nil");
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(console("n .. ' ' .. #World.units(world)"),
            std::to_string(UnitReference::MAX_UNITS) + " " + std::to_string(UnitReference::MAX_UNITS) + "\n");
  EXPECT_NE(console("refused").find("spawn_unit: all 16384 unit references are taken"), std::string::npos);
  EXPECT_EQ(UnitReference::count(), i32(UnitReference::MAX_UNITS));
  EXPECT_EQ(world.total_allocated(), memory);
  EXPECT_EQ(lua_errors(), 0u) << log.text();
  destroy();
  EXPECT_EQ(UnitReference::count(), 0);
}

// More lights in view than deferred shading draws: the first 511 are drawn and the game goes on;
// the excess is told once while it lasts, and again when it comes back after going.
TEST_F(MyGameTest, MoreLightsInViewThanDeferredShadingDrawsAreToldOnceAndTheGameGoesOn) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
      fills = {}
    end
    function fill(count)
      while #fills < count do fills[#fills + 1] = World.spawn_unit(world, "scene/fill", Vector3(0, 0, 1)) end
      while #fills > count do World.destroy_unit(world, table.remove(fills)) end
    end
    function update(dt) frames = (frames or 0) + 1 World.update(world, dt) end
  )");
  const std::string told = "warning [DeferredShading] 515 lights are visible; deferred shading draws the first 511 of them";
  const struct {
    u32 fills;
    u32 told;  // times the excess is told over the frames
  } cases[] = {{515, 1}, {500, 0}, {515, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fills);
    EXPECT_EQ(console("fill(" + std::to_string(c.fills) + ")"), "");
    log.clear();
    for (int frame = 0; frame < 4; ++frame)
      ASSERT_TRUE(app.update());
    const std::string text = log.text();
    EXPECT_EQ(u32(log.count(told)), c.told) << text.substr(0, 2000);
    EXPECT_EQ(text.find("error "), std::string::npos) << text.substr(0, 2000);
  }
  EXPECT_EQ(console("frames >= 12"), "true\n");
}

// A gui draws at most Gui::MAX_QUADS characters and rectangles: a text or rectangle past that is
// a Lua error naming the limit, nothing of it reaches the renderer, and the gui goes on drawing
// what it has.
TEST_F(MyGameTest, TextsAndRectanglesPastWhatAGuiDrawsAreRefused) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
      gui = World.create_screen_gui(world, "material", "fonts/sample")
    end
    function update(dt) World.update(world, dt) end
    function text(n) return string.rep("A", n), "fonts/sample", 12, "sample", Vector2(0, 0) end
  )");
  const std::string limit = std::to_string(Gui::MAX_QUADS);
  const struct {
    std::string script;
    std::string answer;
  } cases[] = {
      {"try(function() Gui.text(gui, text(10000000)) end)", "bad argument #2 to 'Gui.text' (text of 10000000 characters; a gui draws at most " +
                                            limit + ")"},
      {"try(function() Gui.text(gui, text(" + limit + ")) end)", "ok"},
      {"try(function() Gui.rect(gui, Vector2(0, 0)) end)",
       "bad argument #1 to 'Gui.rect' (a gui draws at most " + limit + " characters and rectangles, and this one holds " +
           limit + ")"},
      {"try(function() Gui.bitmap(gui, 'sample', Vector2(0, 0)) end)",
       "bad argument #1 to 'Gui.bitmap' (a gui draws at most " + limit + " characters and rectangles, and this one holds " +
           limit + ")"},
      // The text's own characters make room for its replacement.
      {"try(function() Gui.update_text(gui, 0, text(" + limit + " - 1)) end)", "ok"},
      {"try(function() Gui.text(gui, text(2)) end)",
       "bad argument #2 to 'Gui.text' (text of 2 characters; a gui draws at most " + limit +
           " characters and rectangles, and this one holds " + std::to_string(Gui::MAX_QUADS - 1) + " besides)"},
      {"try(function() Gui.rect(gui, Vector2(0, 0)) end)", "ok"},
      {"try(function() Gui.destroy_text(gui, 0) end)", "ok"},
      // A destroyed id stays destroyed: its updates are refused, and its room goes to a new text.
      {"try(function() Gui.update_text(gui, 0, text(" + limit + " - 1)) end)",
       "bad argument #2 to 'Gui.update_text' (id 0 was destroyed)"},
      {"try(function() Gui.update_rect(gui, 0, Vector2(0, 0)) end)", "bad argument #2 to 'Gui.update_rect' (id 0 was destroyed)"},
      {"try(function() Gui.update_bitmap(gui, 0, 'sample', Vector2(0, 0)) end)",
       "bad argument #2 to 'Gui.update_bitmap' (id 0 was destroyed)"},
      {"try(function() Gui.text(gui, text(" + limit + " - 1)) end)", "ok"},
      {"try(function() Gui.destroy_rect(gui, 1) Gui.update_rect(gui, 1, Vector2(0, 0)) end)",
       "bad argument #2 to 'Gui.update_rect' (id 1 was destroyed)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console(c.script), c.answer + "\n") << c.script;
    ASSERT_TRUE(app.update());
  }
  log.clear();
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(console("World.destroy_gui(world, gui)"), "");
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text().substr(0, 2000);
}

// A gui draws its bitmaps and texts with a material of its own, whose shader must read only what a
// gui's vertices give (position, colour, texture coordinate): one made for meshes is refused,
// naming the material, the shader and the input, and nothing is drawn with it.
TEST_F(MyGameTest, GuiMaterialsWhoseShaderReadsWhatGuiVerticesLackAreRefused) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
      gui = World.create_screen_gui(world, "material", "fonts/sample", "material", "scene/crate")
    end
    function update(dt) World.update(world, dt) end
  )");
  // The template's name as reports give a name whose text the compiled library does not carry.
  const std::string refused = "the material 'crate' draws with the shader \"mesh\", which reads "
                              "NORMAL0; a gui's vertices do not give it)";
  const struct {
    const char* script;
    std::string answer;
  } cases[] = {
      {"try(function() Gui.bitmap(gui, 'crate', Vector2(0, 0)) end)", "bad argument #2 to 'Gui.bitmap' (" + refused},
      {"try(function() Gui.text(gui, 'A', 'fonts/sample', 12, 'crate', Vector2(0, 0)) end)",
       "bad argument #5 to 'Gui.text' (" + refused},
      {"try(function() Gui.text(gui, 'A', 'fonts/sample', 12, 'sample', Vector2(0, 0)) end)", "ok"},
      {"try(function() Gui.update_bitmap(gui, 0, 'crate', Vector2(0, 0)) end)",
       "bad argument #3 to 'Gui.update_bitmap' (" + refused},
      {"try(function() Gui.update_bitmap(gui, 0, 'sample', Vector2(0, 0)) end)", "ok"},
  };
  log.clear();
  for (const auto& c : cases) {
    EXPECT_EQ(console(c.script), c.answer + "\n") << c.script;
    ASSERT_TRUE(app.update());
  }
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text().substr(0, 2000);
}

// A console tool sets the crates' material to the skinned mesh shader, which reads joints and
// weights a crate's mesh does not have: the crates are not drawn while it lasts, which is said
// once, and the game goes on; set back, they draw again. A shader no library has is refused.
TEST_F(MyGameTest, AShaderSetOnLiveMaterialsThatReadsWhatTheirMeshesLackIsNotDrawn) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
      crate = World.spawn_unit(world, "scene/crate", Vector3(0, 0, 1))
    end
    function update(dt) frames = (frames or 0) + 1 World.update(world, dt) end
  )");
  const auto set_shader = [&](const char* shader) {
    dispatch(std::string(R"({"type": "command", "command": "editor", "data": {"editor_type": "material", )"
                         R"("resource": "scene/crate", "material": "crate", "command": "set_shader", "shader": ")") +
             shader + "\"}}");
  };
  for (int frame = 0; frame < 2; ++frame)
    ASSERT_TRUE(app.update());
  log.clear();
  set_shader("mesh:SKINNED");
  for (int frame = 0; frame < 5; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(log.count("error [D3DResourceManager] CreateInputLayout failed."), 1u) << log.text().substr(0, 2000);
  set_shader("mesh");
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(log.count("CreateInputLayout failed."), 1u) << log.text().substr(0, 2000);
  EXPECT_EQ(console("frames >= 10"), "true\n");
  // A shader no loaded library has (a typo, or no name) is answered and changes nothing: a crate
  // spawned after it draws with its own.
  for (const char* shader : {"mesh_skinned", ""}) {
    log.clear();
    set_shader(shader);
    EXPECT_EQ(log.count(std::string("\"set_shader\": no loaded shader library has the shader \"") + shader +
                        "\"; nothing changed"),
              1u)
        << log.text().substr(0, 2000);
  }
  // The same from a script, which gets the error.
  EXPECT_EQ(console("try(function() MaterialEditor.change_shader('mesh', 'mesh_skinned') end)"),
            "bad argument #2 to 'MaterialEditor.change_shader' (no loaded shader library has the shader 'mesh_skinned')\n");
  script("World.spawn_unit(world, 'scene/crate', Vector3(2, 0, 1))");
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(log.count("error "), 0u) << log.text().substr(0, 2000);
}

// Compute shaders (the renderer's "fill" and "tiled_lights") given to the crates' material, from a
// console tool or a script, would have the crates drawn with views a material never gives; the
// shaders of the lights' volumes and of fullscreen passes draw in no layer, only where the
// renderer draws them itself. Each is refused naming the shader and the material, nothing changes
// and the crates go on drawing.
TEST_F(MyGameTest, AShaderOfAnotherKindIsRefusedForLiveMaterials) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
      crate = World.spawn_unit(world, "scene/crate", Vector3(0, 0, 1))
    end
    function update(dt) frames = (frames or 0) + 1 World.update(world, dt) end
  )");
  for (int frame = 0; frame < 2; ++frame)
    ASSERT_TRUE(app.update());
  const std::string compute = "a compute shader";
  const std::string no_layer = "a shader none of whose passes names a layer, which only the renderer's own passes "
                               "draw (a light volume, a fullscreen pass)";
  const struct {
    const char* shader;
    const std::string& kind;
  } shaders[] = {{"fill", compute}, {"tiled_lights", compute}, {"light_omni", no_layer}, {"light_spot", no_layer},
                 {"copy", no_layer}};
  for (const auto& [shader, kind] : shaders) {
    SCOPED_TRACE(shader);
    log.clear();
    dispatch(std::string(R"({"type": "command", "command": "editor", "data": {"editor_type": "material", )"
                         R"("resource": "scene/crate", "material": "crate", "command": "set_shader", "shader": ")") +
             shader + "\"}}");
    EXPECT_EQ(log.count(std::string("error [MaterialEditor] \"set_shader\": the shader \"") + shader + "\" is " + kind +
                        ", which cannot draw the material \"crate\" of \"scene/crate\"; nothing changed"),
              1u)
        << log.text().substr(0, 2000);
    EXPECT_EQ(console(std::string("try(function() MaterialEditor.change_shader('mesh', '") + shader + "') end)"),
              std::string("bad argument #2 to 'MaterialEditor.change_shader' (the shader '") + shader + "' is " + kind +
                  "; the materials drawing with 'mesh' cannot draw with it)\n");
    log.clear();
    for (int frame = 0; frame < 3; ++frame)
      ASSERT_TRUE(app.update());
    EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text().substr(0, 2000);
  }
  // A shader of the meshes' kind is taken.
  EXPECT_EQ(console("try(function() MaterialEditor.change_shader('mesh', 'mesh_forward') end)"), "ok\n");
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(console("frames >= 10"), "true\n");
}

// A broadphase whose maximum radius is positive as a double and none as a float, and units placed
// past the float range through a link (the sum of the parent's place and the child's overflows),
// given to the sphere pruner: argument errors, and the game goes on.
TEST_F(MyGameTest, RadiiAndPlacesPastTheFloatRangeAreArgumentErrorsOfTheAiFunctions) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
      near = World.spawn_unit(world, "scene/camera", Vector3(0, 0, 1))
      parent = World.spawn_unit(world, "scene/camera", Vector3(3e38, 0, 1))
      child = World.spawn_unit(world, "scene/camera", Vector3(0, 0, 1))
      World.link_unit(world, child, parent, 0)
    end
    function update(dt) World.update(world, dt) end
  )");
  ASSERT_TRUE(app.update());
  EXPECT_EQ(console("try(function() Broadphase(1e-50, 0) end)"),
            "bad argument #1 to 'Broadphase' (positive finite maximum radius expected)\n");
  EXPECT_EQ(console("try(function() Unit.set_local_position(child, 0, Vector3(3e38, 0, 0)) end)"), "ok\n");
  for (int frame = 0; frame < 2; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(console("try(function() AI.find_intersecting_units({near, child}, 1) end)"),
            "bad argument #1 to 'AI.find_intersecting_units' (element 2: the unit's position is not finite)\n");
  EXPECT_EQ(console("#AI.find_intersecting_units({near, parent}, 1)"), "0\n");
  log.clear();
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text().substr(0, 2000);
}

// A world of 150 lamps, made and released again and again: what the lamps took goes back over the
// frames after the release (their render twins go on the render thread), and what the test's
// allocator holds then is what it held before them, round after round; nothing is kept per lamp.
TEST_F(MyGameTest, WorldsOfManyLampsGiveBackWhatTheyTookOnceReleased) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init() view_world() end
    function update(dt) World.update(world, dt) end
    function lamps()
      local w = Application.new_world()
      for i = 1, 150 do World.spawn_unit(w, "scene/lamp", Vector3(i, 0, 3)) end
      return w
    end
  )");
  for (int frame = 0; frame < 2; ++frame)
    ASSERT_TRUE(app.update());
  const u32 first = allocator.allocations();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    script("lamp_world = lamps()");
    for (int frame = 0; frame < 3; ++frame)
      ASSERT_TRUE(app.update());
    EXPECT_GT(allocator.allocations(), first + 1500);  // the lamps hold blocks of their own
    script("Application.release_world(lamp_world) lamp_world = nil collectgarbage()");
    for (int frame = 0; frame < 3; ++frame)
      ASSERT_TRUE(app.update());
    // Within what a frame's own scratch varies by.
    EXPECT_LE(allocator.allocations(), first + 16);
  }
}

// A script that makes a line object every frame and never destroys one (here 60,000 a frame) comes
// to hold as many engine objects as scripts can be handed: the next one is a Lua error and the
// game goes on; destroyed ones make room again. It ended the program.
TEST_F(MyGameTest, AScriptHoldingAsManyEngineObjectsAsThereCanBeGetsALuaError) {
  Application& app = boot(VIEWED_WORLD + R"(
    function init() view_world() lines = {} end
    function update(dt)
      World.update(world, dt)
      if refused then return end
      local ok, e = pcall(function()
        for i = 1, 60000 do lines[#lines + 1] = World.create_line_object(world) end
      end)
      if not ok then refused = e:gsub("^[^:]*:%d+: ", "") end
    end
    function destroy_some()
      for i = 1, 100 do World.destroy_line_object(world, table.remove(lines)) end
      return World.create_line_object(world) ~= nil
    end
  )");
  for (int i = 0; i < 12 && console("refused == nil") == "true\n"; ++i)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(console("refused"),
            "scripts hold 524288 engine objects, as many as there can be: destroy those no longer used\n");
  EXPECT_EQ(console("destroy_some()"), "true\n");
  log.clear();
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(log.count("error "), 0u) << log.text().substr(0, 2000);
}

// The file of a compiled resource ("scene/crate.material") in a data directory, by its file index.
std::string compiled_file(const std::string& data, const std::string& resource) {
  const std::string index = test::file_bytes(data + "/debug_file_index.sjson");
  const size_t entry = index.find(" = \"" + resource + "\"");
  if (entry == std::string::npos)
    return "";
  const size_t line = index.rfind('\n', entry) + 1;
  return data + "/" + index.substr(line, entry - line);
}

// A compiled material's bytes with its first material's shader `from` replaced by `to`, as data
// that no compile of the tree checked would give it; the bytes unchanged when `from` is not there.
std::string with_shader(std::string bytes, const char* from, const char* to) {
  const u32 old_id = IdString32(from).id(), new_id = IdString32(to).id();
  const size_t at = bytes.find(std::string(reinterpret_cast<const char*>(&old_id), 4));
  if (at != std::string::npos)
    bytes.replace(at, 4, std::string(reinterpret_cast<const char*>(&new_id), 4));
  return bytes;
}

// Compiled data whose crate material draws with the skinned mesh shader, which reads the joints
// and weights a crate's mesh does not have (a compile of the tree refuses the pair; these bytes
// come from elsewhere): a spawn of the crate is refused naming the mesh, the material, the shader
// and the input, and so is a reload to such data while crates live; nothing is drawn with the pair
// and the game goes on.
TEST_F(MyGameTest, MaterialsWhoseShaderReadsWhatTheirMeshesLackAreRefusedAtSpawnAndReload) {
  test::TempDirectory dir;
  const std::string source = dir / "source", data = dir / "data";
  std::filesystem::copy(SAMPLE_SOURCE_DIR, source, std::filesystem::copy_options::recursive);
  std::string output;
  ASSERT_EQ(test::compile_sample({"-source-dir", source, "-data-dir", data}, dir / "compile.log", &output), 0) << output;
  const std::string material = compiled_file(data, "scene/crate.material");
  const std::string plain = test::file_bytes(material);
  const std::string skinned = with_shader(plain, "mesh", "mesh:SKINNED");
  ASSERT_NE(skinned, plain);
  // Sealed into the index as a compile of such a material would leave it.
  const auto write = [&](const std::string& bytes) {
    std::ofstream(material, std::ios::binary) << bytes;
    test::reseal_index(data);
  };
  const std::string game = VIEWED_WORLD + R"(
    function init() view_world() end
    function update(dt) World.update(world, dt) end
    function spawn() return try(function() World.spawn_unit(world, "scene/crate", Vector3(0, 0, 1)) end) end
  )";
  // Names from compiled data are reported with their ids.
  const std::string refused = ": it draws its mesh crate with the material crate, whose "
                              "shader \"mesh:SKINNED\" reads BLENDINDICES0, which the mesh does not "
                              "give";
  write(skinned);
  boot(game, "", data);
  EXPECT_EQ(console("spawn()"), "bad argument #2 to 'World.spawn_unit' (unit 'scene/crate'" + refused + ")\n");
  destroy();
  allocator.make_delete(command_line);
  command_line = nullptr;

  write(plain);
  Application& app = boot(game, "", data);
  EXPECT_EQ(console("spawn()"), "ok\n");
  write(skinned);
  EXPECT_EQ(reload("material", "scene/crate"), "Cannot reload material scene/crate: unit scene/crate" +
                                               refused + "; the running one stays\n");
  log.clear();
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text().substr(0, 2000);
}

// A reload of the font's material to compiled data whose shader is the meshes' (it reads normals a
// gui's vertices do not have) is refused while a gui draws with it, naming the material, the
// shader and the input; the gui goes on drawing with the running one.
TEST_F(MyGameTest, AMaterialReloadToAShaderGuiVerticesCannotFeedIsRefused) {
  test::TempDirectory dir;
  const std::string source = dir / "source", data = dir / "data";
  std::filesystem::copy(SAMPLE_SOURCE_DIR, source, std::filesystem::copy_options::recursive);
  std::string output;
  ASSERT_EQ(test::compile_sample({"-source-dir", source, "-data-dir", data}, dir / "compile.log", &output), 0) << output;
  const std::string material = compiled_file(data, "fonts/sample.material");
  const std::string plain = test::file_bytes(material);
  const std::string meshes = with_shader(plain, "gui:DIFFUSE_MAP", "mesh");
  ASSERT_NE(meshes, plain);
  Application& app = boot(VIEWED_WORLD + R"(
    function init()
      view_world()
      gui = World.create_screen_gui(world, "material", "fonts/sample")
      Gui.text(gui, "Tundra", "fonts/sample", 24, "sample", Vector2(16, 16))
    end
    function update(dt) World.update(world, dt) end
  )", "", data);
  std::ofstream(material, std::ios::binary) << meshes;
  test::reseal_index(data);
  EXPECT_EQ(reload("material", "fonts/sample"),
            "Cannot reload material fonts/sample: a gui draws with the material sample, whose shader "
            "\"mesh\" reads NORMAL0, which a gui's vertices do not give; the running one stays\n");
  log.clear();
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text().substr(0, 2000);
  // Without the gui the same data reloads.
  EXPECT_EQ(console("World.destroy_gui(world, gui)"), "");
  ASSERT_TRUE(app.update());
  EXPECT_EQ(reload("material", "fonts/sample"), "Reloaded material fonts/sample\n");
}

// The crates' material draws with the mesh shader, which reads the crate mesh's one set of uvs
// (TEXCOORD0). A unit reload to data whose crate mesh has no uvs (compiled from a tree where the
// crate's material drew with the forward mesh shader, which reads no uvs) is refused while a
// crate lives, naming the mesh, the material, the shader and the input; and a material drawing
// with a shader that reads a second set (TEXCOORD1) is refused at the crate's spawn: an input is
// given only by a vertex element of its semantic and its index.
TEST_F(MyGameTest, UnitsWhoseMeshesLackWhatTheirLiveMaterialsShadersReadAreRefused) {
  test::TempDirectory dir;
  const std::string source = dir / "source", data = dir / "data", other = dir / "other";
  std::filesystem::copy(SAMPLE_SOURCE_DIR, source, std::filesystem::copy_options::recursive);
  const auto edit = [](const std::string& path, const std::string& from, const std::string& to) {
    std::string text = test::file_bytes(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << path << ": " << from;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  // The mesh shader with a second set of uvs, compiled as "mesh:SECOND_UV".
  const std::string shaders = source + "/core/shaders/default.shader_source";
  edit(shaders, "\tfloat2 uv : TEXCOORD0; // exports = { channel = \"uv\" }\n",
       "\tfloat2 uv : TEXCOORD0; // exports = { channel = \"uv\" }\n#if defined(SECOND_UV)\n\tfloat2 uv2 : TEXCOORD1;\n"
       "#endif\n");
  edit(shaders, "\to.uv = i.uv;\n", "\to.uv = i.uv;\n#if defined(SECOND_UV)\n\to.uv += i.uv2;\n#endif\n");
  edit(source + "/core/shaders/default.shaders", "{ shader = \"mesh\" defines = \"SKINNED\" }",
       "{ shader = \"mesh\" defines = \"SKINNED\" }\n\t{ shader = \"mesh\" defines = \"SECOND_UV\" }");
  std::string output;
  ASSERT_EQ(test::compile_sample({"-source-dir", source, "-data-dir", data}, dir / "compile.log", &output), 0) << output;
  edit(source + "/scene/crate.material", "shader = \"mesh\"", "shader = \"mesh_forward\"");
  edit(source + "/scene/crate.dae", "<input semantic=\"TEXCOORD\" source=\"#crate_mesh-map1\" offset=\"2\" set=\"1\"/>", "");
  ASSERT_EQ(test::compile_sample({"-source-dir", source, "-data-dir", other}, dir / "other.log", &output), 0) << output;

  const std::string unit = compiled_file(data, "scene/crate.unit");
  const std::string material = compiled_file(data, "scene/crate.material");
  const std::string with_uvs = test::file_bytes(unit), plain = test::file_bytes(material);
  const std::string two_sets = with_shader(plain, "mesh", "mesh:SECOND_UV");
  ASSERT_NE(two_sets, plain);
  const std::string game = VIEWED_WORLD + R"(
    function init() view_world() end
    function update(dt) World.update(world, dt) end
    function spawn() return try(function() World.spawn_unit(world, "scene/crate", Vector3(0, 0, 1)) end) end
  )";
  // Sealed into the index as a compile of such data would leave it.
  const auto write = [&](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    test::reseal_index(data);
  };
  write(material, two_sets);
  boot(game, "", data);
  const std::string refused = console("spawn()");
  EXPECT_EQ(refused.rfind("bad argument #2 to 'World.spawn_unit' (unit 'scene/crate': it draws its mesh crate with "
                          "the material crate, whose shader \"mesh:SECOND_UV", 0),
            0u)
      << refused;
  EXPECT_NE(refused.find("\" reads TEXCOORD1, which the mesh does not give)\n"), std::string::npos) << refused;
  destroy();
  allocator.make_delete(command_line);
  command_line = nullptr;

  write(material, plain);
  Application& app = boot(game, "", data);
  EXPECT_EQ(console("spawn()"), "ok\n");
  write(unit, test::file_bytes(compiled_file(other, "scene/crate.unit")));
  EXPECT_EQ(reload("unit", "scene/crate"),
            "Cannot reload unit scene/crate: it draws its mesh crate with the material crate, whose shader \"mesh\" "
            "reads TEXCOORD0, which the mesh does not give; the running one stays\n");
  log.clear();
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text().substr(0, 2000);
  write(unit, with_uvs);
  EXPECT_EQ(reload("unit", "scene/crate"), "Reloaded unit scene/crate\n");
}

// The sign's physics with its board disabled while the hinge (an enabled joint) or a disabled
// collision pair names it: the board is not made at a spawn, so nothing can join or pair it. The
// compile refuses each naming the actor and the joint or pair; data that still says so (compiled
// bytes changed after the compile) is refused at a spawn and at a reload naming the same, and the
// game goes on. A sound whose "data" chunk is empty compiles and plays as silence, looped or not.
TEST_F(MyGameTest, PhysicsNamingADisabledActorIsRefusedAndAnEmptySoundPlaysAsSilence) {
  test::TempDirectory dir;
  const std::string source = dir / "source", data = dir / "data";
  std::filesystem::copy(SAMPLE_SOURCE_DIR, source, std::filesystem::copy_options::recursive);
  const std::string physics = source + "/scene/sign.physics";
  std::string text = test::file_bytes(physics);
  const auto edit = [&](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  edit("name = \"hinge\"", "name = \"sign_hinge\"");
  edit("template = \"swinging\"", "template = \"swinging\" on_trigger_stay = \"board_marker\"");
  const std::string good = text + "\ndisable_collision_pairs = [[\"board\" \"post\"]]\n";
  // The board's event is one of the sign's.
  std::ofstream(source + "/scene/sign.unit", std::ios::app) << "script_events = { board_marker = \"on_board\" }\n";
  // A WAV of 16-bit mono samples at 44.1 kHz with none in its "data" chunk.
  std::string wav = "RIFF";
  const auto u32_bytes = [](u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const auto u16_bytes = [](u16 v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  wav += u32_bytes(36) + "WAVEfmt " + u32_bytes(16) + u16_bytes(1) + u16_bytes(1) + u32_bytes(44100) +
         u32_bytes(88200) + u16_bytes(2) + u16_bytes(16) + "data" + u32_bytes(0);
  std::ofstream(source + "/sounds/tone.wav", std::ios::binary) << wav;

  struct Refused {
    const char* what;
    std::string physics;
    const char* said;
  } refused[] = {
      {"the joint", good, "Joint sign_hinge of "},
      {"the pair", good, "The disabled collision pair (\"board\", \"post\") of "},
  };
  // The board disabled; for the pair, the hinge too.
  edit("template = \"swinging\"", "template = \"swinging\" enabled = false");
  refused[0].physics = text + "\ndisable_collision_pairs = [[\"board\" \"post\"]]\n";
  edit("type = \"revolute\"", "type = \"revolute\" enabled = false");
  refused[1].physics = text + "\ndisable_collision_pairs = [[\"board\" \"post\"]]\n";
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    std::ofstream(physics, std::ios::binary) << r.physics;
    std::string output;
    EXPECT_EQ(test::compile_sample({"-source-dir", source, "-data-dir", data}, dir / "compile.log", &output), 255)
        << output;
    EXPECT_NE(output.find(r.said), std::string::npos) << output;
    EXPECT_NE(output.find("sign.physics names the actor \"board\", which is not enabled"), std::string::npos) << output;
  }
  std::ofstream(physics, std::ios::binary) << good;
  std::string output;
  ASSERT_EQ(test::compile_sample({"-source-dir", source, "-data-dir", data}, dir / "compile.log", &output), 0) << output;

  // The compiled sign with the board's "enabled" byte (after its last callback name) cleared, and
  // for the pair the hinge's (after its name) too. The actors and joints come before the script
  // events, which name the board's event again.
  const std::string unit = compiled_file(data, "scene/sign.unit");
  const std::string compiled = test::file_bytes(unit);
  const auto cleared_after = [](std::string bytes, const char* name) {
    const u32 id = IdString32(name).id();
    const size_t at = bytes.find(std::string(reinterpret_cast<const char*>(&id), 4));
    EXPECT_NE(at, std::string::npos) << name;
    if (at != std::string::npos && at + 4 < bytes.size()) {
      EXPECT_EQ(bytes[at + 4], 1) << name;
      bytes[at + 4] = 0;
    }
    return bytes;
  };
  const std::string joint_case = cleared_after(compiled, "board_marker");
  const std::string pair_case = cleared_after(joint_case, "sign_hinge");
  const auto write = [&](const std::string& bytes) {
    std::ofstream(unit, std::ios::binary) << bytes;
    test::reseal_index(data);
  };
  // Names in replies are given by their texts where the program knows them.
  (void)IdString32("board");
  const std::string game = VIEWED_WORLD + R"(
    function init() view_world() end
    function update(dt) frames = (frames or 0) + 1 World.update(world, dt) end
    function spawn() return try(function() sign = World.spawn_unit(world, "scene/sign", Vector3(0, 3, 0)) end) end
  )";
  const struct {
    const std::string* bytes;
    const char* said;
  } cases[] = {
      {&joint_case, "its joint sign_hinge"},
      {&pair_case, "its disabled collision pair names the actor board"},
  };
  // Booted on such data, a spawn is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    write(*c.bytes);
    Application& app = boot(game, "", data);
    const std::string spawned = console("spawn()");
    EXPECT_EQ(spawned.rfind("bad argument #2 to 'World.spawn_unit' (unit 'scene/sign': ", 0), 0u) << spawned;
    EXPECT_NE(spawned.find(c.said), std::string::npos) << spawned;
    EXPECT_NE(spawned.find("which is not enabled)"), std::string::npos) << spawned;
    for (int frame = 0; frame < 2; ++frame)
      ASSERT_TRUE(app.update());
    destroy();
    allocator.make_delete(command_line);
    command_line = nullptr;
  }
  write(compiled);
  Application& app = boot(game, "", data);
  // The empty sound, looped and not, positioned and not.
  EXPECT_EQ(console("try(function() World.play_sound(world, 'sounds/tone', true) World.play_sound(world, 'sounds/tone', "
                    "false) World.play_sound(world, 'sounds/tone', true, 40, Vector3(1, 0, 0)) end)"),
            "ok\n");
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(console("spawn()"), "ok\n");
  for (int frame = 0; frame < 2; ++frame)
    ASSERT_TRUE(app.update());
  // A reload to such data while a sign lives is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    write(*c.bytes);
    const std::string answer = reload("unit", "scene/sign");
    EXPECT_EQ(answer.rfind("Cannot reload unit scene/sign: ", 0), 0u) << answer;
    EXPECT_NE(answer.find(c.said), std::string::npos) << answer;
    EXPECT_NE(answer.find("not enabled; the running one stays"), std::string::npos) << answer;
    log.clear();
    for (int frame = 0; frame < 3; ++frame)
      ASSERT_TRUE(app.update());
    EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text().substr(0, 2000);
  }
  write(compiled);
  EXPECT_EQ(reload("unit", "scene/sign"), "Reloaded unit scene/sign\n");
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(app.update());
  EXPECT_EQ(console("#World.units(world)"), "2\n");
  EXPECT_EQ(console("frames >= 10"), "true\n");
}

// Neither the FFI nor native libraries nor bytecode from loadstring are reachable from any
// environment of the game: the boot script's, console text, the script jobs' and the debugger's
// evaluation; io and os stay.
TEST_F(MyGameTest, NoEnvironmentReachesTheFfiNativeLibrariesOrBytecode) {
  Application& app = boot(R"(
    function native_access()
      local found = {}
      if pcall(require, "ffi") then found[#found + 1] = "require" end
      if package.preload.ffi or package.loaded.ffi then found[#found + 1] = "ffi" end
      if package.loadlib then found[#found + 1] = "loadlib" end
      if #package.loaders > 0 then found[#found + 1] = "loaders" end
      if load or loadfile then found[#found + 1] = "load" end
      if loadstring(string.dump(function() return 1 end)) then found[#found + 1] = "bytecode" end
      if not (io.popen and os.execute) then found[#found + 1] = "no io or os" end
      return #found == 0 and "none" or table.concat(found, " ")
    end
    function probe_job(unit) print("job environment: " .. native_access()) end
    function init()
      game_environment = native_access()
      Game.job_thread_require("test/boot")
      world = Application.new_world()
      unit = World.spawn_unit(world, "scene/crate")
    end
    function update(dt)
      if probe then Game.add_job("probe_job", unit) Game.run_jobs() probe = false end
    end
    function render() end
    function shutdown() Application.release_world(world) end
  )");
  EXPECT_EQ(console("game_environment"), "none\n");
  EXPECT_EQ(console("native_access()"), "none\n");
  script("probe = true");
  log.clear();
  ASSERT_TRUE(app.update());
  EXPECT_EQ(log.count("info [Lua] job environment: none\n"), 1u) << log.text();
  EXPECT_EQ(log.count("job environment: "), 1u) << log.text();

  const u32 port = test::listening_port(getpid());
  ASSERT_NE(port, 0u);
  test::ConsoleClient client(port);
  client.write("{\"type\": \"lua_debugger\", \"command\": \"evaluate\", \"string\": \"native_access()\"}\n");
  std::string line;
  while (client.read_line(line, test::PATIENCE_SECONDS, [] { console_server()->update(); }) &&
         line.find("\"evaluate\"") == std::string::npos) {
  }
  EXPECT_NE(line.find("\"result\" : \"none\""), std::string::npos) << line;
  EXPECT_EQ(lua_errors(), 0u) << log.text();
}

// A script job nesting calls through C without end fails with "C stack overflow" on its pool
// thread, as the game's own scripts do, and the game goes on.
TEST_F(MyGameTest, AScriptJobNestingWithoutEndFailsAndTheGameGoesOn) {
  Application& app = boot(R"(
    function nest_job(unit) local function f() return coroutine.wrap(f)() end f() end
    function init()
      Game.job_thread_require("test/boot")
      world = Application.new_world()
      unit = World.spawn_unit(world, "scene/crate")
    end
    function update(dt)
      if nest then Game.add_job("nest_job", unit) Game.run_jobs() nest = false end
      frames = (frames or 0) + 1
    end
    function render() end
    function shutdown() Application.release_world(world) end
  )");
  script("nest = true");
  log.clear();
  ASSERT_TRUE(app.update());
  EXPECT_EQ(log.count("C stack overflow"), 1u) << log.text();
  EXPECT_EQ(log.count("(job function nest_job"), 1u) << log.text();
  ASSERT_TRUE(app.update());
  EXPECT_EQ(console("frames"), "2\n");
}

// A tool connected at start-up gets its messages handled before any script runs: a breakpoint
// it sets halts "init".
TEST_F(MyGameTest, AToolConnectedAtStartUpIsHeardBeforeTheBootScriptRuns) {
  g_scripts = {{"test/boot", "function init()\n  started = true\nend\n"
                             "function update() end function render() end function shutdown() end\n"}};
  // The client connects while the Application starts; the game waits for it, holding what it
  // sends until the game's own pumps.
  const GameFactory factory = [](Application& app, Allocator& a) -> Game* {
    while (console_server()->connection_count() == 0)
      console_server()->update_only("none");
    return scripted_game(app, a);
  };
  std::string halted;
  std::thread tool([&] {
    u32 port = 0;
    while (!(port = test::listening_port(getpid())))
      sleep_milliseconds(10);
    test::ConsoleClient client(port);
    client.write("{\"type\": \"lua_debugger\", \"command\": \"set_breakpoints\", "
                 "\"breakpoints\": {\"test/boot.lua\": [2]}}\n");
    std::string line;
    while (client.read_line(line)) {
      if (line.find("\"halted\"") != std::string::npos) {
        halted = line;
        client.write("{\"type\": \"lua_debugger\", \"command\": \"continue\"}\n");
        break;
      }
    }
    // Stays connected until the game has gone on.
    while (client.read_line(line) && line.find("\"running\"") == std::string::npos) {
    }
  });
  Application& app = make("boot_script = \"test/boot\"\n", false, factory);
  app.init();
  tool.join();
  EXPECT_NE(halted.find("\"line\" : 2"), std::string::npos) << halted;
  EXPECT_EQ(console("started"), "true\n");
}

// The program on the sample, told to wait for a tool: what the tool sends as it connects is its
// own, whatever the program is doing then. Its breakpoints stop the boot script, and its script
// runs once the game takes scripts.
TEST_F(MyGameTest, WhatAToolSendsAsItConnectsToAWaitingProgramIsNeitherLostNorRunEarly) {
  sample.write_settings("waiting", std::string(BASE_SETTINGS) + "boot_script = \"scripts/boot\"\n");
  test::EngineProcess p(BRAMBLE_PATH, {"-data-dir", sample.data, "-ini", "waiting", "-wait", "600"},
                        sample.dir / "waiting.log");
  auto client = test::connect_console(p);
  ASSERT_TRUE(client) << p.output();
  client->write("{\"type\": \"lua_debugger\", \"command\": \"set_breakpoints\", "
                "\"breakpoints\": {\"scripts/boot.lua\": [149]}}\n");
  client->write("{\"type\": \"script\", \"script\": \"return world ~= nil\"}\n");
  std::string line, halted;
  while (halted.empty() && client->read_line(line))
    if (line.find("\"halted\"") != std::string::npos)
      halted = line;
  EXPECT_NE(halted.find("\"line\" : 149"), std::string::npos) << halted << p.output();
  client->write("{\"type\": \"lua_debugger\", \"command\": \"continue\"}\n");
  // Held while the boot script ran: the world its init makes is there.
  EXPECT_EQ(test::read_command_replies(*client, 1), "true\n") << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.output();
}

// The program on the sample: a boot script that fails ends it with a non-zero status after the
// report reached the console.
TEST_F(MyGameTest, AFailingBootScriptEndsTheProgramWithTheReportOnTheConsole) {
  setenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS", "1", 1);
  const struct {
    const char* script;
    const char* report;
  } cases[] = {
      {"scripts/absent", "Lua init error: script not loaded: scripts/absent"},
      // A module of the sample, which defines no "init".
      {"scripts/orbit", "Lua init error: attempt to call a nil value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    sample.write_settings("failing_boot", std::string(BASE_SETTINGS) + "boot_script = \"" + c.script + "\"\n");
    test::EngineProcess p(BRAMBLE_PATH, {"-data-dir", sample.data, "-ini", "failing_boot", "-wait", "60"},
                          sample.dir / "failing_boot.log");
    auto client = test::connect_console(p);
    ASSERT_TRUE(client) << p.output();
    std::string line, report;
    while (report.empty() && client->read_line(line))
      if (line.find("Lua init error") != std::string::npos)
        report = line;
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    const int status = p.wait();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
  }
}

// In the throwing mode (an editor's, or a test's), a boot script that fails stops the start with
// the report, and the game's scripts, script jobs and memory all go with the failed start.
TEST_F(MyGameTest, AFailingBootScriptStopsTheStartAndLeavesNothingBehind) {
  const struct {
    const char* settings;
    const char* report;
  } cases[] = {
      {"boot_script = \"scripts/absent\"\n", "Lua init error: script not loaded: scripts/absent"},
      {"boot_script = \"scripts/orbit\"\n", "Lua init error: attempt to call a nil value"},
      // Settings that stop the start before the game: each start gives back what it took.
      {"render_config = \"core/absent\"\n", "\"render_config\" names the config core/absent, which the compiled data does not hold"},
      {"render_config = 5\n", "render_config is the number 5, where a string is wanted"},
      {"screen_resolution = [640 \"wide\"]\n", "screen_resolution[2] is the string \"wide\", where an integer"},
      {"render_settings = { post_copy = \"yes\" }\n", ""},
      {"render_settings = 5\n", ""},
      {"render_settings = { shadow_map_size = [\"a\"] }\n", ""},
      // Read by the device at every frame: the first frames ended the program.
      {"win_caps = { use_deferred_contexts = 5 }\n",
       "\"win_caps\" member \"use_deferred_contexts\" must be true or false"},
      // An array mixing kinds cannot be kept, under a key no one reads too: named by its place.
      {"unread = [-320 240.5]\n", "AFailingBootScriptStopsTheStartAndLeavesNothingBehind.ini: unread[2] is the number "
                                   "240.5, where a value of the kind of the array's first element is wanted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Application& app = make(c.settings, false, create_game);
    try {
      app.init();
      ADD_FAILURE() << "the start went on";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.report), std::string::npos) << e.what();
    }
    destroy();
    allocator.make_delete(command_line);
    command_line = nullptr;
  }
  // A start that works after them.
  boot("function init() end function update() end function render() end function shutdown() end");
  EXPECT_TRUE(application->update());
}

// The sample's game on the compiled sample, its boot script as the program runs it, at a fixed 60
// frames a second so that its frames are the same on every run (the particles' random draws too:
// they start from the process's first draw, and each test runs in a process of its own). After a
// second and a half the frame shows the floor lit by the lamp's spot from above and by the fill
// light, the crates tumbling where they landed amid the dust they raised, the arm behind them, the
// walker, the wall and the buoys, the sparks, the camera circling them, and the lines of text with
// both crates through the trigger volume.
TEST_F(MyGameTest, TheSampleGamesFrameMatchesItsGolden) {
  constexpr u32 WIDTH = 640, HEIGHT = 360, FRAMES = 90;
  g_step = 1.f / 60.f;
  Application& app = make("boot_script = \"scripts/boot\"\nscreen_resolution = [" + std::to_string(WIDTH) + " " +
                              std::to_string(HEIGHT) + "]\n",
                          false, scripted_game);
  app.init();
  for (u32 frame = 1; frame < FRAMES; ++frame)
    ASSERT_TRUE(app.update());
  const gpu::Image shown = frame_shown(app, allocator);
  ASSERT_EQ(shown.width, WIDTH);
  ASSERT_EQ(shown.height, HEIGHT);
  // The arm is small at that distance, some 30 pixels with its shadow: the frame may differ from the
  // golden in no more than a third of that.
  EXPECT_TRUE(test::matches_golden(TEST_DATA_DIR "/game/sample_frame.png", WIDTH, HEIGHT, shown.pixels.data(), 2,
                                   10.0 / (WIDTH * HEIGHT)));
  EXPECT_EQ(lua_errors(), 0u) << log.text();

  // Probes where only the fill light reaches, worked out from the world as the frame left it: the
  // light hangs 3 m above the camera (scene/fill.unit: 0.6 white, Lambert's cosine, a linear fall to
  // nothing at 30 m). The floor far outside the spot's cone, whose checker's red and white squares
  // both have all of red, and the side of the walker turned away from the spot and toward the
  // camera, green by its tint (0.2, 0.65, 0.25), are lit, not black.
  ASSERT_EQ(app.worlds().size(), 1u);
  const Unit* camera = nullptr;
  const Unit* walker = nullptr;
  for (const Unit* u : app.worlds()[0]->units()) {
    camera = u->_resource->name == IdString64("scene/camera") ? u : camera;
    walker = u->_resource->name == IdString64("scene/walker") ? u : walker;
  }
  ASSERT_TRUE(camera && walker);
  const Matrix4x4& view = camera->_scene_graph.world[0];
  const f32 fov = camera->_cameras[0]->values.vertical_fov;
  const f32 eye[3] = {view.v[12], view.v[13], view.v[14]}, fill[3] = {eye[0], eye[1], eye[2] + 3.f};
  const auto probe = [&](const char* what, const f32 at[3], const f32 normal[3], u32 channel, f32 albedo) {
    SCOPED_TRACE(std::string(what) + " at " + std::to_string(at[0]) + ", " + std::to_string(at[1]) + ", " +
                 std::to_string(at[2]));
    f32 to_light[3], to_eye[3], d = 0, depth = 0, right = 0, up = 0, facing = 0;
    for (int k = 0; k < 3; ++k) {
      to_light[k] = fill[k] - at[k];
      to_eye[k] = eye[k] - at[k];
      d += to_light[k] * to_light[k];
    }
    d = std::sqrt(d);
    for (int k = 0; k < 3; ++k) {
      facing += normal[k] * to_light[k] / d;
      right -= to_eye[k] * view.v[k];
      depth -= to_eye[k] * view.v[4 + k];
      up -= to_eye[k] * view.v[8 + k];
    }
    const f32 g = 1.f / std::tan(fov / 2);
    const i32 x = i32(std::floor((right / depth * g * HEIGHT / WIDTH + 1) / 2 * WIDTH));
    const i32 y = i32(std::floor((1 - up / depth * g) / 2 * HEIGHT));
    ASSERT_TRUE(x >= 0 && x < i32(WIDTH) && y >= 0 && y < i32(HEIGHT)) << x << "," << y;
    const f32 light = 0.6f * std::max(facing, 0.f) * std::max(1.f - d / 30.f, 0.f);
    ASSERT_GT(light, 0.1f);
    EXPECT_NEAR(shown.texel8(u32(x), u32(y))[channel], std::lround(albedo * light * 255.f), 3) << x << "," << y;
  };
  const f32 up[3] = {0, 0, 1};
  const f32 floors[][3] = {{-3.f, 4.f, 0}, {3.f, 4.5f, 0}, {-4.5f, 5.f, 0}, {-3.f, -4.5f, 0}};
  for (const auto& floor : floors)
    probe("floor", floor, up, 0, 1.f);
  const Matrix4x4& post = walker->_scene_graph.world[0];
  const f32 side[3] = {post.v[12] + 0.2f, post.v[13], post.v[14] + 0.75f}, outward[3] = {1, 0, 0};
  probe("walker", side, outward, 1, 0.65f);
}

}  // namespace
}  // namespace tundra
