// What the engine's script conventions cost against the bare Lua C API doing the same work, on one
// thread: a binding adding two temporary Vector3 values against a C function adding six numbers,
// the library calls the engine sizes before they copy (table.insert, string.format and rep,
// table.concat),
// pushing a temporary Vector3 against a 16-byte full userdata, and running a compiled 100 KB
// script against loading and running its source text.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "application/script/lua_environment.h"
#include "application/script/lua_resource.h"
#include "application/script/script_events.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/thread_registry.h"

namespace tundra {
namespace {

constexpr int CALLS = 1000;  // per call of the script's loop (below the temporaries' limit)

int vector3(lua_State* L) {
  LuaStack s(L, 0);
  s.push_vector3(Vector3{f32(s.get_number(1)), f32(s.get_number(2)), f32(s.get_number(3))});
  return 1;
}

int add_vector3(lua_State* L) {
  LuaStack s(L, 0);
  const Vector3& a = s.get_vector3(1);
  const Vector3& b = s.get_vector3(2);
  s.push_vector3(Vector3{a.x + b.x, a.y + b.y, a.z + b.z});
  return 1;
}

int add_numbers(lua_State* L) {
  for (int i = 1; i <= 3; ++i)
    lua_pushnumber(L, lua_tonumber(L, i) + lua_tonumber(L, i + 3));
  return 3;
}

// An environment with a resource manager for compiled scripts.
struct Scripts {
  Scripts() {
    if (!thread_allocator())
      create_thread_allocator();
    registry = std::make_unique<ThreadRegistry>("main");
    loader = std::make_unique<ResourceLoader>(*registry, nullptr);
    resources = std::make_unique<ResourceManager>(*loader);
    resources->register_type("lua", {nullptr, lua_resource::load, lua_resource::unload, nullptr, nullptr, nullptr});
    env = std::make_unique<LuaEnvironment>(resources.get());
    env->set_global_function("vector3", vector3);
    env->set_global_function("add_vector3", add_vector3);
    env->set_global_function("add_numbers", add_numbers);
    env->execute_string(
        "function vectors(n) local a, b = vector3(1, 2, 3), vector3(4, 5, 6) for i = 1, n do a = add_vector3(a, b) end end\n"
        "function numbers(n) local x, y, z = 1, 2, 3 for i = 1, n do x, y, z = add_numbers(x, y, z, 4, 5, 6) end end\n"
        "function inserts(n) local t = {} for i = 1, n do table.insert(t, i) end for i = 1, 8 do table.insert(t, 1, i) end "
        "end\n"
        "function strings(n) local s for i = 1, n do s = string.format('%d: %s', i, 'x') .. string.rep('ab', 4) end end\n"
        "function concats(n) local t = {'a', 'b', 'c', 'd'} for i = 1, n do local s = table.concat(t, ',') end end\n"
        "function new_tables(n) for i = 1, n do local t = {} table.insert(t, i) table.insert(t, 'x') end end\n"
        "function formats(n) local s for i = 1, n do s = string.format('%d', i) .. ' touches' end end\n");
    lua_settop(env->state(), 0);
  }
  ~Scripts() {
    env.reset();
    if (script)
      resources->unload("lua", IdString64("bench/big"), *default_allocator());
  }
  // Runs the global with n as its argument.
  void call(const char* name, int n) {
    lua_State* L = env->state();
    lua_pushnumber(L, n);
    LuaStack s = env->call_global(name, LuaStack(L, 0));
    if (s.error)
      abort();
    lua_settop(L, 0);
  }

  std::unique_ptr<ThreadRegistry> registry;
  std::unique_ptr<ResourceLoader> loader;
  std::unique_ptr<ResourceManager> resources;
  std::unique_ptr<LuaEnvironment> env;
  bool script = false;
};

// The script's loop of CALLS calls of a binding, through the global that runs it; with
// `interpreted`, within a budget, as text from the console or the debugger runs: the state runs
// interpreted then, and a wrapper written in Lua costs what the compiler took away before.
void run_loop(benchmark::State& state, const char* global, bool interpreted) {
  Scripts s;
  std::optional<LuaEnvironment::Budget> budget;
  if (interpreted)
    budget.emplace(*s.env, 3600.0);
  for (auto _ : state)
    s.call(global, CALLS);
  state.SetItemsProcessed(state.iterations() * CALLS);
}
void BM_ScriptLoop(benchmark::State& state, const char* global) { run_loop(state, global, false); }
void BM_ScriptLoopInterpreted(benchmark::State& state, const char* global) { run_loop(state, global, true); }
BENCHMARK_CAPTURE(BM_ScriptLoop, binding_adds_two_vector3, "vectors");
BENCHMARK_CAPTURE(BM_ScriptLoop, bare_function_adds_six_numbers, "numbers");
// The library calls whose results are sized before they copy, as a game's script calls them.
BENCHMARK_CAPTURE(BM_ScriptLoop, table_insert, "inserts");
BENCHMARK_CAPTURE(BM_ScriptLoop, string_format_and_rep, "strings");
BENCHMARK_CAPTURE(BM_ScriptLoop, table_concat, "concats");
// As a game's scripts call them each frame: table.insert into tables made for the call, and
// string.format joined with ".." (a label).
BENCHMARK_CAPTURE(BM_ScriptLoop, table_insert_into_new_tables, "new_tables");
BENCHMARK_CAPTURE(BM_ScriptLoop, string_format_joined, "formats");
BENCHMARK_CAPTURE(BM_ScriptLoopInterpreted, table_insert, "inserts");
BENCHMARK_CAPTURE(BM_ScriptLoopInterpreted, table_insert_into_new_tables, "new_tables");
BENCHMARK_CAPTURE(BM_ScriptLoopInterpreted, string_format_joined, "formats");

void BM_PushVector3(benchmark::State& state) {
  Scripts s;
  lua_State* L = s.env->state();
  LuaStack stack(L, 0);
  const Vector3 v{1, 2, 3};
  for (auto _ : state) {
    for (int i = 0; i < CALLS; ++i) {
      stack.push_vector3(v);
      lua_pop(L, 1);
    }
    s.env->clear_temporaries();  // as every call of a global does
  }
  state.SetItemsProcessed(state.iterations() * CALLS);
}
BENCHMARK(BM_PushVector3);

void BM_NewUserdata16(benchmark::State& state) {
  Scripts s;
  lua_State* L = s.env->state();
  const Vector3 v{1, 2, 3};
  for (auto _ : state) {
    for (int i = 0; i < CALLS; ++i) {
      void* p = lua_newuserdata(L, 16);
      memcpy(p, &v, sizeof v);
      lua_pop(L, 1);
    }
  }
  state.SetItemsProcessed(state.iterations() * CALLS);
}
BENCHMARK(BM_NewUserdata16);

// A contact delivered to a unit's script callback, which reads one of the event's vectors: the
// event table and its temporaries made, the call, and what the delivery gives back after it.
void BM_DeliverContactEvent(benchmark::State& state) {
  Scripts s;
  s.env->execute_string("function touched(unit, e) local p = e.point end");
  lua_settop(s.env->state(), 0);
  ScriptEvent e;
  e.type = EVENT_CONTACT;
  e.vectors[0] = Vector3{1, 2, 3};
  const ScriptCallback callback{"touched", ""};
  for (auto _ : state) {
    for (int i = 0; i < CALLS; ++i)
      call_event_callback(*s.env, callback, UnitReference(), e);
    s.env->clear_temporaries();  // as every call of a global does
  }
  state.SetItemsProcessed(state.iterations() * CALLS);
}
BENCHMARK(BM_DeliverContactEvent);

// About 100 KB of source: functions with locals, loops, tables and strings.
std::string big_source() {
  std::string source;
  for (int i = 0; source.size() < 100 * 1024; ++i) {
    const std::string n = std::to_string(i);
    source += "function f" + n + "(a, b)\n  local t = {x = a, y = b, name = 'function " + n +
              "'}\n  for i = 1, 10 do t.x = t.x + i * b end\n  if t.x > 100 then return t.name end\n  return t.x + " +
              n + "\nend\n";
  }
  return source;
}

void BM_DoFileOfACompiled100KBScript(benchmark::State& state) {
  Scripts s;
  const std::string source = big_source();
  u32 size;
  void* bytes = lua_resource::compile_source(*default_allocator(), source.data(), u32(source.size()),
                                             "bench/big.lua", true, size);
  s.resources->set("lua", IdString64("bench/big"), *default_allocator(), bytes);
  s.script = true;
  lua_State* L = s.env->state();
  for (auto _ : state) {
    if (s.env->do_file("bench/big").error)
      abort();
    lua_settop(L, 0);
  }
  state.SetBytesProcessed(state.iterations() * i64(source.size()));
}
BENCHMARK(BM_DoFileOfACompiled100KBScript);

void BM_LoadSourceOfThe100KBScript(benchmark::State& state) {
  Scripts s;
  const std::string source = big_source();
  lua_State* L = s.env->state();
  for (auto _ : state) {
    if (luaL_loadbuffer(L, source.data(), source.size(), "@bench/big.lua") != 0 || lua_pcall(L, 0, 0, 0) != 0)
      abort();
    lua_settop(L, 0);
  }
  state.SetBytesProcessed(state.iterations() * i64(source.size()));
}
BENCHMARK(BM_LoadSourceOfThe100KBScript);

}  // namespace
}  // namespace tundra
