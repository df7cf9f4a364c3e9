// The engine's tostring, the Script temporaries' counts, Profiler scopes from scripts and the
// ResourcePackage functions.
#include "application/script/interface/if_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "application/script/interface/if_math.h"
#include "foundation/config/json.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/network/console_server.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/resource_package.h"
#include "platform/os/clock.h"
#include "tests/application/script/interface/script_values.h"
#include "tests/foundation/network/console_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/patience.h"

namespace tundra {
namespace {

// Runs Lua snippets in a script environment and compares the text, counts and error messages that
// come back with exact expected strings. eval sends an expression through tostring, call goes
// through the engine's entry-point path, and the derived profiler fixture puts a live profiler
// under the same helpers. Several tests are sequences in which one script leaves globals,
// temporaries or package state for the next, so their statements and table rows cannot be
// reordered freely.
class ScriptInterfaceTest : public test::ScriptValuesTest {
protected:
  ScriptInterfaceTest() {
    load_math_interface(*env);
    load_job_script_module_interface(*env);
  }
  // The code is pasted between the parentheses of tostring, so an empty string becomes a call
  // without arguments. The text is held in r before the stack is cleared, because clearing drops
  // the Lua value it came from.
  std::string eval(const std::string& code) {
    LuaStack s = env->execute_string(("return tostring(" + code + ")").c_str());
    std::string r = s.error ? "error: " + text(s) : text(s);
    lua_settop(L, 0);
    return r;
  }
  // The results of a global function called as the engine calls its entry points.
  std::string call(const char* global) {
    LuaStack s = env->call_global(global);
    std::string r;
    // Joins the results with single spaces, so 2, 0, 0 reads "2 0 0". lua_tostring gives null for
    // anything but a string or a number, so a boolean or a table would show as "nil" too.
    for (i32 i = 1; i <= s.count(); ++i)
      r += (i > 1 ? " " : "") + std::string(lua_tostring(L, s.index(i)) ? lua_tostring(L, s.index(i)) : "nil");
    // Keeps the first line of the error only. Without a newline find returns npos and the whole
    // text stays.
    if (s.error)
      r = "error: " + r.substr(0, r.find('\n'));
    lua_settop(L, 0);
    return r;
  }
};

// Stand-ins for the world's units and the physics actors; only their addresses are used.
struct Thing {
  int unused;
};
Thing crate, floor_unit, unnamed_unit, crate_actor, plain_actor, gui_object, camera_object;

// The return value and the name are separate answers: false marks the unit that prints as "[World
// unit]", while true means the name is to be shown. A pointer that matches none of the three
// leaves name as the caller set it.
bool unit_resource_name(const Unit& unit, IdString64& name) {
  const void* p = &unit;
  if (p == &crate)
    name = IdString64("units/crate");
  else if (p == &unnamed_unit)
    name = IdString64(u64(0xabc));  // an id whose text is unknown
  return p != &floor_unit;
}

// An actor other than crate_actor gets a default id, which the test expects to print as an empty
// name between the quotes.
IdString32 actor_name(const void* actor) {
  return actor == &crate_actor ? IdString32("crate_actor") : IdString32();
}

// Builds the expected text with %p, whose output differs between C libraries, so the comparison
// does not depend on one platform's pointer format.
std::string address(u64 value) {
  char text[64];
  snprintf(text, sizeof text, "[Unknown C object %p]", reinterpret_cast<void*>(uintptr_t(value)));
  return text;
}

TEST_F(ScriptInterfaceTest, TostringForms) {
  set_script_object_names({unit_resource_name, actor_name});
  UnitReferenceSlot slots[8] = {};
  // The first number is compared with the upper 16 bits of a reference and the slot's index with
  // the lower ones. world_unit, 1 << 16 | 4, matches slot 4 with its 1; deleted_unit, 4 << 16 | 3,
  // finds 5 in slot 3 and so counts as deleted.
  slots[3] = {5, reinterpret_cast<Unit*>(&crate)};  // the fixture's "unit"
  slots[4] = {1, reinterpret_cast<Unit*>(&floor_unit)};
  slots[6] = {2, reinterpret_cast<Unit*>(&unnamed_unit)};
  // The table is this function's local array, so it is unregistered further down, before the array
  // goes out of scope.
  set_unit_reference_table(slots, 8);
  ScriptHandle named, unnamed, destroyed, gui, camera;
  // Kept in a variable because the expected text for the camera is made from the handle's own
  // value.
  const u64 camera_handle = camera.get(SCRIPT_KIND_CAMERA, &camera_object);
  LuaStack s(L, 0);
  const struct {
    const char* name;
    u64 value;
  } globals[] = {
      {"world_unit", 1u << 16 | 4},
      {"unnamed_unit", 2u << 16 | 6},
      {"deleted_unit", 4u << 16 | 3},
      {"named_actor", named.get(SCRIPT_KIND_ACTOR, &crate_actor)},
      {"unnamed_actor", unnamed.get(SCRIPT_KIND_ACTOR, &plain_actor)},
      {"destroyed_actor", destroyed.get(SCRIPT_KIND_ACTOR, &plain_actor)},
      {"gui", gui.get(SCRIPT_KIND_GUI, &gui_object)},
      {"camera", camera_handle},
  };
  for (const auto& g : globals) {
    // Unit references fit in 32 bits, whereas the handles are expected to have something set above
    // them. That alone decides which push is used for a row.
    if (g.value >> 32 == 0)
      s.push_unit_reference(UnitReference{u32(g.value)});
    else
      s.push_handle(g.value);
    lua_setglobal(L, g.name);
  }
  // Asking again for the same object must give the handle already stored in the global
  // destroyed_actor; releasing it then leaves that global naming a dead actor.
  script_handles::release(destroyed.get(SCRIPT_KIND_ACTOR, &plain_actor));
  s.push_light_userdata(reinterpret_cast<void*>(uintptr_t(0x8001)));  // bit 15: no engine reference
  lua_setglobal(L, "bad_unit");
  s.push_light_userdata(nullptr);
  lua_setglobal(L, "null");
  s.push_light_userdata(reinterpret_cast<void*>(uintptr_t(0x1000)));
  lua_setglobal(L, "foreign");
  // The first vector takes place 0 and kept takes place 1. Cutting the count to 1 leaves place 0
  // valid and kept just past the end, so tostring must show its address, data() + 1, and not 9, 9,
  // 9.
  ASSERT_EQ(run("Vector3(1, 2, 3) kept = Vector3(9, 9, 9) Script.set_temp_count(1, 0, 0)"), "ok");
  EXPECT_EQ(eval("kept"), address(u64(uintptr_t(env->temp_vector3().data() + 1))));  // rewound away

  // Numbers are expected with six significant digits, so 123456789 becomes 1.23457e+08. A string
  // that converts to a number is printed as that number, which is why '0x10' gives 16 while 'abc'
  // stays as it is.
  const struct {
    const char* code;
    std::string text;
  } cases[] = {
      {"3", "3"},
      {"0.1", "0.1"},
      {"123456789", "1.23457e+08"},
      {"-1/0", "-inf"},
      {"1e-10", "1e-10"},
      {"'12'", "12"},
      {"'0x10'", "16"},
      {"'abc'", "abc"},
      {"''", ""},
      {"true", "true"},
      {"false", "false"},
      {"nil", "nil"},
      {"", "nil"},
      {"{}", "table"},
      {"print", "function"},
      {"coroutine.create(print)", "[Unknown]"},
      {"newproxy()", "[Unknown]"},  // a full userdata without metatable
      {"Vector3(1, 2.5, 0)", "Vector3(1, 2.5, 0)"},
      {"Quaternion.identity()", "Quaternion(0, 0, 0, 1)"},
      {"Matrix4x4(1, 2, 3, 4, 5, 6, 7, 8, 9, 0.1, 123456789, -0.5)",
       "Matrix4x4(    1, 2, 3,\n    4, 5, 6,\n    7, 8, 9,\n    0.1, 1.23457e+08, -0.5\n)"},
      {"unit", "[Unit 'units/crate']"},
      {"unnamed_unit", std::string("[Unit '") + IdString64(u64(0xabc)).to_string() + "']"},
      {"world_unit", "[World unit]"},
      {"deleted_unit", "[Unit (deleted)]"},
      {"bad_unit", "[Unit (deleted)]"},
      {"named_actor", "[Actor 'crate_actor']"},
      {"unnamed_actor", "[Actor '']"},
      {"destroyed_actor", "[Actor (destroyed)]"},
      {"gui", "[GUI]"},
      {"camera", address(camera_handle)},  // no form of its own: never read
      {"null", "[NULL]"},
      {"foreign", address(0x1000)},
      {"stale", address(u64(uintptr_t(env->temp_vector3().data() + 40000)))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eval(c.code), c.text) << c.code;

  // print writes through it.
  test::LogCapture log;
  // print has to use the same forms as tostring and put a tab between its arguments.
  EXPECT_EQ(run("print(Vector3(1, 2, 3), 0.5, unit)"), "ok");
  EXPECT_NE(log.text().find("Vector3(1, 2, 3)\t0.5\t[Unit 'units/crate']"), std::string::npos) << log.text();

  set_unit_reference_table(nullptr, 0);
  set_script_object_names({});
  // The globals still hold their old values. Without a table the reference can no longer be
  // resolved and reads as deleted; the actor's handle is still live, so only its name is lost.
  EXPECT_EQ(eval("unit"), "[Unit (deleted)]");
  EXPECT_EQ(eval("named_actor"), "[Actor '']");
}

TEST_F(ScriptInterfaceTest, TemporaryCountsRewindAndNeverGrow) {
  // In rewind, keep and one quaternion exist when the counts 1, 1, 0 are taken. The loop then adds
  // 100 vectors and 100 matrices, and setting the counts back drops just those. The result "100 1
  // 1 1 0" is the last vector's x, keep's x still readable, and the three restored counts.
  ASSERT_EQ(run("function counts() return Script.temp_count() end "
                "function two() local a, b = Vector3(1, 2, 3), Vector3(4, 5, 6) return Script.temp_count() end "
                "function rewind() "
                "  keep = Vector3(1, 2, 3) local q = Quaternion.identity() "
                "  local v, q, m = Script.temp_count() "
                "  for i = 1, 100 do last = Vector3(i, 0, 0) local m = Matrix4x4.identity() end "
                "  local during = Vector3.x(last) "
                "  Script.set_temp_count(v, q, m) "
                "  local after = {Script.temp_count()} "
                "  return during, Vector3.x(keep), after[1], after[2], after[3] "
                "end "
                "function everything() keep = Vector3(1, 2, 3) Script.set_temp_count(0, 0, 0) return keep.x end "
                "function use_last() return Vector3.x(last) end"),
            "ok");
  // Leaves a vector and a quaternion behind, so that the zeros from the next call show that the
  // entry point emptied the pools.
  ASSERT_EQ(run("Vector3(1, 1, 1) Quaternion.identity()"), "ok");
  EXPECT_EQ(call("counts"), "0 0 0");  // an entry point starts with empty pools
  EXPECT_EQ(call("two"), "2 0 0");
  EXPECT_EQ(call("rewind"), "100 1 1 1 0");
  // Emptying invalidates what was made before: fields read nil and functions refuse it.
  EXPECT_EQ(call("everything"), "nil");
  ASSERT_EQ(run("last = Vector3(7, 0, 0) Script.set_temp_count(0, 0, 0)"), "ok");
  EXPECT_EQ(error("Vector3.x(last)"), "bad argument #1 to 'Vector3.x' (Vector3 expected, got stale temporary)");

  // One live vector sets the limits in the messages below: 0 to 1 for the first argument and 0 to
  // 0 for the third, whose pool is empty.
  ASSERT_EQ(run("Vector3(1, 1, 1)"), "ok");
  const struct {
    const char* code;
    const char* message;
  } errors[] = {
      {"Script.set_temp_count(2, 0, 0)", "bad argument #1 to 'Script.set_temp_count' (count must be a whole number from 0 to 1)"},
      {"Script.set_temp_count(1, 0, 50000)", "bad argument #3 to 'Script.set_temp_count' (count must be a whole number from 0 to 0)"},
      {"Script.set_temp_count(-1, 0, 0)", "bad argument #1 to 'Script.set_temp_count' (count must be a whole number from 0 to 1)"},
      {"Script.set_temp_count(0.5, 0, 0)", "bad argument #1 to 'Script.set_temp_count' (count must be a whole number from 0 to 1)"},
      {"Script.set_temp_count(0, 0)", "bad argument #3 to 'Script.set_temp_count' (number expected, got no value)"},
      {"Script.set_temp_count(0, 'x', 0)", "bad argument #2 to 'Script.set_temp_count' (number expected, got string)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(error(e.code), e.message) << e.code;
  // All arguments must be checked before any pool changes. The rows (0, 0) and (0, 'x', 0) start
  // with a valid 0, which would have emptied the vectors had it been applied before the later
  // argument was refused.
  EXPECT_EQ(env->temp_vector3().size(), 1u);
  expect_standard_argument_errors("Script.set_temp_count", {"0", "0", "0"}, {"number", "number", "number"});
}

TEST_F(ScriptInterfaceTest, ResourcePackagesAreCheckedAgainstTheListAndTheirState) {
  Vector<ResourcePackage*> packages(allocator);
  ResourcePackage* package = allocator.make_new<ResourcePackage>(allocator, *resources);
  packages.push_back(package);
  // The test empties this same list at the end and expects the package to be refused from then on,
  // so being in the list is what makes the userdata usable.
  register_resource_package(*env, packages);
  push_resource_package(L, package);
  lua_setglobal(L, "package");
  // The rows run in order on one package and walk it from created through loading and flushed to
  // unloaded. A refused call must leave the state alone: after the second load fails, has_loaded
  // and flush still work. Nothing is put into the package, and has_loaded is expected to be true
  // right after load.
  const struct {
    const char* code;
    const char* result;
  } steps[] = {
      {"package", "[ResourcePackage]"},
      {"ResourcePackage.flush(package)", "bad argument #1 to 'ResourcePackage.flush' (package is created, not loading or loaded)"},
      {"ResourcePackage.has_loaded(package)", "bad argument #1 to 'ResourcePackage.has_loaded' (package is created, not loading, loaded or flushed)"},
      {"ResourcePackage.unload(package)", "bad argument #1 to 'ResourcePackage.unload' (package is created, not loading, loaded or flushed)"},
      {"ResourcePackage.load(package)", "nil"},
      {"ResourcePackage.load(package)", "bad argument #1 to 'ResourcePackage.load' (package is loading, not created)"},
      {"ResourcePackage.has_loaded(package)", "true"},
      {"ResourcePackage.flush(package)", "nil"},
      {"ResourcePackage.has_loaded(package)", "true"},
      {"ResourcePackage.flush(package)", "bad argument #1 to 'ResourcePackage.flush' (package is flushed, not loading or loaded)"},
      {"ResourcePackage.unload(package)", "nil"},
      {"ResourcePackage.unload(package)", "bad argument #1 to 'ResourcePackage.unload' (package is unloaded, not loading, loaded or flushed)"},
      {"ResourcePackage.load(nil)", "bad argument #1 to 'ResourcePackage.load' (ResourcePackage expected, got nil)"},
      {"ResourcePackage.flush(Vector3(1, 2, 3))", "bad argument #1 to 'ResourcePackage.flush' (ResourcePackage expected, got Vector3)"},
      {"ResourcePackage.unload(io.stdout)", "bad argument #1 to 'ResourcePackage.unload' (ResourcePackage expected, got userdata)"},
      {"ResourcePackage.has_loaded(unit)", "bad argument #1 to 'ResourcePackage.has_loaded' (ResourcePackage expected, got Unit)"},
  };
  for (const auto& step : steps) {
    const std::string got = eval(step.code);
    // Strips "error: ", the script location and whatever follows the first line. In "error: x:1:
    // bad" plus a newline, the search from 7 finds ": " at 10, the message starts at 12, and 15 -
    // 10 - 2 gives its length 3. A result that is no error is compared whole.
    EXPECT_EQ(got.substr(0, 7) == "error: " ? got.substr(got.find(": ", 7) + 2, got.find('\n') - got.find(": ", 7) - 2) : got,
              step.result)
        << step.code;
  }
  // Once the Application has released it, the userdata names freed memory: never read.
  packages.clear();
  allocator.make_delete(package);
  EXPECT_EQ(error("ResourcePackage.load(package)"), "Accessing a released ResourcePackage.");
}

class ProfilerScriptTest : public ScriptInterfaceTest {
protected:
  ProfilerScriptTest() {
    // An earlier test on this thread may already have made the allocator; TearDown does not
    // destroy it, so it is created only when absent.
    if (!thread_allocator())
      create_thread_allocator();
    profiler = allocator.make_new<Profiler>(allocator, registry.get());
    create_thread_profiler(allocator, *profiler);
  }
  // Undoes the setup backwards: the thread profiler was created on top of the profiler and goes
  // first. The base comes last because the allocator used here is not this class's own.
  void TearDown() override {
    destroy_console_server();
    destroy_thread_profiler(allocator);
    allocator.make_delete(profiler);
    ScriptInterfaceTest::TearDown();
  }
  Profiler* profiler = nullptr;
};

TEST_F(ProfilerScriptTest, NamesOutliveTheirStringsAndReachTheStream) {
  ConsoleServer* server = create_console_server(0, false, &allocator);
  test::ConsoleClient client(server->port());
  const u64 start = performance_counter();
  // The server is updated from this thread, so the loop has to drive it for the connection to be
  // accepted. The time limit turns a failed connection into a failed assertion instead of a hang.
  while (server->connection_count() == 0 && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS)
    server->update();
  ASSERT_EQ(server->connection_count(), 1u);
  DynamicConfigValue command(allocator);
  const char* json = "{\"arg\": [\"start\"]}";
  parse_json(json, json + strlen(json), command);
  // The start command is handed straight to the profiler, before the scopes whose names are looked
  // for below.
  profiler->command(command);

  // The name is made at run time, dropped and collected before the scope ends.
  ASSERT_EQ(run("local name = 'scripted ' .. tostring(40 + 2) Profiler.start(name) name = nil "
                "collectgarbage('collect') collectgarbage('collect') "
                "Profiler.start('inner') Profiler.stop() Profiler.stop()"),
            "ok");
  EXPECT_EQ(env->profiler_scopes(), 0u);
  profiler->update();
  std::string line, strings;
  // The callback keeps updating the server while the client waits, as both share this thread. If
  // the time runs out, strings stays empty and the checks below fail.
  while (strings.empty() && client.read_line(line, test::PATIENCE_SECONDS, [&] { server->update(); }))
    if (line.find("\"profiler_strings\"") != std::string::npos)
      strings = line;
  EXPECT_NE(strings.find("\"scripted 42\""), std::string::npos) << strings;
  EXPECT_NE(strings.find("\"inner\""), std::string::npos) << strings;
}

TEST_F(ProfilerScriptTest, StopClosesOnlyScopesScriptsOpened) {
  const char* message = "Profiler.stop without Profiler.start";
  EXPECT_EQ(error("Profiler.stop()"), message);
  {
    // A scope opened by native code, which scripts must not be able to close: Profiler.stop has to
    // fail here just as it does with no scope open.
    ProfilerScope engine("MyGame::update");
    EXPECT_EQ(error("Profiler.stop()"), message);
    EXPECT_EQ(profiler::scope_depth(), 1u);
    ASSERT_EQ(run("Profiler.start('a') Profiler.start('b') Profiler.stop()"), "ok");
    // The native scope and 'a' remain, which makes 2, while the environment counts only the 1 that
    // a script opened.
    EXPECT_EQ(profiler::scope_depth(), 2u);
    EXPECT_EQ(env->profiler_scopes(), 1u);
    // The first stop closes 'a' and the second has nothing of the script's left, so the run ends
    // in the error and the depth stays at the native scope's 1.
    ASSERT_EQ(run("Profiler.stop() Profiler.stop()").find(message) != std::string::npos, true);
    EXPECT_EQ(profiler::scope_depth(), 1u);
  }
  const struct {
    const char* code;
    const char* message;
  } errors[] = {
      {"Profiler.start()", "bad argument #1 to 'Profiler.start' (string expected, got no value)"},
      {"Profiler.start({})", "bad argument #1 to 'Profiler.start' (string expected, got table)"},
      {"Profiler.start('a\\0b')", "bad argument #1 to 'Profiler.start' (name holds a NUL byte)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(error(e.code), e.message) << e.code;
  expect_standard_argument_errors("Profiler.start", {"'a'"}, {"string"});
  EXPECT_EQ(profiler::scope_depth(), 0u);
}

// The names a process keeps for scripts never keep a scope from opening: ids looked up anywhere,
// found or not, fill a table of their own, and scope names past their table's bound share one
// name. Run in a process of its own, as the tables are the process's.
TEST_F(ProfilerScriptTest, ScopesOpenWhateverNamesTheProcessKeptBefore) {
  // In this style the child process runs the test binary afresh up to the death test, so its name
  // tables do not start with what earlier tests put into them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        env->set_global_function("id", [](lua_State* L) {
          LuaStack(L, 0).get_id_string64(1);
          return 0;
        });
        const std::string ids = run("for i = 1, 20000 do id('no such name ' .. i) end\n"
                                    "Profiler.start('after the ids') Profiler.stop()");
        const std::string scopes = run("for i = 1, 5000 do Profiler.start('scope ' .. i) end\n"
                                       "for i = 1, 5000 do Profiler.stop() end");
        const bool depth = profiler::scope_depth() == 0;
        fprintf(stderr, "ids: %s, scopes: %s, depth: %d\n", ids.c_str(), scopes.c_str(), int(depth));
        std::_Exit(ids == "ok" && scopes == "ok" && depth ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ids: ok, scopes: ok, depth: 1");
}

}  // namespace
}  // namespace tundra
