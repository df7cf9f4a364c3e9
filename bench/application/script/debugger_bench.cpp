// What the Lua debugger costs, run from a release build:
//   build/release/bin/bench_script --benchmark_filter=Debugger
// - A hot loop while a breakpoint waits in another script (a line hook, the JIT off) against the
//   same loop without a hook.
// - A halt's round trip (the tool reads "halted" and answers "continue" until "running") against
//   a "command" round trip on the same connection, pumped at the halt loop's pace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "application/script/lua_debugger.h"
#include "application/script/lua_environment.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/json.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/network/console_server.h"
#include "platform/net/socket.h"
#include "platform/os/clock.h"
#include "tests/support/loopback.h"

namespace tundra {
namespace {

const char LOOP[] =
    "function loop(n)\n"
    "  local s = 0\n"
    "  for i = 1, n do s = s + i % 7 end\n"
    "  return s\n"
    "end\n"
    "function halting()\n"
    "  local x = 1\n"
    "  return x\n"
    "end\n";

// A tool on a thread of its own: it answers each "halted" with "continue" and each "ping" with
// a "command".
class Tool {
public:
  explicit Tool(u32 port) {
    _fd = test::connect_loopback(port);
    if (_fd < 0)
      abort();
    _thread = std::thread([this] { run(); });
  }
  ~Tool() {
    ::shutdown(_fd, SHUT_RDWR);
    _thread.join();
    ::close(_fd);
  }

private:
  void answer(const char* line) {
    const size_t n = strlen(line);
    if (::send(_fd, line, n, MSG_NOSIGNAL) != ssize_t(n))
      return;
  }
  void run() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
      if (n <= 0)
        return;
      buffer.append(chunk, size_t(n));
      for (size_t lf; (lf = buffer.find('\n')) != std::string::npos; buffer.erase(0, lf + 1)) {
        const std::string line = buffer.substr(0, lf);
        if (line.find("\"message\" : \"halted\"") != std::string::npos)
          answer("{\"type\":\"lua_debugger\",\"command\":\"continue\"}\n");
        else if (line.find("\"type\" : \"ping\"") != std::string::npos)
          answer("{\"type\":\"command\",\"command\":\"pong\"}\n");
      }
    }
  }

  int _fd;
  std::thread _thread;
};

// An environment with its debugger on a console of the system's port, the loop loaded as the
// script "bench/loop.lua".
struct Debugging {
  Debugging() {
    if (!thread_allocator())
      create_thread_allocator();
    env = std::make_unique<LuaEnvironment>(nullptr);
    console = std::make_unique<ConsoleServer>(*default_allocator(), 0u);
    debugger = std::make_unique<LuaDebugger>(*env, *console);
    lua_State* L = env->state();
    if (luaL_loadbuffer(L, LOOP, sizeof LOOP - 1, "@bench/loop.lua") != 0 || lua_pcall(L, 0, 0, 0) != 0)
      abort();
    console->register_receiver("command", [](void* pongs, DynamicConfigValue&) { ++*static_cast<u64*>(pongs); }, &pongs);
  }
  ~Debugging() {
    console->unregister_receiver("command");
    debugger.reset();
    console.reset();
    env.reset();
  }
  void set_breakpoints(const char* json) {
    DynamicConfigValue m(*default_allocator());
    parse_json(json, json + strlen(json), m);
    debugger->handle_command(m);
  }
  void call(const char* name, int n) {
    lua_State* L = env->state();
    lua_getglobal(L, name);
    lua_pushnumber(L, n);
    if (lua_pcall(L, 1, 1, 0) != 0)
      abort();
    benchmark::DoNotOptimize(lua_tonumber(L, -1));
    lua_settop(L, 0);
  }
  void connect_tool() {
    tool = std::make_unique<Tool>(console->port());
    while (console->connection_count() == 0)
      console->update();
  }

  std::unique_ptr<LuaEnvironment> env;
  std::unique_ptr<ConsoleServer> console;
  std::unique_ptr<LuaDebugger> debugger;
  std::unique_ptr<Tool> tool;
  u64 pongs = 0;
};

constexpr int LOOP_ITERATIONS = 100000;

void BM_DebuggerHotLoopWithBreakpointElsewhere(benchmark::State& state) {
  Debugging d;
  d.set_breakpoints("{\"command\":\"set_breakpoints\",\"breakpoints\":{\"bench/other.lua\":[3]}}");
  for (auto _ : state)
    d.call("loop", LOOP_ITERATIONS);
  state.SetItemsProcessed(state.iterations() * LOOP_ITERATIONS);
}
BENCHMARK(BM_DebuggerHotLoopWithBreakpointElsewhere);

void BM_DebuggerHotLoopWithoutHook(benchmark::State& state) {
  Debugging d;
  for (auto _ : state)
    d.call("loop", LOOP_ITERATIONS);
  state.SetItemsProcessed(state.iterations() * LOOP_ITERATIONS);
}
BENCHMARK(BM_DebuggerHotLoopWithoutHook);

void BM_DebuggerHaltRoundTrip(benchmark::State& state) {
  Debugging d;
  d.connect_tool();
  d.set_breakpoints("{\"command\":\"set_breakpoints\",\"breakpoints\":{\"bench/loop.lua\":[7]}}");
  for (auto _ : state)
    d.call("halting", 0);
}
BENCHMARK(BM_DebuggerHaltRoundTrip)->UseRealTime();

void BM_DebuggerCommandRoundTrip(benchmark::State& state) {
  Debugging d;
  d.connect_tool();
  DynamicConfigValue ping(*default_allocator());
  ping["type"].set_string("ping");
  for (auto _ : state) {
    const u64 before = d.pongs;
    d.console->send(ping);
    for (;;) {
      d.console->update();
      if (d.pongs != before)
        break;
      sleep_milliseconds(LuaDebugger::HALT_PUMP_MILLISECONDS);
    }
  }
}
BENCHMARK(BM_DebuggerCommandRoundTrip)->UseRealTime();

}  // namespace
}  // namespace tundra
