// What holds the engine's parts together in the shipped program: each test compiles the sample's
// source with the seams units (tests/data/seams) and a boot script of its own, runs the program
// on it and asks the running game over the console.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/engine_console.h"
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

  // What a console script logs: its one result.
  std::string script(const std::string& text) { return test::console_script(*client, text); }

  // Asks the script until it answers "true" (a minute at most).
  bool wait_until(const std::string& condition) {
    const u64 start = performance_counter();
    while (counter_seconds(start, performance_counter()) < 60.0) {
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
// global function, with the unit and the event's table; tostring names units and actors.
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
  EXPECT_EQ(script("tostring(ball)").rfind("[Unit 'seams/ball", 0), 0u);
  EXPECT_EQ(script("tostring(Unit.actor(ball, 'body'))").rfind("[Actor 'body", 0), 0u);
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

// Tables kept in a unit's script data go back to the registry with the unit.
TEST_F(SeamsTest, ScriptDataTablesOfDestroyedUnitsLeaveTheRegistry) {
  start(std::string(DROP) + R"(
function registry_size()
  local n = 0
  for _ in pairs(debug.getregistry()) do n = n + 1 end
  return n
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
  EXPECT_LE(after, before + 2) << before;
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

}  // namespace
}  // namespace tundra
