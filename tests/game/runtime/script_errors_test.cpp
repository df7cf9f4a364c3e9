// The sample's game in the program, run as a process of its own, with a console tool whose
// scripts make the mistakes games make: each is answered in the script and the program goes on
// and ends cleanly.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/os/clock.h"
#include "tests/support/engine_console.h"
#include "tests/support/engine_process.h"
#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/patience.h"
#include "tests/support/sample_data.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class ScriptErrorsTest : public test::TracedTest {
protected:
  ScriptErrorsTest() : sample(test::SampleData::get()) {
    sample.write_settings("script_errors", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                           "boot_script = \"scripts/boot\"\nconsole_port = 0\n");
  }

  void start() {
    process = std::make_unique<test::EngineProcess>(
        BRAMBLE_PATH, std::vector<std::string>{"-data-dir", sample.data, "-ini", "script_errors"},
        sample.dir / "script_errors.log");
    client = test::connect_console(*process);
    ASSERT_TRUE(client) << process->output();
  }

  // What a console script answers: its one result ("" when none came).
  std::string script(const std::string& text, f64 seconds = test::PATIENCE_SECONDS) {
    client->write("{\"type\": \"script\", \"script\": " + test::json_string(text) + "}\n");
    std::string reply = test::read_command_replies(*client, 1, seconds);
    if (!reply.empty())
      reply.pop_back();
    else if (!process->running())
      ADD_FAILURE() << "the program ended at the script:\n" << text << "\n" << process->output();
    return reply;
  }

  // The program quits at the script's request and ends with status 0 and no crash report; the
  // errors the test's scripts made are in its log, and nothing else is.
  void quit_cleanly(const std::vector<std::string>& errors) {
    EXPECT_EQ(script("Application.quit()"), "");
    EXPECT_EQ(process->wait(), 0) << process->output();
    std::string output = process->output();
    EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
    for (const std::string& e : errors) {
      const size_t at = output.find(e);
      EXPECT_NE(at, std::string::npos) << e << "\n" << output;
      if (at != std::string::npos)
        output.erase(at, e.size());
    }
    EXPECT_EQ(output.find("error "), std::string::npos) << output;
  }

  // The "memory" command's figure for the allocator of that name (its first line), in KB.
  u64 allocator_kilobytes(const std::string& name) {
    client->write("{\"type\": \"command\", \"command\": \"memory\"}\n");
    const std::string tree = test::read_command_replies(*client, 1);
    for (size_t at = 0; at < tree.size();) {
      const size_t end = std::min(tree.find('\n', at), tree.size());
      const std::string line = tree.substr(at, end - at);
      at = end + 1;
      const size_t first = line.find_first_not_of(' ');
      if (first == std::string::npos || line.compare(first, name.size() + 1, name + " ") != 0)
        continue;
      u64 kilobytes = 0;
      for (char c : line.substr(first + name.size()))
        if (c >= '0' && c <= '9')
          kilobytes = kilobytes * 10 + u64(c - '0');
      return kilobytes;
    }
    ADD_FAILURE() << "no " << name << " in the memory tree:\n" << tree << "\n" << process->output();
    return 0;
  }

  const test::SampleData& sample;
  std::unique_ptr<test::EngineProcess> process;
  std::unique_ptr<test::ConsoleClient> client;
};

// A raycast answered in a world's update while the script holds all but one of the temporaries
// it may: the answer's second vector cannot be made. That is an error of the callback, logged;
// the update ends as usual, the world is updated, answers the next cast and is released, and the
// program ends cleanly.
TEST_F(ScriptErrorsTest, ARaycastAnswerThatCannotBeMadeLeavesTheWorldUsable) {
  start();
  ASSERT_EQ(script("(function()\n"
                   "  w = Application.new_world()\n"
                   "  local pw = World.physics_world(w)\n"
                   "  PhysicsWorld.spawn_box(pw, Vector3(0, 5, 0), Vector3(1, 1, 1), 'static', 'default', 'stone')\n"
                   "  answers = 0\n"
                   "  rc = PhysicsWorld.make_raycast(pw, function() answers = answers + 1 end)\n"
                   "  rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0))\n"
                   "  World.update(w, 0.1)\n"
                   "  for i = Script.temp_count() + 1, 49998 do Vector3(0, 0, 0) end\n"
                   "  local ok, e = pcall(World.update, w, 0.1)\n"
                   "  Script.set_temp_count(0, 0, 0)\n"
                   "  return tostring(ok) .. ' ' .. tostring(e) .. ' ' .. answers\n"
                   "end)()"),
            "true nil 0");
  EXPECT_EQ(script("(function()\n"
                   "  rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0))\n"
                   "  World.update(w, 0.1)\n"
                   "  World.update(w, 0.1)\n"
                   "  Application.release_world(w)\n"
                   "  return answers .. ' ' .. #Application.worlds()\n"
                   "end)()"),
            "1 1");
  quit_cleanly({"error Lua Raycast callback error: too many temporary Vector3 values"});
}

// A cast goes as far as the length given, also when more arguments follow; without one (or with
// nil) it is unlimited. A box stands from 4 to 6 m above the casts.
TEST_F(ScriptErrorsTest, ARaycastGoesAsFarAsItsLength) {
  start();
  ASSERT_EQ(script("(function()\n"
                   "  w = Application.new_world()\n"
                   "  local pw = World.physics_world(w)\n"
                   "  PhysicsWorld.spawn_box(pw, Vector3(0, 5, 0), Vector3(1, 1, 1), 'static', 'default', 'stone')\n"
                   "  hits = {}\n"
                   "  for i, length in ipairs({{1}, {1, 'more'}, {10}, {10, 'more'}, {nil}, {}}) do\n"
                   "    local rc = PhysicsWorld.make_raycast(pw, function(hit) hits[i] = hit end, 'any')\n"
                   "    rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0), unpack(length, 1, table.maxn(length)))\n"
                   "  end\n"
                   "  World.update(w, 0.1)\n"
                   "  World.update(w, 0.1)\n"
                   "  Application.release_world(w)\n"
                   "  local seen = {}\n"
                   "  for i = 1, 6 do seen[i] = tostring(hits[i]) end\n"
                   "  return table.concat(seen, ' ')\n"
                   "end)()"),
            "false false true true true true");
  quit_cleanly({});
}

// Console text is answered as a game's own script is: an error names the function that raised it
// (an expression's call as well as a statement's), and what it sends to the console arrives as
// the script made it, strings as strings.
TEST_F(ScriptErrorsTest, ConsoleTextNamesTheFunctionsItCallsAndSendsStringsAsStrings) {
  start();
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Application.console_send('text')", "bad argument #1 to 'Application.console_send' (table expected, got string)"},
      {"Vector3(1, 2)", "bad argument #3 to 'Vector3' (number expected, got no value)"},
      {"local sent = Application.console_send(1)", "bad argument #1 to 'Application.console_send' (table expected, got number)"},
  };
  std::vector<std::string> errors;
  for (const auto& c : cases) {
    client->write("{\"type\": \"script\", \"script\": " + test::json_string(c.text) + "}\n");
    EXPECT_TRUE(process->wait_for_output(c.error)) << c.text << "\n" << process->output();
    errors.push_back(std::string("error Lua [string \"") + c.text + "\"]:1: " + c.error);
  }
  // An expression still answers with all its results.
  EXPECT_EQ(script("select('#', Application.resolution())"), "2");

  client->write("{\"type\": \"script\", \"script\": "
                "\"Application.console_send({type = 'probe', code = '007', count = 7, name = 'x'})\"}\n");
  std::string line;
  while (client->read_line(line) && line.find("probe") == std::string::npos) {
  }
  EXPECT_EQ(line, R"({ "code" : "007", "count" : 7.000000, "name" : "x", "type" : "probe"})");
  quit_cleanly(errors);
}

// A call whose arguments are of the right kind but cannot mean anything (a gui of no size, a
// rotation towards no direction) is an error naming the function and the argument, and the game
// goes on: the world is released and the program ends cleanly.
TEST_F(ScriptErrorsTest, ACallWhoseArgumentsCannotMeanAnythingIsAnErrorNamingTheArgument) {
  start();
  const std::string worlds = script("w = Application.new_world() return #Application.worlds() - 1");
  const struct {
    const char* call;
    const char* error;
  } cases[] = {
      {"World.create_world_gui(w, Matrix4x4.identity(), -1, 10)",
       "bad argument #3 to 'World.create_world_gui' (number -1 is not above 0)"},
      {"World.create_world_gui(w, Matrix4x4.identity(), 10, 0)",
       "bad argument #4 to 'World.create_world_gui' (number 0 is not above 0)"},
      {"Quaternion.look(Vector3(0, 0, 0), Vector3.up())",
       "bad argument #1 to 'Quaternion.look' (Vector3 of length 0 has no direction)"},
      {"Quaternion.look(Vector3(0, 1, 0), Vector3(0, 0, 0))",
       "bad argument #2 to 'Quaternion.look' (Vector3 of length 0 has no direction)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(script("select(2, pcall(function() return " + std::string(c.call) + " end))"), c.error) << c.call;
  EXPECT_EQ(script("Application.release_world(w) return #Application.worlds()"), worlds);
  quit_cleanly({});
}

// An event sent to a unit's state machine that none of its transitions waits for would change
// nothing in any state: the script gets an error naming the event and the events there are, and
// the game goes on. An event of the machine, in a state that does not wait for it, is no error.
TEST_F(ScriptErrorsTest, AnEventNoTransitionOfTheStateMachineWaitsForIsAnError) {
  start();
  const std::string error = "Unit.animation_event: the state machine characters/arm of the unit has no transition "
                            "on the event \"wav\"; its transitions' events are \"wave\", \"done\"";
  const std::string text = "Unit.animation_event(arm, 'wav')";
  client->write("{\"type\": \"script\", \"script\": " + test::json_string(text) + "}\n");
  EXPECT_TRUE(process->wait_for_output(error)) << process->output();
  EXPECT_EQ(script("Unit.animation_event(arm, 'done') Unit.animation_event(arm, 'wave') return 'ok'"), "ok");
  quit_cleanly({"error Lua [string \"" + text + "\"]:1: " + error});
}

// A world the game updates every frame and never renders keeps its memory flat: each update's
// state goes to the render thread before the next one is written. Rendered at last, it is drawn
// and released as any other.
TEST_F(ScriptErrorsTest, AWorldUpdatedWithoutRenderingKeepsItsMemoryFlat) {
  start();
  ASSERT_EQ(script("(function()\n"
                   "  quiet = Application.new_world()\n"
                   "  for i = 1, 40 do World.spawn_unit(quiet, 'scene/crate', Vector3(i, 0, 0)) end\n"
                   "  crate = World.spawn_unit(quiet, 'scene/crate')\n"
                   "  quiet_updates = 0\n"
                   "  game_update = update\n"
                   "  function update(dt)\n"
                   "    game_update(dt)\n"
                   "    for i = 1, 25 do\n"
                   "      quiet_updates = quiet_updates + 1\n"
                   "      Unit.set_local_position(crate, 0, Vector3(quiet_updates % 7, 0, 0))\n"
                   "      World.update(quiet, dt)\n"
                   "    end\n"
                   "  end\n"
                   "  return 'made'\n"
                   "end)()"),
            "made");
  // Until the world has been updated that often (three minutes at most: a loaded machine may run
  // the sanitized program at a few frames a second).
  const auto updated = [&](int count) {
    const u64 start = performance_counter();
    while (std::stoi("0" + script("quiet_updates")) < count && process->running() &&
           counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS)
      sleep_milliseconds(50);
    return std::stoi("0" + script("quiet_updates")) >= count;
  };
  // The first updates fill the sets the world's states travel in.
  ASSERT_TRUE(updated(500)) << process->output();
  const u64 before = allocator_kilobytes("RenderInterface");
  ASSERT_TRUE(updated(2500)) << process->output();
  const u64 after = allocator_kilobytes("RenderInterface");
  EXPECT_LT(after, before + 1024) << before << " K -> " << after << " K";
  EXPECT_EQ(script("(function()\n"
                   "  update = game_update\n"
                   "  local camera_unit = World.spawn_unit(quiet, 'scene/camera')\n"
                   "  local viewport = Application.create_viewport(quiet, 'default')\n"
                   "  Application.render_world(quiet, Unit.camera(camera_unit, 'camera'), viewport)\n"
                   "  Application.destroy_viewport(quiet, viewport)\n"
                   "  Application.release_world(quiet)\n"
                   "  return #Application.worlds()\n"
                   "end)()"),
            "1");
  quit_cleanly({});
}

// In a coroutine, require and dofile give the module, and running out of temporaries is an error
// the coroutine catches as text, as on the main thread.
TEST_F(ScriptErrorsTest, CoroutinesRequireAndRunOutOfTemporariesOnTheirOwnStack) {
  start();
  const struct {
    const char* code;
    const char* answer;
  } cases[] = {
      {"coroutine.wrap(function() return require('scripts/orbit') end)() == require('scripts/orbit')", "true"},
      {"type(coroutine.wrap(function() return dofile('scripts/orbit') end)())", "table"},
      {"coroutine.wrap(function()\n"
       "  local ok, e = pcall(function() for i = 1, 50000 do Vector3(0, 0, 0) end end)\n"
       "  Script.set_temp_count(0, 0, 0)\n"
       "  return type(e) .. ' ' .. tostring(tostring(e):match('too many temporary %w+ values'))\n"
       "end)()",
       "string too many temporary Vector3 values"},
  };
  for (const auto& c : cases) {
    const std::string answer = script(c.code);
    EXPECT_EQ(answer, c.answer) << c.code;
  }
  quit_cleanly({});
}

// However many names scripts used before (ids looked up anywhere, found or not, and scope names),
// a profiler scope opens. (In rounds: console text has a second to run.)
TEST_F(ScriptErrorsTest, ProfilerScopesOpenWhateverNamesWereUsedBefore) {
  start();
  for (int round = 0; round < 10; ++round)
    ASSERT_EQ(script("(function()\n"
                     "  for i = " + std::to_string(round * 2000 + 1) + ", " + std::to_string(round * 2000 + 2000) +
                     " do pcall(World.spawn_unit, Application.worlds()[1], 'no/such/unit' .. i) end\n"
                     "  return 'looked up'\n"
                     "end)()"),
              "looked up");
  EXPECT_EQ(script("(function()\n"
                   "  local ok = pcall(Profiler.start, 'after the ids')\n"
                   "  if ok then Profiler.stop() end\n"
                   "  return tostring(ok)\n"
                   "end)()"),
            "true");
  for (int round = 0; round < 5; ++round)
    EXPECT_EQ(script("(function()\n"
                     "  return tostring(pcall(function()\n"
                     "    for i = 1, 1000 do Profiler.start('scope " + std::to_string(round) + " ' .. i) Profiler.stop() end\n"
                     "  end))\n"
                     "end)()"),
              "true");
  quit_cleanly({});
}

// A script that makes reading an undefined global an error, as a strict mode does: the engine reads
// its globals raw (the console's converter, the game's functions), so the strict mode's __index
// never runs for it. A game function taken away is named once as missing, as without the strict
// mode, and the program goes on and ends cleanly.
TEST_F(ScriptErrorsTest, AStrictModeForGlobalsIsNoErrorOfTheProgram) {
  start();
  EXPECT_EQ(script("setmetatable(_G, {__index = function(_, k) print('strict: ' .. tostring(k)) "
                   "error('undefined global ' .. tostring(k), 2) end})\n"
                   "return 'strict'"),
            "strict");
  EXPECT_EQ(script("1 + 1"), "2");
  EXPECT_EQ(script("rawset(_G, 'render', nil) return 'no render'"), "no render");
  const std::string missing = "error Lua The boot script defines no global 'render'";
  ASSERT_TRUE(process->wait_for_output(missing)) << process->output();
  EXPECT_EQ(script("rawset(_G, 'render', function() end) return 'render'"), "render");
  EXPECT_EQ(script("Application.quit()"), "");
  EXPECT_EQ(process->wait(), 0) << process->output();
  const std::string output = process->output();
  EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
  EXPECT_EQ(output.find("strict: "), std::string::npos) << output;
  // Every error line the program logged (lines of the sound library's own are not its).
  for (size_t at = output.find("\nerror "); at != std::string::npos; at = output.find("\nerror ", at + 1))
    EXPECT_EQ(output.compare(at + 1, missing.size(), missing), 0) << output.substr(at, 200);
}

// A game function the boot script lacks ("update", "render", "shutdown") is named once when the
// game finds it missing, and again only once it was back and went missing again (as any report
// that repeats, counted when that is within a second); nothing is called in its place and the
// game goes on.
TEST_F(ScriptErrorsTest, AMissingGameFunctionIsNamedOnceEachTimeItGoes) {
  start();
  const auto frames = [&] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(script("'frame'"), "frame");
      sleep_milliseconds(50);
    }
  };
  EXPECT_EQ(script("_render, _update = render, update; render, update = nil, nil; return 'gone'"), "gone");
  frames();
  EXPECT_EQ(script("render, update = _render, _update; return 'back'"), "back");
  frames();
  EXPECT_EQ(script("render = nil; return 'gone again'"), "gone again");
  frames();
  EXPECT_EQ(script("render, shutdown = _render, nil; return 'no shutdown'"), "no shutdown");
  frames();
  EXPECT_EQ(script("Application.quit()"), "");
  EXPECT_EQ(process->wait(), 0) << process->output();
  const std::string output = process->output();
  const auto count = [&](const std::string& text) {
    int n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
      ++n;
    return n;
  };
  const std::string missing = "error Lua The boot script defines no global '";
  const std::string each_frame = "': the game calls it every frame, and calls nothing in its place until it is "
                                 "defined again";
  // Gone again within a second of its first naming, it may be counted rather than named anew.
  EXPECT_EQ(test::report_times(output, missing + "render" + each_frame).times(), 2u) << output;
  EXPECT_EQ(count(missing + "update" + each_frame + "\n"), 1) << output;
  EXPECT_EQ(count(missing + "shutdown': the game calls it as it ends, and calls nothing in its place until it is "
                            "defined again\n"),
            1)
      << output;
  EXPECT_EQ(count("error Lua"), 4) << output;
  EXPECT_EQ(count("Crash"), 0) << output;
}

// A render function that calls the engine wrongly every frame (the camera's unit where the camera
// belongs): its error is written whole once and then counted, "... (repeated N more times)" at most
// once a second while it goes on, so the log grows with the time and not with the frames. Nothing
// is lost: once the program has ended, in order or by the watchdog (a shutdown blocked in a call),
// the lines and their counts add up to every time it came.
TEST_F(ScriptErrorsTest, AnErrorRepeatedEveryFrameIsWrittenOnceAndThenCounted) {
  const std::string sleep = "180." + std::to_string(getpid()) + "7";
  const struct {
    const char* end;
    std::string shutdown;
  } cases[] = {{"in order", ""}, {"by the watchdog", "shutdown = function() os.execute('sleep " + sleep + "; true') end "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    start();
    const std::string error = "bad argument #2 to 'Application.render_world' (Camera expected, got Unit)";
    ASSERT_EQ(script("raised = 0 raising = true\n"
                     "game_render = render\n"
                     "function render()\n"
                     "  if not raising then return game_render() end\n"
                     "  raised = raised + 1\n"
                     "  Application.render_world(world, camera_unit, viewport)\n"
                     "end\n"
                     "return 'raising'"),
              "raising");
    ASSERT_TRUE(process->wait_for_output(error)) << process->output();
    const u64 begin = performance_counter();
    // Frames enough that a line each would fill the log (a loaded machine may run the sanitized
    // program at a few frames a second).
    while (std::stoi("0" + script("raised")) < 300 && process->running() &&
           counter_seconds(begin, performance_counter()) < test::PATIENCE_SECONDS)
      sleep_milliseconds(50);
    // The last count waits to be written as the program ends.
    const int raised = std::stoi("0" + script("raising = false " + c.shutdown + "Application.quit() return raised"));
    const f64 seconds = counter_seconds(begin, performance_counter());
    ASSERT_GE(raised, 300) << process->output();
    EXPECT_EQ(process->wait(), 0) << process->output();
    EXPECT_TRUE(test::process_with_argument_ends(sleep));
    const std::string output = process->output();
    EXPECT_EQ(output.find("Crash"), std::string::npos) << output.substr(0, 8000);
    const test::ReportTimes times = test::report_times(output, error);
    EXPECT_EQ(times.times(), u64(raised)) << output.substr(0, 8000);
    EXPECT_GE(times.whole, 1u);
    // Once at first, then at most once a second (and again after a frame that took a second).
    EXPECT_LE(times.lines, 2 * u64(seconds) + 4) << raised << " errors in " << seconds << " s:\n"
                                                  << output.substr(0, 8000);
    EXPECT_LT(output.size(), 64u * 1024u + 512u * u64(seconds)) << output.substr(0, 8000);
  }
}

// A game's shutdown blocked in a C call once the game has quit (Application.quit or os.exit) holds
// the program no longer than a termination request would: the watchdog ends it within seconds,
// saying why, with the status the game chose, and the command it waited for with it.
TEST_F(ScriptErrorsTest, AShutdownBlockedInACallEndsWithinSecondsOfQuitting) {
  const struct {
    const char* quit;
    int status;
  } cases[] = {{"Application.quit()", 0}, {"os.exit(3)", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quit);
    start();
    // The call blocks for minutes, far longer than a loaded machine takes to end the program. Its
    // command (a sleep told apart by its own argument, which the shell does not replace itself
    // with) ends with the program.
    const std::string sleep = "180." + std::to_string(getpid()) + std::to_string(c.status);
    EXPECT_EQ(script("shutdown = function() os.execute('sleep " + sleep + "; true') end return 'blocking'"), "blocking");
    client->write("{\"type\": \"script\", \"script\": \"" + std::string(c.quit) + "\"}\n");
    const u64 quit = performance_counter();
    EXPECT_EQ(process->wait(), c.status) << process->output();
    EXPECT_LT(counter_seconds(quit, performance_counter()), 120.0);
    EXPECT_NE(process->output().find("The program began its shutdown 5 s ago and has not ended"), std::string::npos)
        << process->output();
    EXPECT_TRUE(test::process_with_argument_ends(sleep));
    EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
  }
}

// A shutdown that mostly waits, too little of the processor's time for its budget of 2 s, is
// stopped by the clock after 4 s, within the watchdog's 5 s: it is told why, and the program ends.
TEST_F(ScriptErrorsTest, AShutdownThatMostlyWaitsIsStoppedByTheClock) {
  start();
  EXPECT_EQ(script("shutdown = function() while true do os.execute('sleep 0.2') for i = 1, 1000 do end end end "
                   "return 'waiting'"),
            "waiting");
  client->write("{\"type\": \"script\", \"script\": \"Application.quit()\"}\n");
  EXPECT_EQ(process->wait(), 0) << process->output();
  EXPECT_NE(process->output().find("stopped after 2 s (3 s by the clock): the game's shutdown runs within a budget of time"),
            std::string::npos)
      << process->output();
  EXPECT_EQ(process->output().find("The program began its shutdown 5 s ago"), std::string::npos) << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
}

}  // namespace
}  // namespace tundra
