// The sample's game in the program, run as a process of its own on the compiled sample: a tool on
// the console queries the running game, halts its script in the debugger, and ends it.
#include <signal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/json.h"
#include "tests/support/engine_console.h"
#include "tests/support/json_text.h"
#include "tests/support/sample_data.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// What the sample's boot script spawns: the floor, six crates, the lamp, the arm and the camera
// unit.
constexpr u32 SAMPLE_UNITS = 10;
// The circle the boot script's viewpoint follows.
constexpr f32 VIEW_RADIUS = 8.f, VIEW_HEIGHT = 3.f;

// The number of the first line of the sample's boot script that holds the text.
int boot_script_line(const std::string& text) {
  std::ifstream in(std::string(SAMPLE_SOURCE_DIR) + "/scripts/boot.lua");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(text) != std::string::npos)
      return n;
  ADD_FAILURE() << "no line of scripts/boot.lua holds " << text;
  return 0;
}

struct Point {
  f32 x = NAN, y = NAN, z = NAN;
};

class GameRuntimeTest : public test::TracedTest {
protected:
  GameRuntimeTest() : sample(test::SampleData::get()) {
    sample.write_settings("game", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                  "boot_script = \"scripts/boot\"\nconsole_port = 0\n");
  }

  // The program on the compiled data (or bundles) with a tool connected to its console.
  void start(const char* dir_option = "-data-dir") {
    const std::string dir = std::string(dir_option) == "-data-dir" ? sample.data : sample.bundles;
    process = std::make_unique<test::EngineProcess>(BRAMBLE_PATH, std::vector<std::string>{dir_option, dir, "-ini", "game"},
                                                    sample.dir / "game.log");
    client = test::connect_console(*process);
    ASSERT_TRUE(client) << process->output();
  }

  // What a console script logs: its one result.
  std::string script(const std::string& text) { return test::console_script(*client, text); }

  Point viewpoint() {
    const std::string text = script("viewpoint()");
    Point p;
    EXPECT_EQ(sscanf(text.c_str(), "Vector3(%f, %f, %f)", &p.x, &p.y, &p.z), 3) << text;
    return p;
  }

  // The next debugger reply of that kind; a nil value when none came within a minute.
  DynamicConfigValue debugger_reply(const char* kind) {
    std::string line;
    while (client->read_line(line, 60.0)) {
      DynamicConfigValue m(allocator);
      parse_json(line.data(), line.data() + line.size(), m);
      if (m.is_object() && m.to_object().has("type") && m["type"].is_string() &&
          m["type"].to_string() == String("lua_debugger") && m["message"].is_string() &&
          m["message"].to_string() == String(kind))
        return m;
    }
    ADD_FAILURE() << "no \"" << kind << "\" from the debugger\n" << process->output();
    return DynamicConfigValue(allocator);
  }

  void debugger(const std::string& fields) {
    client->write("{\"type\": \"lua_debugger\", " + fields + "}\n");
  }

  // What the debugger's evaluation of the text answers.
  std::string evaluate(const std::string& text) {
    debugger("\"command\": \"evaluate\", \"string\": " + test::json_string(text));
    const DynamicConfigValue reply = debugger_reply("evaluate");
    return reply.is_object() && reply["result"].is_string() ? reply["result"].to_string().c_str() : "";
  }

  const test::SampleData& sample;
  std::unique_ptr<test::EngineProcess> process;
  std::unique_ptr<test::ConsoleClient> client;
};

// From the data directory and from bundles: the world holds the sample's units, the viewpoint
// circles the crates frame after frame, a reload of the scripts keeps the game going, and a
// script asking the program to quit ends it cleanly.
TEST_F(GameRuntimeTest, ScriptsQueryTheRunningGameAndQuitEndsIt) {
  for (const char* dir_option : {"-data-dir", "-bundle-dir"}) {
    SCOPED_TRACE(dir_option);
    start(dir_option);
    EXPECT_EQ(script("#Application.worlds()"), "1");
    EXPECT_EQ(script("#World.units(Application.worlds()[1])"), std::to_string(SAMPLE_UNITS));
    const Point first = viewpoint();
    Point later = first;
    // Each query is answered in a frame of its own, so the viewpoint has moved by the next
    // answer but one at the latest.
    for (int i = 0; i < 3 && later.x == first.x && later.y == first.y; ++i)
      later = viewpoint();
    EXPECT_TRUE(later.x != first.x || later.y != first.y);
    for (const Point& p : {first, later}) {
      EXPECT_NEAR(std::hypot(p.x, p.y), VIEW_RADIUS, 1e-3f);
      EXPECT_NEAR(p.z, VIEW_HEIGHT, 1e-3f);
    }
    if (std::string(dir_option) == "-data-dir") {
      // A reload of the scripts runs the boot script again: the game keeps its world, which it
      // still releases at shutdown (a world left over is reported as an error at exit).
      client->write("{\"type\": \"command\", \"command\": \"reload\", \"arg\": [\"lua\", \"scripts/orbit\"]}\n");
      EXPECT_EQ(test::read_command_replies(*client, 1, 60.0), "Reloaded lua scripts/orbit\n");
      EXPECT_EQ(script("#Application.worlds()"), "1");
      EXPECT_EQ(script("#World.units(Application.worlds()[1])"), std::to_string(SAMPLE_UNITS));
    }
    EXPECT_EQ(script("Application.quit()"), "");
    test::expect_clean_exit(*process);
  }
}

// A breakpoint in the boot script's update halts the frame at its line; continued, the next
// frame halts there again with the game's time moved on, and without breakpoints it runs on.
// A termination request then ends it cleanly.
TEST_F(GameRuntimeTest, ABreakpointInUpdateHaltsAtItsLineAndContinues) {
  start();
  const int line = boot_script_line("time = time + dt");
  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {\"scripts/boot.lua\": [" + std::to_string(line) + "]}");
  DynamicConfigValue halted = debugger_reply("halted");
  ASSERT_TRUE(halted.is_object());
  EXPECT_EQ(halted["line"].to_integer(), line);
  EXPECT_NE(std::string(halted["source"].to_string().c_str()).find("scripts/boot.lua"), std::string::npos);
  const DynamicConfigValue stack = debugger_reply("callstack");
  ASSERT_TRUE(stack.is_object() && stack["stack"].is_array() && stack["stack"].size() > 0);
  EXPECT_EQ(stack["stack"][0]["function_start_line"].to_integer(), boot_script_line("function update(dt)"));
  EXPECT_EQ(stack["stack"][0]["line"].to_integer(), line);
  EXPECT_GT(std::stod(evaluate("dt")), 0.0);
  const f64 time = std::stod(evaluate("time"));

  debugger("\"command\": \"continue\"");
  debugger_reply("running");
  halted = debugger_reply("halted");
  ASSERT_TRUE(halted.is_object());
  EXPECT_EQ(halted["line"].to_integer(), line);
  EXPECT_GT(std::stod(evaluate("time")), time);

  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {}");
  debugger("\"command\": \"continue\"");
  debugger_reply("running");
  const Point first = viewpoint();
  Point later = first;
  for (int i = 0; i < 3 && later.x == first.x && later.y == first.y; ++i)
    later = viewpoint();
  EXPECT_TRUE(later.x != first.x || later.y != first.y);

  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

// A termination request while the debugger holds a frame halted: the script goes on and the
// program ends cleanly.
TEST_F(GameRuntimeTest, ATerminationRequestEndsTheProgramEvenWhileHalted) {
  start();
  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {\"scripts/boot.lua\": [" +
           std::to_string(boot_script_line("time = time + dt")) + "]}");
  ASSERT_TRUE(debugger_reply("halted").is_object());
  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

// Text from the console or the debugger that never ends is stopped after a second with a Lua
// error that comes back to the tool, halted or not, and the game goes on; a termination request
// while such text runs ends the program with status 0 within seconds.
TEST_F(GameRuntimeTest, EndlessTextFromTheConsoleOrTheDebuggerIsStoppedAndTheGameGoesOn) {
  start();
  const std::string stopped = "stopped after 1 s";
  client->write("{\"type\": \"script\", \"script\": \"while true do end\"}\n");
  std::string line;
  while (client->read_line(line, 60.0) && line.find(stopped) == std::string::npos) {
  }
  EXPECT_NE(line.find(stopped), std::string::npos) << process->output();
  EXPECT_NE(evaluate("while true do end").find(stopped), std::string::npos);
  const Point first = viewpoint();
  Point later = first;
  for (int i = 0; i < 3 && later.x == first.x && later.y == first.y; ++i)
    later = viewpoint();
  EXPECT_TRUE(later.x != first.x || later.y != first.y);

  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {\"scripts/boot.lua\": [" +
           std::to_string(boot_script_line("time = time + dt")) + "]}");
  ASSERT_TRUE(debugger_reply("halted").is_object());
  EXPECT_NE(evaluate("while true do end").find(stopped), std::string::npos);
  EXPECT_GT(std::stod(evaluate("dt")), 0.0);
  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {}");
  debugger("\"command\": \"continue\"");
  debugger_reply("running");
  EXPECT_EQ(script("#Application.worlds()"), "1");

  client->write("{\"type\": \"script\", \"script\": \"while true do end\"}\n");
  sleep_milliseconds(100);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(60.0), 0) << process->output();
}

// A termination request ends the program with status 0 within seconds while text evaluated by
// the debugger runs without end (halted or not), and while the game's own update never returns
// (no budget holds the game's scripts: the watchdog ends the program, saying why).
TEST_F(GameRuntimeTest, ATerminationRequestEndsTheProgramWhateverAScriptIsDoing) {
  const struct {
    const char* name;
    bool halt;
    const char* evaluated;
    const char* script;
  } cases[] = {
      {"evaluate", false, "while true do end", nullptr},
      {"evaluate while halted", true, "while true do end", nullptr},
      {"update never returns", false, nullptr, "function update() while true do end end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (c.halt) {
      debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {\"scripts/boot.lua\": [" +
               std::to_string(boot_script_line("time = time + dt")) + "]}");
      ASSERT_TRUE(debugger_reply("halted").is_object());
    }
    if (c.evaluated)
      debugger("\"command\": \"evaluate\", \"string\": " + test::json_string(c.evaluated));
    // A definition answers nothing: the answer to a query sent with it in the same line batch says
    // it was run, and the frame's update that follows never returns.
    if (c.script) {
      client->write("{\"type\": \"script\", \"script\": " + test::json_string(c.script) + "}\n");
      EXPECT_EQ(script("'defined'"), "defined");
    }
    sleep_milliseconds(300);
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(60.0), 0) << process->output();
    if (c.script) {
      EXPECT_NE(process->output().find("its frame loop has not come back for 5 s"), std::string::npos) << process->output();
    }
  }
}

}  // namespace
}  // namespace tundra
