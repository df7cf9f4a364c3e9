// The Lua environment: construction, the engine's require, dofile and print, protected calls with
// their tracebacks, registration, module reloading and the memory the state may take.
#include <lua.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "application/exit_request.h"
#include "application/script/lua_sandbox.h"
#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/error/error.h"
#include "platform/os/clock.h"
#include "tests/application/script/lua_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra {
namespace {

using test::LuaTest;

TEST_F(LuaTest, ARegistryReferenceOfOneIsTheEnvironmentAndLoadersAreGone) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, 1);
  EXPECT_EQ(lua_touserdata(L, -1), env.get());
  lua_pop(L, 1);
  EXPECT_EQ(&LuaEnvironment::of(L), env.get());
  for (const char* global : {"load", "loadfile"})
    EXPECT_FALSE(env->has_global(global)) << global;
  for (const char* global : {"require", "dofile", "print", "jit", "bit", "string", "debug", "io", "os"})
    EXPECT_TRUE(env->has_global(global)) << global;
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaTest, RequireRunsAModuleOnceAndKeepsWhatItReturned) {
  script("counter", "runs = (runs or 0) + 1");
  script("value", "value_runs = (value_runs or 0) + 1 return {name = 'v'}");
  script("failing", "failing_runs = (failing_runs or 0) + 1 error('broken')");
  script("user", "local v = require('value') return v.name .. tostring(require('counter'))");
  script("fresh", "return {name = 'f'}");
  script("many", "return 1, 2, 3");
  const struct {
    const char* code;
    const char* result;
  } cases[] = {
      {"require('counter')", "nil"},  // a chunk that returns nothing: nil the first time
      {"require('counter')", "true"},
      {"runs", "1"},
      {"require('value').name", "v"},
      {"require('value') == require('value')", "true"},
      {"value_runs", "1"},
      {"require('failing')", "failing.lua:1: broken"},  // the text, no traceback: the first line
      {"require('failing')", "true"},                   // marked as loaded, not run again
      {"failing_runs", "1"},
      {"require('user')", "vtrue"},
      {"dofile('value').name", "v"},  // dofile runs again
      {"value_runs", "2"},
      // In a coroutine both work on the coroutine's own stack.
      {"coroutine.wrap(function() return require('fresh') end)().name", "f"},
      {"coroutine.wrap(function() return require('fresh') end)() == require('fresh')", "true"},
      {"coroutine.wrap(function() return require('value') end)().name", "v"},
      {"coroutine.wrap(function() return dofile('value') end)().name", "v"},
      {"value_runs", "3"},
      {"coroutine.wrap(function() return select('#', dofile('many')) end)()", "3"},
      {"coroutine.wrap(function() return dofile('failing') end)()", "failing.lua:1: broken"},
      {"coroutine.wrap(function() return (pcall(require, 'absent')) end)()", "false"},
  };
  for (const auto& c : cases) {
    std::string r = eval(c.code);
    EXPECT_EQ(r.substr(0, r.find('\n')), c.result) << c.code;
  }
}

TEST_F(LuaTest, AScriptThatIsNotOnlineIsAnErrorOfTheCallingScript) {
  script("present", "return 1");
  const struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"require('absent')", "[string \"require('absent')\"]:1: script not loaded: absent"},
      {"dofile('absent')", "[string \"dofile('absent')\"]:1: script not loaded: absent"},
      {"require()", "[string \"require()\"]:1: bad argument #1 to 'require' (string expected, got no value)"},
  };
  for (const auto& c : cases) {
    std::string r = run(c.code);
    EXPECT_EQ(r.substr(0, r.find('\n')), c.error) << c.code;
  }
  // Not marked as loaded: once online, it loads.
  EXPECT_EQ(eval("package.loaded.absent"), "nil");
  script("absent", "return 'here'");
  EXPECT_EQ(eval("require('absent')"), "here");
  // The engine's own calls return the error view.
  LuaStack s = env->do_file("missing");
  EXPECT_TRUE(s.error);
  EXPECT_EQ(text(s), "script not loaded: missing");
  lua_settop(L, 0);
}

TEST_F(LuaTest, DofileGivesAFailingChunksErrorAsItsResult) {
  script("bad", "local x = nil\nreturn x.field");
  script("many", "return 1, 2, 3");
  EXPECT_EQ(eval("select('#', dofile('many'))"), "3");
  const std::string r = eval("dofile('bad')");
  EXPECT_EQ(r.substr(0, r.find('\n')), "bad.lua:2: attempt to index local 'x' (a nil value)");
}

TEST_F(LuaTest, PrintJoinsItsArgumentsWithTabsOnTheLuaLog) {
  const struct {
    const char* code;
    const char* logged;
  } cases[] = {
      {"print(1, nil, 'a')", "info [Lua] 1\tnil\ta\n"},
      {"print()", "info [Lua] \n"},
      {"print('100%s %d')", "info [Lua] 100%s %d\n"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(run(c.code), "ok");
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.code << ": " << log.text();
  }
  const std::string r = run("tostring = function() return nil end print(1)");
  EXPECT_EQ(r.substr(0, r.find('\n')),
            "[string \"tostring = function() return nil end print(1)\"]:1: 'tostring' must return a string to 'print'");
}

TEST_F(LuaTest, ErrorsComeBackWithTheirTraceback) {
  script("scripts/deep",
         "function inner(v)\n"
         "  error(v)\n"
         "end\n"
         "function outer(v)\n"
         "  inner(v)\n"
         "  return 1\n"
         "end\n");
  ASSERT_FALSE(env->do_file("scripts/deep").error);
  lua_settop(L, 0);
  const struct {
    const char* value;  // pushed as the argument of outer
    const char* message;
  } cases[] = {
      {"'boom'", "scripts/deep.lua:2: boom\n"},
      {"{}", "(error object is a table value)\n"},
      {"42", "scripts/deep.lua:2: 42\n"},
  };
  for (const auto& c : cases) {
    env->execute_string((std::string("return ") + c.value).c_str());
    LuaStack s = env->call_global("outer", LuaStack(L, 0));
    ASSERT_TRUE(s.error);
    EXPECT_EQ(text(s), std::string(c.message) +
                           "stack traceback:\n"
                           "\t[C]: in function error\n"
                           "\tscripts/deep.lua:2: in function inner\n"
                           "\tscripts/deep.lua:5:in function <scripts/deep.lua:4>\n")
        << c.value;
    lua_settop(L, 0);
  }
}

TEST_F(LuaTest, CallingAMissingGlobalIsAnErrorViewAndTheStateStaysUsable) {
  LuaStack s = env->call_global("no_such_function");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.base, 0);
  EXPECT_EQ(text(s), "attempt to call a nil value\nstack traceback:\n");
  lua_settop(L, 0);
  EXPECT_EQ(eval("1 + 1"), "2");
  // Arguments above the frame, every result kept.
  run("function pair(a, b) return b, a end");
  lua_pushnumber(L, 7);  // below the frame: untouched
  LuaStack frame(L, lua_gettop(L));
  lua_pushnumber(L, 1);
  lua_pushstring(L, "x");
  LuaStack r = env->call_global("pair", frame);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.count(), 2);
  EXPECT_EQ(text(r, 1), "x");
  EXPECT_EQ(lua_tonumber(L, r.index(2)), 1);
  EXPECT_EQ(lua_tonumber(L, 1), 7);
  lua_settop(L, 0);
}

// The engine reads the globals raw: a script's metatable on them (a strict mode for undefined
// globals, an __index that keeps memory) runs no code for the engine's look-ups, which answer
// "absent" for what the table lacks and never raise.
TEST_F(LuaTest, GlobalLookUpsRunNoCodeOfAMetatableOnTheGlobals) {
  ASSERT_EQ(run("function present() return 'here' end looked = 0\n"
                "setmetatable(_G, {__index = function(_, k) rawset(_G, 'looked', looked + 1) "
                "error('undefined global ' .. k, 0) end})"),
            "ok");
  lua_pushnumber(L, 99);  // the caller's value stays
  EXPECT_FALSE(env->has_global("absent"));
  EXPECT_TRUE(env->global_is_nil("absent"));
  EXPECT_TRUE(env->has_global("present"));
  LuaStack g = env->get_global("absent");
  EXPECT_TRUE(lua_isnil(L, g.index(1)));
  lua_settop(L, 1);
  lua_pushnumber(L, 1);
  lua_pushnumber(L, 2);
  LuaStack missing = env->call_global("absent", LuaStack(L, 1));
  EXPECT_TRUE(missing.error);
  EXPECT_NE(text(missing).find("attempt to call a nil value"), std::string::npos) << text(missing);
  EXPECT_EQ(lua_gettop(L), 2);
  lua_settop(L, 1);
  LuaStack called = env->call_global("present", LuaStack(L, 1));
  EXPECT_FALSE(called.error);
  EXPECT_EQ(text(called), "here");
  EXPECT_EQ(lua_tonumber(L, 1), 99);
  lua_settop(L, 0);
  EXPECT_EQ(eval("rawget(_G, 'looked')"), "0");
  // Script code still reads through it.
  EXPECT_EQ(run("local _ = absent").rfind("undefined global absent\n", 0), 0u);
}

// What the engine runs protected (engine_pcall) takes its argument at its first look: a script
// handed that function and its very argument while it runs (a delivery's callback that finds
// them) and calling it gets the engine's refusal, not the engine's work a second time.
int g_deliveries = 0;
int deliver_to_script(lua_State* L) {
  void* argument = engine_call_argument(L);
  ++g_deliveries;
  lua_getglobal(L, "callback");
  lua_pushcfunction(L, deliver_to_script);
  lua_pushlightuserdata(L, argument);
  lua_call(L, 2, 0);
  return 0;
}

TEST_F(LuaTest, TheEnginesProtectedFunctionTakesItsArgumentOnlyOnce) {
  ASSERT_EQ(run("function callback(f, argument) if not tried then tried = true "
                "answer = tostring(select(2, pcall(f, argument))) end end"),
            "ok");
  int delivery = 0;
  g_deliveries = 0;
  EXPECT_EQ(engine_pcall(L, deliver_to_script, &delivery), 0) << lua_tostring(L, -1);
  lua_settop(L, 0);
  EXPECT_EQ(g_deliveries, 1);
  EXPECT_EQ(eval("answer"), "the engine's own function: scripts cannot call it");
}

TEST_F(LuaTest, ConsoleTextLoadsAsSourceOnly) {
  script("chunk", "return 5");
  const char* bytes = static_cast<const char*>(resources->get("lua", IdString64("chunk")));
  std::string binary(bytes + lua_resource::HEADER_SIZE, bytes + *reinterpret_cast<const u32*>(bytes));
  EXPECT_FALSE(env->compiles(binary.c_str()));
  const std::string r = run(binary);
  EXPECT_NE(r.find("attempt to load chunk with wrong mode"), std::string::npos) << r;
  EXPECT_TRUE(env->compiles("return 1"));
  EXPECT_FALSE(env->compiles("return +"));
  EXPECT_EQ(lua_gettop(L), 0);
}

// os.exit asks the program to end with the status after its ordered shutdown and returns; what is
// no status is an error naming the function and the argument.
TEST_F(LuaTest, OsExitRequestsAnExitWithItsStatus) {
  const struct {
    const char* call;
    i32 status;  // -1: refused
  } cases[] = {
      {"os.exit()", 0},       {"os.exit(true)", 0},  {"os.exit(false)", 1},    {"os.exit(3)", 3},
      {"os.exit(255)", 255},  {"os.exit(-1)", -1},   {"os.exit(256)", -1},     {"os.exit(1.5)", -1},
      {"os.exit(0/0)", -1},   {"os.exit('x')", -1},  {"os.exit({})", -1},
  };
  for (const auto& c : cases) {
    clear_exit_request();
    const std::string r = run(std::string(c.call) + "; after = true");
    if (c.status < 0) {
      EXPECT_NE(r.find("bad argument #1 to 'exit'"), std::string::npos) << c.call << r;
      EXPECT_FALSE(exit_requested()) << c.call;
    } else {
      EXPECT_EQ(r, "ok") << c.call;
      EXPECT_TRUE(exit_requested()) << c.call;
      EXPECT_EQ(requested_exit_status(), c.status) << c.call;
      EXPECT_EQ(eval("after"), "true") << c.call;
    }
  }
  // The first request's status stays.
  clear_exit_request();
  EXPECT_EQ(run("os.exit(4) os.exit(5)"), "ok");
  EXPECT_EQ(requested_exit_status(), 4);
  clear_exit_request();
}

// Neither the FFI nor native libraries nor files from disk are reachable from a script, and
// loadstring takes source only; io and os stay whole.
TEST_F(LuaTest, NoScriptReachesTheFfiNativeLibrariesOrBytecode) {
  const struct {
    const char* probe;
    const char* expected;
  } cases[] = {
      {"select(2, pcall(require, 'ffi'))", "script not loaded: ffi"},
      {"package.preload.ffi", "nil"},
      {"package.loaded.ffi", "nil"},
      {"package.loadlib", "nil"},
      {"#package.loaders", "0"},
      {"package.path .. package.cpath", ""},
      {"load", "nil"},
      {"loadfile", "nil"},
      {"loadstring('return 1 + 1')()", "2"},
      {"select(2, loadstring('return +', 'console'))", "[string \"console\"]:1: unexpected symbol near '+'"},
      {"select(2, loadstring(string.dump(function() return 1 end)))",
       "attempt to load chunk with wrong mode"},
      {"type(io.popen) .. type(io.open) .. type(os.execute) .. type(os.getenv)", "functionfunctionfunctionfunction"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eval(c.probe), c.expected) << c.probe;
  lua_getfield(L, LUA_REGISTRYINDEX, "_PRELOAD");
  ASSERT_TRUE(lua_istable(L, -1));
  lua_getfield(L, -1, "ffi");
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 0);
  // A binary chunk given to loadstring under another name is refused alike.
  script("chunk", "return 5");
  const char* bytes = static_cast<const char*>(resources->get("lua", IdString64("chunk")));
  lua_pushlstring(L, bytes + lua_resource::HEADER_SIZE, *reinterpret_cast<const u32*>(bytes) - lua_resource::HEADER_SIZE);
  lua_setglobal(L, "binary");
  EXPECT_EQ(eval("select(2, loadstring(binary, '=x'))"), "attempt to load chunk with wrong mode");
  EXPECT_EQ(lua_gettop(L), 0);
}

// Text under a budget is stopped with a Lua error once its time (or its instructions) ran out,
// also where it spends its time in a loop the JIT compiled before; afterwards the state runs
// compiled again and gives right results.
TEST_F(LuaTest, TextUnderABudgetStopsWithALuaErrorEvenInCompiledLoops) {
  ASSERT_EQ(run("function spin(n) local x = 0 for i = 1, n do x = x + i end return x end\n"
                "for i = 1, 300 do spin(1000) end"),
            "ok");
  const char* const endless[] = {"while true do end", "spin(1e15)",
                                 "coroutine.wrap(function() while true do spin(100) end end)()"};
  for (const char* text : endless) {
    const u64 start = performance_counter();
    {
      const LuaEnvironment::Budget budget(*env, 0.25);
      const std::string r = run(text);
      EXPECT_NE(r.find("stopped after 0.25 s (5 s by the clock): text from the console or the debugger runs within a budget of time"),
                std::string::npos)
          << text << ": " << r;
    }
    EXPECT_LT(counter_seconds(start, performance_counter()), 60.0) << text;
  }
  // The time is the thread's processor time, so a busy machine does not cut text short; a loop
  // that mostly waits is stopped by the clock, at twenty times the budget (its processor time
  // would take a minute or more to reach the budget: a fraction of a millisecond a round).
  lua_register(L, "nap", [](lua_State*) {
    sleep_milliseconds(50);
    return 0;
  });
  {
    const u64 start = performance_counter();
    const LuaEnvironment::Budget budget(*env, 0.1);
    const std::string r = run("while true do nap() for i = 1, 100 do end end");
    EXPECT_NE(r.find("stopped after 0.1 s (2 s by the clock): "), std::string::npos) << r;
    const f64 took = counter_seconds(start, performance_counter());
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 60.0);
  }
  {
    const LuaEnvironment::Budget budget(*env, 600.0, 5000);
    // A budget within a budget gives the outer one back when it ends.
    {
      const LuaEnvironment::Budget inner(*env, 600.0, 20000);
      const std::string r = run("spin(1e15)");
      EXPECT_NE(r.find("stopped after 20000 instructions"), std::string::npos) << r;
    }
    const std::string r = run("spin(1e15)");
    EXPECT_NE(r.find("stopped after 5000 instructions"), std::string::npos) << r;
  }
  EXPECT_EQ(eval("jit.status()"), "true");
  EXPECT_EQ(eval("spin(100000)"), "5000050000");
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaTest, APanicReportsItsMessageVerbatim) {
  // An error with no protected call around it unwinds to the test's own handler here, so the
  // handler is called as Lua calls it when nothing catches the error.
  const lua_CFunction panic = lua_atpanic(L, nullptr);
  lua_atpanic(L, panic);
  lua_pushstring(L, "100% broken %s");
  EXPECT_FATAL(panic(L), "100% broken %s");
  lua_settop(L, 0);
  lua_pushnumber(L, 1);
  lua_pushnil(L);
  EXPECT_FATAL(panic(L), "Unknown lua error");
  lua_settop(L, 0);
  EXPECT_FATAL(panic(L), "Unknown lua error");
}

// table.insert's refusal of a position below 1 is the runtime's own (scripts/build-luajit patches
// it): a state over a runtime whose insert takes such a position does not start.
TEST_F(LuaTest, ARuntimeWhoseInsertTakesAnyPositionEndsTheStartUp) {
  lua_State* bare = luaL_newstate();
  luaL_openlibs(bare);
  luaL_dostring(bare, "table.insert = function() end");
  EXPECT_FATAL(open_sandbox(bare), "The runtime's table.insert takes a position below 1, which would move values "
                                   "without end inside one call: the engine runs on the LuaJIT scripts/build-luajit "
                                   "builds");
  lua_close(bare);
}

TEST_F(LuaTest, AWrapperChunkThatDoesNotLoadEndsTheStartUp) {
  // The start-up would otherwise go on with the library function the wrapper guards unguarded.
  const char broken[] = "local insert = ...\nreturn function(";
  EXPECT_FATAL(load_wrapper(L, broken, sizeof broken - 1, "insert", "table"),
               "The scripts' wrapper of table.insert does not load, so its guard would be off: insert:2: "
               "<name> or '...' expected near '<eof>'");
  lua_settop(L, 0);
  const char sound[] = "return 1";
  load_wrapper(L, sound, sizeof sound - 1, "insert", "table");
  EXPECT_TRUE(lua_isfunction(L, -1));
  lua_settop(L, 0);
}

// The libraries' wrappers are compiled once; every later state loads the bytecode of the first.
// They read as their text in every state, chunk names and lines alike, and guard as before.
TEST_F(LuaTest, EveryStateHasTheLibrariesWrappersAsTheirText) {
  LuaEnvironment second(resources.get(), LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
  for (LuaEnvironment* e : {env.get(), &second}) {
    LuaStack s = e->execute_string(
        "local r, x = debug.getinfo(string.rep, 'S'), debug.getinfo(xpcall, 'S')\n"
        "return r.source .. ':' .. r.linedefined .. ' ' .. x.source .. ':' .. x.linedefined .. ' ' ..\n"
        "  select(2, xpcall(error, function(m) return 'handled ' .. m end, 'boom', 0)) .. ' ' .. string.rep('ab', 2, ',')");
    lua_State* state = e->state();
    ASSERT_FALSE(s.error) << lua_tostring(state, s.index(1));
    EXPECT_STREQ(lua_tostring(state, s.index(1)), "=rep:2 =xpcall:2 handled boom ab,ab");
    lua_settop(state, 0);
  }
}

int add_upvalue(lua_State* L) {
  lua_pushnumber(L, luaL_checknumber(L, 1) + *static_cast<f64*>(lua_touserdata(L, lua_upvalueindex(1))));
  return 1;
}
int called(lua_State* L) {
  lua_pushstring(L, "called");
  return 1;
}
int count_upvalues(lua_State* L) {
  lua_pushboolean(L, lua_touserdata(L, lua_upvalueindex(1)) == nullptr);
  return 1;
}
int refuses(lua_State* L) { argument_error(L, 1, "refused"); }

TEST_F(LuaTest, ModulesHoldTheirFunctionsMetamethodsAndName) {
  f64 ten = 10;
  env->add_module_function("Thing", "add", add_upvalue, &ten);
  env->add_module_function("Thing", "plain", count_upvalues);
  env->add_module_metamethod("Thing", "__call", called);
  env->set_global_function("greet", called);
  EXPECT_EQ(lua_gettop(L), 0);
  const struct {
    const char* code;
    const char* result;
  } cases[] = {
      {"Thing.add(5)", "15"},  {"Thing.plain()", "true"}, {"Thing()", "called"},
      {"Thing._name", "Thing"}, {"Thing.__index == Thing", "true"}, {"greet()", "called"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eval(c.code), c.result) << c.code;
  // Functions of modules taken in turn go each to its own module, whatever holds the module's
  // name; each is named by its module in argument errors.
  std::string module = "Other";
  env->add_module_function(module.c_str(), "refuses", refuses);
  module = "Thing";
  env->add_module_function(module.c_str(), "refuses", refuses);
  module = "Other";
  env->add_module_function(module.c_str(), "plain", count_upvalues);
  EXPECT_EQ(eval("Other.plain()"), "true");
  EXPECT_EQ(eval("Thing.plain == Other.plain"), "false");
  EXPECT_EQ(eval("Other.add"), "nil");
  for (const char* m : {"Thing", "Other"})
    EXPECT_NE(run(std::string("local f = ") + m + ".refuses f()").find(std::string("bad argument #1 to '") + m +
                                                                     ".refuses' (refused)"),
              std::string::npos)
        << m;
  lua_getfield(L, LUA_REGISTRYINDEX, "Thing");
  lua_getglobal(L, "Thing");
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_settop(L, 0);
  lua_pushnil(L);
  EXPECT_FATAL(env->add_module_function("Thing", "x", called), "Assertion failed: lua_gettop(L) == 0\n");
  EXPECT_FATAL(env->set_global_function("x", called), "Assertion failed: lua_gettop(L) == 0\n");
  EXPECT_FATAL(env->add_module_metamethod("Thing", "x", called), "Assertion failed: lua_gettop(L) == 0\n");
  lua_settop(L, 0);
  // The one metatable of light userdata.
  env->set_light_userdata_metatable("Thing");
  lua_pushlightuserdata(L, &ten);
  lua_setglobal(L, "p");
  EXPECT_EQ(eval("p.add(1)"), "11");
}

TEST_F(LuaTest, ReloadingRunsTheRequiredModulesAgainInLoadOrderAndGoesOnAfterAFailure) {
  script("a", "order = (order or '') .. 'a' return {}");
  script("b", "order = (order or '') .. 'b' if reloading then error('b fails') end");
  script("c", "require('a') order = (order or '') .. 'c' return 3");
  ASSERT_EQ(run("require('c') require('b') require('a')"), "ok");
  EXPECT_EQ(eval("order"), "acb");
  run("before = package.loaded.a reloading = true");
  env->reload_packages();
  EXPECT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(eval("order"), "acbcab");  // in the order of the first requires; c finds a loaded
  EXPECT_EQ(eval("package.loaded.a == before"), "true");
  EXPECT_EQ(eval("package.loaded.c"), "3");
  // A script that is not ours and a library's entry are not run: no "bit" or "jit.opt".
  EXPECT_EQ(eval("type(package.loaded.bit)"), "table");
}

TEST_F(LuaTest, TwentyModulesReloadAHundredTimes) {
  std::string all;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "module" + std::to_string(i);
    script(name, "local t = {} for i = 1, 100 do t[i] = {i, 'x' .. i} end runs_" + std::to_string(i) +
                     " = (runs_" + std::to_string(i) + " or 0) + 1 return t");
    all += "require('" + name + "') ";
  }
  ASSERT_EQ(run(all), "ok");
  for (int n = 0; n < 100; ++n)
    env->reload_packages();
  EXPECT_EQ(eval("runs_0 + runs_19"), "202");
  EXPECT_EQ(lua_gettop(L), 0);
}

// Gives its first `left` allocations to the backing allocator and then nothing.
class RunningDryAllocator : public Allocator {
public:
  explicit RunningDryAllocator(Allocator& backing) : Allocator(nullptr), _backing(backing) {}
  void* allocate(u32 size, u32 align) override { return left == 0 ? nullptr : (--left, _backing.allocate(size, align)); }
  void deallocate(void* p) override { _backing.deallocate(p); }
  u32 allocated_size(const void* p) override { return _backing.allocated_size(p); }
  u32 left = ~0u;

private:
  Allocator& _backing;
};

TEST_F(LuaTest, RunningOutOfMemoryIsALuaErrorNotAnEngineStop) {
  const char* hungry = "local t = {} for i = 1, 1e7 do t[i] = {i} end";
  {
    LuaEnvironment small(nullptr, 4u << 20, &allocator);
    LuaStack s = small.execute_string(hungry);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(std::string(lua_tostring(small.state(), -1)),
              "the text: not enough memory (the scripts hold 4 of their 4 MiB: the setting \"lua_memory_limit_mb\")");
    // Within the limit, but for the engine's own values: the text of the error.
    EXPECT_LE(small.lua_memory(), (4u << 20) + 1024);
    lua_settop(small.state(), 0);
    lua_gc(small.state(), LUA_GCCOLLECT, 0);
    EXPECT_FALSE(small.execute_string("return 1").error);  // usable again once collected
  }
  {
    // One block past the limit is named: what the scripts hold may be little beside it.
    LuaEnvironment small(nullptr, 16u << 20, &allocator);
    LuaStack s = small.execute_string("local s = string.rep('x', 6 * 2^20) return s .. s .. s");
    ASSERT_TRUE(s.error);
    const std::string text = lua_tostring(small.state(), -1);
    EXPECT_EQ(text.rfind("the text: not enough memory for a block of ", 0), 0u) << text;
    EXPECT_NE(text.find(" MiB (the scripts hold "), std::string::npos) << text;
    EXPECT_NE(text.find(" of their 16 MiB: the setting \"lua_memory_limit_mb\")"), std::string::npos) << text;
    lua_settop(small.state(), 0);
  }
  {
    RunningDryAllocator dry(allocator);
    LuaEnvironment drying(nullptr, LuaEnvironment::DEFAULT_MEMORY_LIMIT, &dry);
    lua_settop(drying.state(), 0);
    dry.left = 2000;
    LuaStack s = drying.execute_string(hungry);
    ASSERT_TRUE(s.error);
    // The engine could not make its own text either: Lua's stays.
    EXPECT_EQ(std::string(lua_tostring(drying.state(), -1)), "not enough memory");
    lua_settop(drying.state(), 0);
    dry.left = ~0u;
  }
  // Blocks of 2^32 bytes or more are refused; every block is 16-byte aligned.
  void* user;
  lua_Alloc f = lua_getallocf(L, &user);
  EXPECT_EQ(f(user, nullptr, 0, size_t(1) << 32), nullptr);
  for (size_t size : {1, 8, 24, 100, 4096}) {
    void* p = f(user, nullptr, 0, size);
    EXPECT_EQ(uintptr_t(p) % 16, 0u) << size;
    EXPECT_EQ(f(user, p, size, 0), nullptr);
  }
}

// Scripts that hold all the memory they may leave the engine its own work on the state between
// and around their calls (a call's message handler, the values it pushes, the text it compiles):
// the scripts' next allocation fails, with an error naming the function called, and once they
// let go everything runs as before.
TEST_F(LuaTest, ScriptsAtTheirMemoryLimitLeaveTheEngineItsWork) {
  LuaEnvironment small(nullptr, 4u << 20, &allocator);
  lua_State* S = small.state();
  // Filled to near the limit: ever smaller strings until none fits, then tables of no string until
  // none fits, and again once what the failed attempts left is collected, until a round adds
  // nothing. Everything the fill allocates outside its protected calls is made before it starts.
  // The fill may still stop some kilobytes short (about 11 KiB has been seen, in one run of a few):
  // the runtime's own tables, its strings' table among them, grow and shrink by halves, and a half
  // that no longer fits fails whatever the script asked for. The engine's texts below take more
  // than the margin allowed for that, so they pass the limit whatever the fill left. (Interpreted:
  // the runtime's compiled code does not survive a memory error caught by a pcall inside a
  // compiled loop.)
  ASSERT_FALSE(small.execute_string("jit.off() n = 0\n"
                                    "function fill()\n"
                                    "  local size = 65536\n"
                                    "  local function add() n = n + 1 held = {held, string.rep('x', size) .. n} end\n"
                                    "  local function link() held = {held} end\n"
                                    "  while size >= 1 do\n"
                                    "    if not pcall(add) then size = math.floor(size / 2) end\n"
                                    "  end\n"
                                    "  while pcall(link) do end\n"
                                    "end\n"
                                    "function grow() local t = {} for i = 1, 1e4 do t[i] = {i} end end")
                   .error);
  lua_settop(S, 0);
  for (u64 filled = 0; small.lua_memory() > filled;) {
    filled = small.lua_memory();
    ASSERT_FALSE(small.call_global("fill").error) << lua_tostring(S, -1);
    lua_settop(S, 0);
    lua_gc(S, LUA_GCCOLLECT, 0);
  }
  const u64 margin = 32u << 10;
  EXPECT_GT(small.lua_memory(), (4u << 20) - margin);
  const std::string text(100, 't');
  for (int i = 0; i < 400; ++i)
    lua_pushfstring(S, "the engine's text %d: %s", i, text.c_str());
  lua_settop(S, 0);
  for (int round = 0; round < 3; ++round) {
    const LuaStack grown = small.call_global("grow");
    ASSERT_TRUE(grown.error);
    EXPECT_EQ(std::string(lua_tostring(S, -1)),
              "grow: not enough memory (the scripts hold 4 of their 4 MiB: the setting \"lua_memory_limit_mb\")");
    lua_settop(S, 0);
  }
  EXPECT_FALSE(small.execute_string("held = nil").error);
  lua_settop(S, 0);
  lua_gc(S, LUA_GCCOLLECT, 0);
  EXPECT_FALSE(small.call_global("grow").error) << lua_tostring(S, -1);
  lua_settop(S, 0);
}

TEST_F(LuaTest, TheBudgetComesFromTheSettings) {
  const struct {
    const char* settings;
    u64 limit;
  } cases[] = {
      {"lua_memory_limit_mb = 16", 16ull << 20},
      {"other = 1", LuaEnvironment::DEFAULT_MEMORY_LIMIT},
      {"lua_memory_limit_mb = 0", LuaEnvironment::DEFAULT_MEMORY_LIMIT},
      {"lua_memory_limit_mb = \"big\"", LuaEnvironment::DEFAULT_MEMORY_LIMIT},
  };
  for (const auto& c : cases) {
    DynamicConfigValue root(allocator);
    parse_simplified_json(c.settings, c.settings + strlen(c.settings), root);
    u32 size;
    void* blob = make_const_config(root, size, allocator);
    EXPECT_EQ(LuaEnvironment::memory_limit(ConstConfigValue(blob)), c.limit) << c.settings;
    allocator.deallocate(blob);
  }
}

struct Guard {
  int* destroyed;
  ~Guard() { ++*destroyed; }
};
int g_destroyed = 0;
int raises_with_guard(lua_State* L) {
  Guard g{&g_destroyed};
  return luaL_error(L, "raised with %s", "a guard");
}
int reports_fatal(lua_State*) {
  Guard g{&g_destroyed};
  XERROR("fatal inside a binding");
  return 0;
}

TEST_F(LuaTest, ErrorsInBindingsUnwindTheirObjects) {
  env->set_global_function("raises", raises_with_guard);
  env->set_global_function("fatal", reports_fatal);
  g_destroyed = 0;
  const std::string r = run("raises()");
  EXPECT_EQ(r.substr(0, r.find('\n')), "[string \"raises()\"]:1: raised with a guard");
  EXPECT_EQ(g_destroyed, 1);
  // The tests' throwing fatal errors cross the Lua frames as a foreign exception.
  const std::string f = run("fatal()");
  EXPECT_EQ(f.substr(0, f.find('\n')), "C++ exception");
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_EQ(eval("1"), "1");
}

}  // namespace
}  // namespace tundra
