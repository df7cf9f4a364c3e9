#include "application/script/lua_debugger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/json.h"
#include "foundation/network/console_server.h"
#include "platform/os/termination.h"
#include "tests/application/script/lua_fixture.h"
#include "tests/foundation/network/console_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/patience.h"

namespace tundra {
namespace {

// Every wait of these tests: it only bounds a failing test on a loaded machine.
constexpr f64 DEADLINE_SECONDS = test::PATIENCE_SECONDS;

// The tool's end: a real TCP client on a thread of its own.
class Tool {
public:
  explicit Tool(u32 port) : _client(port) {}

  // The next debugger reply (callstacks skipped unless asked for); "" when none came in time.
  std::string next(bool callstack = false) {
    std::string line;
    while (_client.read_line(line, DEADLINE_SECONDS)) {
      if (line.find("\"type\" : \"lua_debugger\"") == std::string::npos)
        continue;
      if (!callstack && line.find("\"message\" : \"callstack\"") != std::string::npos)
        continue;
      return line;
    }
    return "";
  }
  // A line of another type that holds the text, for the scripts' own signals.
  bool wait_for(const std::string& text) {
    std::string line;
    while (_client.read_line(line, DEADLINE_SECONDS))
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }
  void send(const std::string& json) { _client.write(json + "\n"); }
  void command(const std::string& name, const std::string& members = "") {
    send("{\"type\":\"lua_debugger\",\"command\":\"" + name + "\"" + (members.empty() ? "" : "," + members) + "}");
  }
  void close() { _client.close(); }

private:
  test::ConsoleClient _client;
};

std::string halted(const char* source, int line) {
  return "{ \"line\" : " + std::to_string(line) + ", \"message\" : \"halted\", \"source\" : \"" + source +
         "\", \"type\" : \"lua_debugger\"}";
}
const std::string RUNNING = "{ \"message\" : \"running\", \"type\" : \"lua_debugger\"}";
std::string evaluated(const std::string& text, const std::string& result) {
  return "{ \"message\" : \"evaluate\", \"result\" : \"" + result + "\", \"string\" : \"" + text +
         "\", \"type\" : \"lua_debugger\"}";
}

// Asked from C: Lua code would meet the hook.
bool jit_on(lua_State* L) {
  lua_getglobal(L, "jit");
  lua_getfield(L, -1, "status");
  EXPECT_EQ(lua_pcall(L, 0, 1, 0), 0);
  const bool on = lua_toboolean(L, -1);
  lua_pop(L, 2);
  return on;
}

class LuaDebuggerTest : public test::LuaTest {
protected:
  LuaDebuggerTest() {
    server = allocator.make_new<ConsoleServer>(allocator, 0u);
    debugger = std::make_unique<LuaDebugger>(*env, *server, &allocator);
    for (const char* type : {"command", "script"})
      server->register_receiver(type, &LuaDebuggerTest::record, this);
    global("pump", &LuaDebuggerTest::pump);
    global("notify", &LuaDebuggerTest::notify);
  }
  void TearDown() override {
    debugger.reset();
    for (const char* type : {"command", "script"})
      server->unregister_receiver(type);
    allocator.make_delete(server);
    LuaTest::TearDown();
  }

  // Runs the source as the script of that name.
  void load(const char* name, const char* source) {
    script(name, source);
    ASSERT_EQ(run(std::string("dofile('") + name + "')"), "ok");
  }
  void global(const char* name, lua_CFunction f) {
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, f, 1);
    lua_setglobal(L, name);
  }
  static LuaDebuggerTest& self(lua_State* L) {
    return *static_cast<LuaDebuggerTest*>(lua_touserdata(L, lua_upvalueindex(1)));
  }
  // The frame loop's pump, for scripts that run long.
  static int pump(lua_State* L) {
    self(L).server->update();
    sleep_milliseconds(1);
    return 0;
  }
  // Tells the tool that the script got somewhere.
  static int notify(lua_State* L) {
    DynamicConfigValue m(self(L).allocator);
    m["type"].set_string("test");
    m["message"].set_string(luaL_checkstring(L, 1));
    self(L).server->send(m);
    return 0;
  }
  // "command" and "script" messages as "type name", with whether a script was halted.
  static void record(void* user_data, DynamicConfigValue& m) {
    LuaDebuggerTest* t = static_cast<LuaDebuggerTest*>(user_data);
    const char* name = m.has("name") && m["name"].is_string() ? m["name"].to_string().c_str() : "?";
    t->dispatched.push_back(m["type"].to_string().c_str() + std::string(" ") + name +
                            (t->debugger->is_halted() ? " (halted)" : ""));
  }

  // Runs the conversation on the tool's thread and the code on this one once the tool said "go";
  // the code's result (tostring) or error.
  std::string debug(const std::string& code, const std::function<void(Tool&)>& conversation) {
    std::atomic<bool> done{false};
    std::thread tool([&] {
      Tool t(server->port());
      conversation(t);
      t.close();
      done = true;
    });
    pump_until([&] { return std::find(dispatched.begin(), dispatched.end(), "command go") != dispatched.end(); });
    const std::string result = eval(code);
    dispatched.push_back("returned " + result);
    pump_until([&] { return done.load(); });
    tool.join();
    // The server learns of the tool's leaving.
    pump_until([&] { return server->connection_count() == 0; });
    return result;
  }
  template <class Done> void pump_until(Done&& d) {
    const u64 start = performance_counter();
    while (!d() && counter_seconds(start, performance_counter()) < DEADLINE_SECONDS) {
      server->update();
      sleep_milliseconds(1);
    }
    EXPECT_TRUE(d());
  }

  ConsoleServer* server = nullptr;
  std::unique_ptr<LuaDebugger> debugger;
  std::vector<std::string> dispatched;
};

// Lets the code run.
void go(Tool& t) { t.send("{\"type\":\"command\",\"name\":\"go\"}"); }

// Sets breakpoints at the lines (a JSON list) of one source, lets the code run and returns the
// first reply, the halt.
std::string start_at(Tool& t, const std::string& source, const std::string& lines, bool callstack = false) {
  t.command("set_breakpoints", "\"breakpoints\":{\"" + source + "\":[" + lines + "]}");
  go(t);
  return t.next(callstack);
}

// Line numbers matter: each is shown at its right.
const char A_LUA[] =
    "local function leaf(x)\n"                // 1
    "  local y = x + 1\n"                     // 2
    "  return y\n"                            // 3
    "end\n"                                   // 4
    "local function tail2(x) return leaf(x) end\n"  // 5
    "local function tail1(x)\n"               // 6
    "  return tail2(x)\n"                     // 7
    "end\n"                                   // 8
    "function main()\n"                       // 9
    "  local a = leaf(1)\n"                   // 10
    "  local b = tail1(2)\n"                  // 11
    "  local c = math.floor(3.5)\n"           // 12
    "  local s = leaf(10)\n"                  // 13
    "  return a + b + c + s\n"                // 14
    "end\n";                                  // 15
const char* const A = "@scripts/a.lua";

// Ends a conversation: no breakpoints, and the script goes on.
void finish(Tool& t) {
  t.command("set_breakpoints", "\"breakpoints\":{}");
  t.command("continue");
  EXPECT_EQ(t.next(), RUNNING);
}

TEST_F(LuaDebuggerTest, BreakpointHaltsWithTheCallStack) {
  load("scripts/a", A_LUA);
  const std::string result = debug("main()", [](Tool& t) {
    EXPECT_EQ(start_at(t, "scripts/a.lua", "10, 2", true), halted(A, 10));
    EXPECT_EQ(t.next(true), "{ \"message\" : \"callstack\", \"stack\" : ["
                            " { \"function\" : \"main\", \"function_start_line\" : 9, \"line\" : 10, \"source\" : \"@scripts/a.lua\"},"
                            " { \"function_start_line\" : 0, \"line\" : 1, \"source\" : \"return tostring(main())\"}],"
                            " \"type\" : \"lua_debugger\"}");
    t.command("continue");
    EXPECT_EQ(t.next(), RUNNING);
    EXPECT_EQ(t.next(true), halted(A, 2));
    EXPECT_EQ(t.next(true), "{ \"message\" : \"callstack\", \"stack\" : ["
                            " { \"function\" : \"leaf\", \"function_start_line\" : 1, \"line\" : 2, \"source\" : \"@scripts/a.lua\"},"
                            " { \"function\" : \"main\", \"function_start_line\" : 9, \"line\" : 10, \"source\" : \"@scripts/a.lua\"},"
                            " { \"function_start_line\" : 0, \"line\" : 1, \"source\" : \"return tostring(main())\"}],"
                            " \"type\" : \"lua_debugger\"}");
    finish(t);
  });
  EXPECT_EQ(result, "19");
}

// Breakpoints past the first 32 lines, in other words of the line filter, halt as well.
TEST_F(LuaDebuggerTest, BreakpointsFarDownASourceHalt) {
  std::string source;
  for (int line = 1; line < 40; ++line)
    source += "-- line " + std::to_string(line) + "\n";
  source += "function far()\n  local x = 2\n";  // 40, 41
  for (int line = 42; line < 101; ++line)
    source += "  x = x + 1\n";
  source += "  return x\nend\n";  // 101, 102
  load("scripts/far", source.c_str());
  const std::string result = debug("far()", [](Tool& t) {
    EXPECT_EQ(start_at(t, "scripts/far.lua", "41, 101"), halted("@scripts/far.lua", 41));
    t.command("continue");
    EXPECT_EQ(t.next(), RUNNING);
    EXPECT_EQ(t.next(), halted("@scripts/far.lua", 101));
    finish(t);
  });
  EXPECT_EQ(result, "61");
}

// From a breakpoint, each command and the line it halts at next (all in scripts/a.lua).
TEST_F(LuaDebuggerTest, Stepping) {
  struct Case {
    const char* what;
    int breakpoint;
    std::vector<std::pair<const char*, int>> steps;
  };
  const Case cases[] = {
      {"over a call", 10, {{"step_over", 11}}},
      {"over a tail call", 11, {{"step_over", 12}}},
      {"over a built-in", 12, {{"step_over", 13}, {"step_over", 14}}},
      // The callee's call event stands at the line that defines it.
      {"into a callee", 10, {{"step_into", 1}, {"step_into", 2}, {"step_into", 3}, {"step_into", 11}}},
      {"into a chain of tail calls", 11, {{"step_into", 6}, {"step_into", 7}, {"step_into", 5}, {"step_into", 1}}},
      // A step out halts at the halted function's return; a step over from there in the caller.
      {"out of a callee", 2, {{"step_out", 3}, {"step_over", 11}}},
      {"out of a tail-called frame", 7, {{"step_out", 3}, {"step_over", 12}}},
      {"out of the outermost script function", 14, {{"step_out", 14}}},
  };
  load("scripts/a", A_LUA);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string result = debug("main()", [&](Tool& t) {
      EXPECT_EQ(start_at(t, "scripts/a.lua", std::to_string(c.breakpoint)), halted(A, c.breakpoint));
      // Only the first halt stands at the breakpoint.
      t.command("set_breakpoints", "\"breakpoints\":{}");
      for (const auto& [command, line] : c.steps) {
        t.command(command);
        EXPECT_EQ(t.next(), RUNNING) << command;
        EXPECT_EQ(t.next(), halted(A, line)) << command;
      }
      finish(t);
    });
    EXPECT_EQ(result, "19");
    dispatched.clear();
  }
}

// Reads and assignments of names reach the halted function's locals (the one its code sees), then
// the globals; what the converter and the evaluated text make leaves the halted function's
// temporaries as they were.
TEST_F(LuaDebuggerTest, EvaluateWhileHalted) {
  global("make_temp", [](lua_State* L) {
    lua_pushlightuserdata(L, LuaEnvironment::of(L).new_temp_vector3({f32(luaL_checknumber(L, 1)), 0, 0}));
    return 1;
  });
  global("temp_x", [](lua_State* L) {
    const auto* t = static_cast<const TempVector3*>(lua_touserdata(L, 1));
    lua_pushnumber(L, t->tag == VECTOR3_TAG ? t->value.x : -1);
    return 1;
  });
  load("scripts/e",
         "function to_console_line(v) make_temp(99) return '<' .. tostring(v) .. '>' end\n"  // 1
         "flag = 'global'\n"                                                                 // 2
         "function probe(k)\n"                                                               // 3
         "  local n = 5\n"                                                                   // 4
         "  local flag = false\n"                                                            // 5
         "  local v = make_temp(7)\n"                                                        // 6
         "  local n = n + 1\n"                                                               // 7
         "  return n .. ' ' .. temp_x(v) .. ' ' .. tostring(flag)\n"                         // 8
         "end\n");
  const std::string result = debug("probe('key')", [](Tool& t) {
    EXPECT_EQ(start_at(t, "scripts/e.lua", "8"), halted("@scripts/e.lua", 8));
    const std::pair<const char*, const char*> cases[] = {
        {"n", "<6>"},  // the later of two locals of the name
        {"flag", "<false>"},
        {"k", "<key>"},  // the halted function's parameter, not the evaluator's
        {"k .. flag2", "<key2>"},
        {"n = n * 7", "<nil>"},
        {"g = n * 2", "<nil>"},
        {"{} + n", "[string \\\"{} + n\\\"]:1: attempt to perform arithmetic on a table value"},
        {"1 +", "[string \\\"1 +\\\"]:1: unexpected symbol near '1'"},
        // Text only: bytecode is refused.
        {"\\u001bLJ", "attempt to load chunk with wrong mode"},
    };
    t.command("evaluate", "\"string\":\"flag2 = 2\"");
    EXPECT_EQ(t.next(), evaluated("flag2 = 2", "<nil>"));
    for (const auto& [text, result] : cases) {
      t.command("evaluate", std::string("\"string\":\"") + text + "\"");
      EXPECT_EQ(t.next(), evaluated(text, result));
    }
    // At its return the function's locals are still there.
    t.command("step_out");
    EXPECT_EQ(t.next(), RUNNING);
    EXPECT_EQ(t.next(), halted("@scripts/e.lua", 8));
    t.command("evaluate", "\"string\":\"n\"");
    EXPECT_EQ(t.next(), evaluated("n", "<42>"));
    finish(t);
  });
  EXPECT_EQ(result, "42 7 false");
  EXPECT_EQ(eval("g"), "84");
  EXPECT_EQ(eval("flag"), "global");
}

// Under a script's strict mode for globals (reading an undefined one is an error) a converter
// that is not defined is none: the evaluation answers through tostring, and errors of the text
// are its answer.
TEST_F(LuaDebuggerTest, EvaluationSurvivesAStrictModeForGlobals) {
  ASSERT_EQ(run("setmetatable(_G, {__index = function(_, k) error('undefined global ' .. k, 0) end})"), "ok");
  EXPECT_EQ(debugger->evaluate("1 + 1"), "2");
  EXPECT_EQ(debugger->evaluate("absent"), "undefined global absent");
  ASSERT_EQ(run("setmetatable(_G, nil)"), "ok");
}

// Evaluated text that never ends is stopped by the budget of text from outside with an error
// that comes back as the reply, whether a script is halted or not, and the script goes on.
TEST_F(LuaDebuggerTest, AnEndlessEvaluationStopsWithinItsBudget) {
  const char* const endless[] = {"while true do end", "repeat local x = {} until false",
                                 "coroutine.wrap(function() while true do end end)()"};
  for (const char* text : endless) {
    // The budget is a second of the thread's processor time, or twenty by the clock when the text
    // mostly waits: a busy machine may take longer than a second by the clock, never much longer
    // than twenty (the look that sees it spent comes within milliseconds of the thread's time, which
    // a loaded machine may stretch to seconds).
    const u64 start = performance_counter();
    const u64 start_cpu = thread_cpu_nanoseconds();
    const std::string result = debugger->evaluate(text);
    EXPECT_NE(result.find("stopped after 1 s"), std::string::npos) << text << ": " << result;
    const f64 cpu = f64(thread_cpu_nanoseconds() - start_cpu) * 1e-9;
    EXPECT_LT(cpu, LuaEnvironment::TEXT_BUDGET_SECONDS + 0.5) << text;
    EXPECT_LT(counter_seconds(start, performance_counter()),
              LuaEnvironment::TEXT_BUDGET_SECONDS * LuaEnvironment::WALL_SECONDS_PER_BUDGET_SECOND + 30.0)
        << text;
  }
  EXPECT_TRUE(jit_on(L));
  load("scripts/e", "function probe()\n"  // 1
                    "  local n = 5\n"     // 2
                    "  return n + 1\n"    // 3
                    "end\n");
  const std::string result = debug("probe()", [&](Tool& t) {
    EXPECT_EQ(start_at(t, "scripts/e.lua", "3"), halted("@scripts/e.lua", 3));
    for (const char* text : endless) {
      t.command("evaluate", std::string("\"string\":\"") + text + "\"");
      const std::string reply = t.next();
      EXPECT_NE(reply.find("stopped after 1 s"), std::string::npos) << text << ": " << reply;
    }
    t.command("evaluate", "\"string\":\"n\"");
    EXPECT_EQ(t.next(), evaluated("n", "5"));
    finish(t);
  });
  EXPECT_EQ(result, "6");
  EXPECT_TRUE(jit_on(L));
}

// A script that runs long while the frame loop pumps the console (here the script pumps it),
// until the global stop is set.
const char LOOP_LUA[] =
    "function spin()\n"                               // 1
    "  stop = false\n"                                // 2
    "  local n = 0\n"                                 // 3
    "  while not stop do\n"                           // 4
    "    n = n + 1\n"                                 // 5
    "    if n % 1000 == 0 then pump() end\n"          // 6
    "    if n == 200000 then notify('hot') end\n"     // 7
    "  end\n"                                         // 8
    "  return n >= 1000\n"                            // 9
    "end\n";                                          // 10

// Ends a conversation with the loop: it stops even when it never halted.
void stop_loop(Tool& t) {
  finish(t);
  t.command("evaluate", "\"string\":\"stop = true\"");
  EXPECT_EQ(t.next(), evaluated("stop = true", "nil"));
}

TEST_F(LuaDebuggerTest, BreakHaltsARunningLoop) {
  load("scripts/loop", LOOP_LUA);
  const std::string result = debug("spin()", [](Tool& t) {
    go(t);
    EXPECT_TRUE(t.wait_for("\"message\" : \"hot\""));
    t.command("break");
    const std::string at = t.next();
    bool in_loop = false;
    for (int line = 4; line <= 7; ++line)
      in_loop = in_loop || at == halted("@scripts/loop.lua", line);
    EXPECT_TRUE(in_loop) << at;
    t.command("evaluate", "\"string\":\"stop = n > 0\"");
    EXPECT_EQ(t.next(), evaluated("stop = n > 0", "nil"));
    stop_loop(t);
  });
  EXPECT_EQ(result, "true");
  EXPECT_EQ(debugger->hook_mask(), 0);
}

// The loop is compiled before the breakpoint comes; compiled code reports no lines until the
// traces are flushed.
TEST_F(LuaDebuggerTest, BreakpointInALoopThatRanHot) {
  load("scripts/loop", LOOP_LUA);
  const std::string result = debug("spin()", [](Tool& t) {
    go(t);
    EXPECT_TRUE(t.wait_for("\"message\" : \"hot\""));
    t.command("set_breakpoints", "\"breakpoints\":{\"scripts/loop.lua\":[5]}");
    EXPECT_EQ(t.next(), halted("@scripts/loop.lua", 5));
    t.command("evaluate", "\"string\":\"stop = n > 0\"");
    EXPECT_EQ(t.next(), evaluated("stop = n > 0", "nil"));
    stop_loop(t);
  });
  EXPECT_EQ(result, "true");
  EXPECT_TRUE(jit_on(L));
}

TEST_F(LuaDebuggerTest, BreakpointInACoroutine) {
  load("scripts/c",
         "function in_coroutine()\n"                                  // 1
         "  local co = coroutine.create(function(a)\n"                // 2
         "    local inner = a * 2\n"                                  // 3
         "    return inner\n"                                         // 4
         "  end)\n"                                                   // 5
         "  local ok, r = coroutine.resume(co, 21)\n"                 // 6
         "  return r\n"                                               // 7
         "end\n");
  const std::string result = debug("in_coroutine()", [](Tool& t) {
    EXPECT_EQ(start_at(t, "scripts/c.lua", "4"), halted("@scripts/c.lua", 4));
    t.command("evaluate", "\"string\":\"inner + a\"");
    EXPECT_EQ(t.next(), evaluated("inner + a", "63"));
    finish(t);
  });
  EXPECT_EQ(result, "42");
}

// Nobody is left to resume the script, or the program is asked to end: it goes on, and the
// breakpoints go too.
TEST_F(LuaDebuggerTest, HaltEndsWhenTheToolLeavesOrTheProgramMustEnd) {
  load("scripts/a", A_LUA);
  for (const bool terminate : {false, true}) {
    if (terminate)
      catch_termination_requests();
    const std::string result = debug("main()", [&](Tool& t) {
      EXPECT_EQ(start_at(t, "scripts/a.lua", "2, 10"), halted(A, 10));
      if (terminate) {
        raise(SIGTERM);
        EXPECT_EQ(t.next(), RUNNING);
      }
    });
    if (terminate) {
      release_termination_requests();
      // The request stays seen until the requests are taken over again: cleared for the tests
      // that follow.
      catch_termination_requests();
      release_termination_requests();
    }
    EXPECT_EQ(result, "19") << terminate;
    EXPECT_EQ(debugger->breakpoint_count(), 0u);
    EXPECT_EQ(debugger->step_mode(), LuaDebugger::RUNNING);
    EXPECT_EQ(debugger->hook_mask(), 0);
    dispatched.clear();
  }
}

// Commands and scripts that come while a script is halted would run inside the halted function:
// they wait until it has gone on.
TEST_F(LuaDebuggerTest, MessagesSentWhileHaltedRunAfterwards) {
  load("scripts/a", A_LUA);
  const std::string result = debug("main()", [](Tool& t) {
    EXPECT_EQ(start_at(t, "scripts/a.lua", "10"), halted(A, 10));
    t.send("{\"type\":\"command\",\"name\":\"reload\"}");
    t.send("{\"type\":\"script\",\"name\":\"s\"}");
    // Its reply shows that the server has read the two before.
    t.command("evaluate", "\"string\":\"a\"");
    EXPECT_EQ(t.next(), evaluated("a", "nil"));
    finish(t);
  });
  EXPECT_EQ(dispatched, (std::vector<std::string>{"command go", "returned 19", "command reload", "script s"}));
}

// The message as the console hands it to the debugger.
void handle(LuaDebugger& d, Allocator& a, const std::string& json) {
  DynamicConfigValue m(a);
  parse_json(json.data(), json.data() + json.size(), m);
  d.handle_command(m);
}

std::string lines(u32 count) {
  std::string text;
  for (u32 i = 1; i <= count; ++i)
    text += (i > 1 ? "," : "") + std::to_string(i);
  return text;
}

// Each is logged on "Lua" and changes nothing; never fatal.
TEST_F(LuaDebuggerTest, MalformedMessagesAreLoggedAndIgnored) {
  const std::string usage = "usage: {\"type\": \"lua_debugger\", \"command\": \"set_breakpoints\"";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"type\":\"lua_debugger\"}", "error [Lua] Debugger message without a string \"command\" ignored; usage: {"},
      {"{\"command\":7}", "error [Lua] Debugger message without a string \"command\" ignored"},
      {"{\"command\":\"set_breakpoints\"}", "error [Lua] Debugger \"set_breakpoints\" without a \"breakpoints\" object ignored; " + usage},
      {"{\"command\":\"set_breakpoints\",\"breakpoints\":[1]}", "without a \"breakpoints\" object ignored"},
      {"{\"command\":\"set_breakpoints\",\"breakpoints\":{\"b.lua\":[1],\"c.lua\":5}}",
       "error [Lua] Debugger breakpoints of \"c.lua\" are not an array of lines, nothing changed; " + usage},
      {"{\"command\":\"set_breakpoints\",\"breakpoints\":{\"b.lua\":{}}}", "breakpoints of \"b.lua\" are not an array"},
      {"{\"command\":\"set_breakpoints\",\"breakpoints\":{\"b.lua\":[1,0]}}",
       "error [Lua] Debugger breakpoint 1 of \"b.lua\" is not a line from 1 to 2147483647, nothing changed; " + usage},
      {"{\"command\":\"set_breakpoints\",\"breakpoints\":{\"b.lua\":[-3]}}", "breakpoint 0 of \"b.lua\" is not a line"},
      {"{\"command\":\"set_breakpoints\",\"breakpoints\":{\"b.lua\":[2.5]}}", "breakpoint 0 of \"b.lua\" is not a line"},
      {"{\"command\":\"set_breakpoints\",\"breakpoints\":{\"b.lua\":[\"7\"]}}", "breakpoint 0 of \"b.lua\" is not a line"},
      {"{\"command\":\"set_breakpoints\",\"breakpoints\":{\"b.lua\":[2147483648]}}", "breakpoint 0 of \"b.lua\" is not a line"},
      {"{\"command\":\"set_breakpoints\",\"breakpoints\":{\"b.lua\":[" + lines(5000) + "],\"c.lua\":[" + lines(5001) + "]}}",
       "error [Lua] Debugger breakpoints past 10000, nothing changed; " + usage},
      {"{\"command\":\"evaluate\"}", "error [Lua] Debugger \"evaluate\" without a string \"string\" ignored; usage: {"},
      {"{\"command\":\"evaluate\",\"string\":[\"x = 1\"]}", "\"evaluate\" without a string \"string\" ignored"},
      {"{\"command\":\"jump\"}", "error [Lua] Unknown debugger command jump\n"},
  };
  handle(*debugger, allocator, "{\"command\":\"set_breakpoints\",\"breakpoints\":{\"a.lua\":[3]}}");
  handle(*debugger, allocator, "{\"command\":\"step_out\"}");
  for (const auto& [message, logged] : cases) {
    test::LogCapture capture;
    handle(*debugger, allocator, message);
    const std::string log = capture.text();
    EXPECT_NE(log.find(logged), std::string::npos) << message << "\n" << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(debugger->breakpoint_count(), 1u) << message;
    EXPECT_EQ(debugger->step_mode(), LuaDebugger::STEP_OUT) << message;
  }
  EXPECT_EQ(eval("x"), "nil");
  // The limit itself, and null members, pass.
  handle(*debugger, allocator,
         "{\"command\":\"set_breakpoints\",\"breakpoints\":{\"a.lua\":null,\"b.lua\":[" + lines(5000) + "],\"c.lua\":[" +
             lines(5000) + "]}}");
  EXPECT_EQ(debugger->breakpoint_count(), 10000u);
}

// The hook the step mode and the breakpoints need, and the JIT off while there is one.
TEST_F(LuaDebuggerTest, HookMaskByStepModeAndBreakpoints) {
  struct Case {
    const char* command;
    bool breakpoints;
    int mask;
  };
  const Case cases[] = {
      {"continue", false, 0},
      {"continue", true, LUA_MASKLINE},
      {"step_out", false, LUA_MASKCALL | LUA_MASKRET},
      {"step_out", true, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE},
      {"break", false, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE},
      {"step_into", false, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE},
      {"step_over", true, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE},
      {"continue", false, 0},
  };
  for (const Case& c : cases) {
    handle(*debugger, allocator,
           std::string("{\"command\":\"set_breakpoints\",\"breakpoints\":{") + (c.breakpoints ? "\"a.lua\":[3]" : "") + "}}");
    handle(*debugger, allocator, std::string("{\"command\":\"") + c.command + "\"}");
    EXPECT_EQ(debugger->hook_mask(), c.mask) << c.command;
    EXPECT_EQ(lua_gethookmask(L), c.mask) << c.command;
    EXPECT_EQ(jit_on(L), c.mask == 0) << c.command;
  }
}

TEST_F(LuaDebuggerTest, AtMostTenDebuggedStates) {
  std::vector<std::unique_ptr<LuaEnvironment>> envs;
  std::vector<std::unique_ptr<ConsoleServer>> servers;
  std::vector<std::unique_ptr<LuaDebugger>> debuggers;
  for (u32 i = 0; i < LuaDebugger::MAX_DEBUGGED_STATES; ++i) {
    envs.push_back(std::make_unique<LuaEnvironment>(nullptr, LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator));
    servers.push_back(std::make_unique<ConsoleServer>(allocator, 0u));
    if (i + 1 < LuaDebugger::MAX_DEBUGGED_STATES)
      debuggers.push_back(std::make_unique<LuaDebugger>(*envs.back(), *servers.back(), &allocator));
  }
  EXPECT_FATAL(LuaDebugger(*envs.back(), *servers.back(), &allocator), "Assertion failed: _size + 1 <= CAPACITY\n");
  // Nothing of the refused one stays behind: a debugger of that state can be made once one goes.
  debuggers.pop_back();
  debuggers.push_back(std::make_unique<LuaDebugger>(*envs.back(), *servers.back(), &allocator));
  debuggers.clear();
  servers.clear();
  envs.clear();
}

}  // namespace
}  // namespace tundra
