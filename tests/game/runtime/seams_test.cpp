// What holds the engine's parts together in the shipped program: each test compiles the sample's
// source with the seams units (tests/data/seams) and a boot script of its own, runs the program
// on it and asks the running game over the console.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_console.h"
#include "tests/support/patience.h"
#include "tests/support/sample_data.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class SeamsTest : public test::TracedTest {
protected:
  // The program on the sample's source, the seams units and the boot script, with a tool on its
  // console.
  void start(const std::string& boot_script) {
    const auto recursive = std::filesystem::copy_options::recursive;
    std::filesystem::copy(SAMPLE_SOURCE_DIR, tree / "source", recursive);
    std::filesystem::copy(TEST_DATA_DIR "/seams", tree / "source/seams", recursive);
    std::filesystem::copy_file(SAMPLE_SOURCE_DIR "/characters/arm.dae", tree / "source/seams/stepper.dae");
    tree.write("source/seams/boot.lua", boot_script);
    std::string output;
    ASSERT_EQ(test::compile_sample({"-source-dir", tree / "source", "-data-dir", tree / "data"}, tree / "compile.log",
                                   &output),
              0)
        << output;
    tree.write("data/seams.ini", "boot_package = \"seams/boot\"\nrender_config = \"core/renderer\"\n"
                                 "boot_script = \"seams/boot\"\nconsole_port = 0\n");
    process = std::make_unique<test::EngineProcess>(
        BRAMBLE_PATH, std::vector<std::string>{"-data-dir", tree / "data", "-ini", "seams"}, tree / "game.log");
    client = test::connect_console(*process);
    ASSERT_TRUE(client) << process->output();
  }

  // The tree without its source and data, for the next start.
  void clear_tree() {
    std::filesystem::remove_all(tree / "source");
    std::filesystem::remove_all(tree / "data");
  }

  // What a console script logs: its one result.
  std::string script(const std::string& text) { return test::console_script(*client, text); }

  // Asks the script until it answers "true" (a minute at most).
  bool wait_until(const std::string& condition) {
    const u64 start = performance_counter();
    while (counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS) {
      if (script(condition) == "true")
        return true;
      sleep_milliseconds(50);
    }
    return false;
  }

  test::TempDirectory tree;
  std::unique_ptr<test::EngineProcess> process;
  std::unique_ptr<test::ConsoleClient> client;
};

// The game's world with the pad (a static slab under a sensor) and the ball dropped onto it.
constexpr const char* DROP = R"(
Seams = {}
function init()
  world = Application.new_world()
  pad = World.spawn_unit(world, "seams/pad")
  ball = World.spawn_unit(world, "seams/ball", Vector3(0, 0, 3))
end
function update(dt) World.update(world, dt) end
function render() end
function shutdown() Application.release_world(world) end
)";

// The units' script events reach the handlers their sources name, an object's function and a
// global function, with the unit and the event's table; tostring and Unit.debug_name name units
// and actors.
TEST_F(SeamsTest, ADroppedUnitRunsItsContactAndTriggerHandlers) {
  start(std::string(DROP) + R"(
contacts, triggers = 0, 0
function Seams.on_trigger(unit, e)
  triggers = triggers + 1
  trigger_seen = tostring(unit) .. " " .. tostring(e.actor) .. " " .. tostring(e.other) .. " " .. e.event
end
function on_ball_touch(unit, e)
  contacts = contacts + 1
  contact_seen = tostring(unit) .. " " .. e.event
end
)");
  // Named as the data's names file names the ids of the compiled resources.
  EXPECT_EQ(script("tostring(ball)"), "[Unit 'seams/ball']");
  EXPECT_EQ(script("Unit.debug_name(ball)"), "seams/ball");
  EXPECT_EQ(script("tostring(Unit.actor(ball, 'body'))"), "[Actor 'body']");
  ASSERT_TRUE(wait_until("contacts > 0 and triggers > 0")) << script("contacts .. ' ' .. triggers") << process->output();
  const std::string trigger = script("trigger_seen");
  EXPECT_EQ(trigger.rfind("[Unit 'seams/pad", 0), 0u) << trigger;
  for (const char* part : {"[Actor 'sensor", "[Actor 'body", " enter"})
    EXPECT_NE(trigger.find(part), std::string::npos) << part << " in " << trigger;
  const std::string contact = script("contact_seen");
  EXPECT_EQ(contact.rfind("[Unit 'seams/ball", 0), 0u) << contact;
  EXPECT_NE(contact.find(" start_touch"), std::string::npos) << contact;
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

// Tables kept in a unit's script data go back to the registry with the unit: what the scripts
// hold after a full collection does not grow with the units made and destroyed (a thousand tables
// and functions kept would be a few hundred KB). Scripts cannot read the registry itself.
TEST_F(SeamsTest, ScriptDataTablesOfDestroyedUnitsLeaveTheRegistry) {
  start(std::string(DROP) + R"(
function registry_size()
  collectgarbage()
  collectgarbage()
  return math.floor(collectgarbage("count"))
end
function churn(rounds)
  for i = 1, rounds do
    local u = World.spawn_unit(world, "seams/ball")
    Unit.set_data(u, "cb", {i})
    Unit.set_data(u, "nested", "f", function() return i end)
    World.destroy_unit(world, u)
  end
  return registry_size()
end
)");
  const int before = std::stoi(script("churn(10)"));
  const int after = std::stoi(script("churn(1000)"));
  EXPECT_LE(after, before + 64) << before;
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

// A handler object that is no table: each event for it is an error of the callback, logged, and
// the world, the other handlers and the program go on and end cleanly.
TEST_F(SeamsTest, AHandlerObjectThatIsNoTableIsACallbackError) {
  start(std::string(DROP) + R"(
Seams = 5
contacts = 0
function on_ball_touch(unit, e) contacts = contacts + 1 end
)");
  ASSERT_TRUE(wait_until("contacts > 0")) << process->output();
  const std::string logged = "error Lua Lua event callback error: attempt to index a number value";
  ASSERT_TRUE(process->wait_for_output(logged)) << process->output();
  EXPECT_EQ(script("World.update(world, 0.01) return 'updated'"), "updated");
  EXPECT_EQ(script("Application.quit()"), "");
  EXPECT_EQ(process->wait(), 0) << process->output();
  std::string output = process->output();
  EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
  // Every error logged is that one.
  for (size_t at = output.find("error "); at != std::string::npos; at = output.find("error ", at + 1))
    EXPECT_EQ(output.compare(at, logged.size(), logged), 0) << output.substr(at, 200);
}

// The sample's arm package, loaded, with the arm spawned in the game's world. The arm's source
// names the game's handlers of its state machine's markers: here they do nothing.
constexpr const char* ARM = R"(
function arm_step() end
function arm_waved() end
function init()
  world = Application.new_world()
  arm_package = Application.resource_package("packages/arm")
  ResourcePackage.load(arm_package)
  ResourcePackage.flush(arm_package)
  arm = World.spawn_unit(world, "characters/arm")
end
function update(dt) World.update(world, dt) end
function render() end
function shutdown()
  Application.release_world(world)
  if arm_package then Application.release_resource_package(arm_package) end
end
-- The error of the call, or "ok".
function try(f, ...)
  local ok, message = pcall(f, ...)
  return ok and "ok" or message
end
)";

// The global SPARKS: the source text of the sample's sparks effect.
std::string sparks_source() {
  std::ifstream in(SAMPLE_SOURCE_DIR "/effects/sparks.particles");
  std::stringstream text;
  text << in.rdbuf();
  return "SPARKS = [==[" + text.str() + "]==]\n";
}

// The events of a unit's state machine reach the handler its source names, with a table that holds
// the marker's name and nothing else.
TEST_F(SeamsTest, AStateMachineEventRunsItsHandler) {
  start(std::string(ARM) + R"(
Seams = {}
steps = 0
function Seams.on_step(unit, e)
  steps = steps + 1
  step_seen = tostring(unit) .. " " .. tostring(e.name) .. " " .. tostring(next(e, "name"))
end
function init()
  world = Application.new_world()
  arm_package = Application.resource_package("packages/arm")
  ResourcePackage.load(arm_package)
  ResourcePackage.flush(arm_package)
  stepper_package = Application.resource_package({"unit", "seams/stepper"})
  ResourcePackage.load(stepper_package)
  ResourcePackage.flush(stepper_package)
  stepper = World.spawn_unit(world, "seams/stepper")
end
function shutdown()
  Application.release_world(world)
  Application.release_resource_package(stepper_package)
  Application.release_resource_package(arm_package)
end
)");
  ASSERT_TRUE(wait_until("steps > 1")) << process->output();
  EXPECT_EQ(script("step_seen").rfind("[Unit 'seams/stepper", 0), 0u);
  EXPECT_NE(script("step_seen").find("] step nil"), std::string::npos) << script("step_seen");
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

// A package that live units use is neither unloaded nor released (either would take away what
// they draw with): the error names the package and the unit. Once they are gone it goes.
TEST_F(SeamsTest, APackageThatLiveUnitsUseIsNotUnloaded) {
  start(ARM);
  for (const char* call : {"try(ResourcePackage.unload, arm_package)", "try(Application.release_resource_package, arm_package)"}) {
    const std::string error = script(call);
    for (const char* part : {"the package 'packages/arm", "holds the unit 'characters/arm", "1 live"})
      EXPECT_NE(error.find(part), std::string::npos) << call << ": " << error;
  }
  EXPECT_EQ(script("ResourcePackage.has_loaded(arm_package)"), "true");
  EXPECT_EQ(script("try(World.destroy_unit, world, arm)"), "ok");
  EXPECT_EQ(script("try(ResourcePackage.unload, arm_package)"), "ok");
  EXPECT_EQ(script("try(function() Application.release_resource_package(arm_package) arm_package = nil end)"), "ok");
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

// What a script leaves behind goes at shutdown: effects made from source text (which no script
// call frees), and packages loaded or made and never released, each named in a warning.
TEST_F(SeamsTest, TheProgramReleasesWhatScriptsLeftAtShutdown) {
  const struct {
    const char* init;
    std::vector<std::string> warned;
  } cases[] = {
      {R"(
  raw = Application.load_raw_particles("seams/raw", SPARKS, {})
  World.create_particles(world, "seams/raw", Vector3(0, 0, 1))
  Application.release_resource_package(raw))",
       {}},
      {R"(
  arm_package = Application.resource_package("packages/arm")
  ResourcePackage.load(arm_package)
  ResourcePackage.flush(arm_package)
  unloaded = Application.resource_package({"unit", "seams/ball"}))",
       {"'packages/arm", "of 1 resource, the first the unit 'seams/ball"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.init);
    start(std::string(ARM) + sparks_source() + "function init()\n  world = Application.new_world()" + c.init +
          "\nend\nfunction shutdown() Application.release_world(world) end\n");
    EXPECT_EQ(script("Application.quit()"), "");
    EXPECT_EQ(process->wait(), 0) << process->output();
    const std::string output = process->output();
    EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
    EXPECT_EQ(output.find("error "), std::string::npos) << output;
    for (const std::string& package : c.warned)
      EXPECT_NE(output.find("warning Application The resource package " + package), std::string::npos)
          << package << "\n" << output;
    clear_tree();
  }
}

// Two packages made from one list describe alike: a report to one about the other tells them
// apart by their order, where it read as if the package loaded, or shared, a resource from
// itself. Each step through the program's console, then both left to shutdown, which names each.
TEST_F(SeamsTest, APackageToldAboutAnotherOfItsListTellsThemApart) {
  start(R"(
function init() world = Application.new_world() end
function update(dt) World.update(world, dt) end
function render() end
function shutdown() Application.release_world(world) end
function try(f, ...)
  local ok, message = pcall(f, ...)
  return ok and "ok" or message
end
)");
  const struct {
    const char* script;
    const char* answer;
  } steps[] = {
      // In one script, so that the first is still loading whatever the loader's pace.
      {"try(function() first = Application.resource_package('packages/arm') "
       "second = Application.resource_package('packages/arm') ResourcePackage.load(first) "
       "ResourcePackage.load(second) end)",
       "bad argument #1 to 'ResourcePackage.load' (cannot load the unit 'characters/arm': another, earlier package "
       "'packages/arm' is loading it; flush that first)"},
      {"try(ResourcePackage.flush, first)", "ok"},
      {"try(ResourcePackage.load, second)", "ok"},
      {"try(ResourcePackage.flush, second)", "ok"},
      {"try(ResourcePackage.unload, first)",
       "bad argument #1 to 'ResourcePackage.unload' (the package 'packages/arm' holds the unit 'characters/arm', which "
       "another, later package 'packages/arm' shares: unload that first)"},
      {"try(Application.release_resource_package, first)",
       "bad argument #1 to 'Application.release_resource_package' (the package 'packages/arm' holds the unit "
       "'characters/arm', which another, later package 'packages/arm' shares: unload that first)"},
  };
  // An error raised in a function of the script's own is led by the script's place.
  for (const auto& step : steps) {
    const std::string answer = script(step.script);
    EXPECT_EQ(answer.substr(answer.find("]:1: ") == std::string::npos ? 0 : answer.find("]:1: ") + 5), step.answer)
        << step.script;
  }
  EXPECT_EQ(script("Application.quit()"), "");
  EXPECT_EQ(process->wait(), 0) << process->output();
  const std::string output = process->output();
  // Both are left at the end: the same warning twice, the second counted as a repeat of the first.
  const std::string left = "warning Application The resource package 'packages/arm' was never released; it is "
                           "released at shutdown";
  const size_t at = output.find(left + "\n");
  EXPECT_NE(at, std::string::npos) << output;
  EXPECT_NE(output.find(left + " (repeated 1 more time)\n", at), std::string::npos) << output;
  EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
}

// A boot script whose shutdown fails, or that has none, leaves its world, its packages and its
// effects to the engine: a termination request still ends the program with status 0, after the
// error is logged.
TEST_F(SeamsTest, AFailingOrMissingShutdownStillEndsTheProgramCleanly) {
  const struct {
    const char* shutdown;
    const char* logged;
  } cases[] = {
      {"function shutdown() error('shutdown fails') end", "shutdown fails"},
      {"shutdown = nil", "shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shutdown);
    start(std::string(ARM) + sparks_source() + R"(
function init()
  world = Application.new_world()
  viewport = Application.create_viewport(world, "default")
  raw = Application.load_raw_particles("seams/raw", SPARKS, {})
  arm_package = Application.resource_package("packages/arm")
  ResourcePackage.load(arm_package)
  ResourcePackage.flush(arm_package)
  arm = World.spawn_unit(world, "characters/arm")
  World.create_particles(world, "seams/raw", Vector3(0, 0, 1))
end
)" + c.shutdown + "\n");
    EXPECT_EQ(script("#World.units(world)"), "1");
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0) << process->output();
    const std::string output = process->output();
    EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
    EXPECT_NE(output.find("error Lua "), std::string::npos) << output;
    EXPECT_NE(output.find(c.logged), std::string::npos) << output;
    clear_tree();
  }
}

}  // namespace
}  // namespace tundra
