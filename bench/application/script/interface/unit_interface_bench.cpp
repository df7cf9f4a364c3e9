// The Unit module against the same work in C++ on 10,000 units of a 30-node resource in one
// world: setting node 1's local position (the matrix row, the dirty bit, the unit kept moving)
// and reading node 1's world position; and the unit data store against a field of a Lua table:
// Unit.set_data and Unit.get_data of one key against t.key = v and v = t.key.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "application/script/interface/if_math.h"
#include "application/script/interface/if_world_unit.h"
#include "application/script/lua_environment.h"
#include "bench/support/bench_world.h"

namespace tundra {
namespace {

// Lua functions and direct C++ loops run over the same spawned units, which UnitScripts keeps as
// pointers and also publishes to Lua as the global "units". lua_unit and lua_data pick a script
// function by name; the first visits the 10,000 units once per iteration, the second repeats one
// access DATA_LOOP times on a single unit or table. Item rates are therefore per unit or per
// access.
constexpr u32 UNITS = 10000;
constexpr int DATA_LOOP = 100000;

// The Unit functions are fetched into locals before the loops, so the table lookup is paid once
// per call and not per step. The readers add up what they read and return it. The table t is an
// upvalue shared by set_field and get_field.
const char* const SCRIPTS = R"(
function set_positions()
  local p = Vector3(1, 2, 3)
  local set = Unit.set_local_position
  for i = 1, #units do set(units[i], 1, p) end
end
function world_positions()
  local get = Unit.world_position
  local x = 0
  for i = 1, #units do x = x + get(units[i], 1).x end
  return x
end
function set_data(n)
  local u, set = units[1], Unit.set_data
  for i = 1, n do set(u, "health", i) end
end
function get_data(n)
  local u, get = units[1], Unit.get_data
  local x = 0
  for i = 1, n do x = x + get(u, "health") end
  return x
end
local t = {health = 0}
function set_field(n)
  for i = 1, n do t.health = i end
end
function get_field(n)
  local x = 0
  for i = 1, n do x = x + t.health end
  return x
end
)";

struct UnitScripts {
  // The environment is built from the world's resources, so world must be declared before env; it
  // is then also destroyed after it.
  UnitScripts() : world(0), env(world.resources) {
    for (u32 i = 0; i < UNITS; ++i)
      units.push_back(world.world->spawn_unit("units/bench", bench::pose_at(f32(i % 100), f32(i / 100), 0)));
    world.apply();
    load_math_interface(env);
    register_unit(env);
    lua_State* L = env.state();
    lua_createtable(L, int(UNITS), 0);
    LuaStack s(L, 0);
    for (u32 i = 0; i < UNITS; ++i) {
      s.push_unit_reference(units[i]->_reference);
      // The reference is on top of the stack and the table just below it, hence index -2; storing
      // pops the reference.
      lua_rawseti(L, -2, int(i + 1));
    }
    lua_setglobal(L, "units");
    if (env.execute_string(SCRIPTS).error)
      abort();
    lua_settop(L, 0);
  }
  // This body runs before the members are destroyed, so the world is still there to destroy the
  // units and apply the result.
  ~UnitScripts() {
    for (Unit* u : units)
      world.world->destroy_unit(u);
    world.apply();
  }
  // Functions declared without a parameter still receive the default 0, which Lua discards.
  void call(const char* name, int n = 0) {
    lua_State* L = env.state();
    lua_pushnumber(L, n);
    LuaStack s = env.call_global(name, LuaStack(L, 0));
    if (s.error) {
      fprintf(stderr, "%s\n", lua_tostring(L, s.index(1)));
      abort();
    }
    lua_settop(L, 0);
  }

  bench::BenchWorld world;
  LuaEnvironment env;
  std::vector<Unit*> units;
};

void lua_unit(benchmark::State& state, const char* global) {
  UnitScripts u;
  for (auto _ : state)
    u.call(global);
  state.SetItemsProcessed(i64(state.iterations()) * UNITS);
}
BENCHMARK_CAPTURE(lua_unit, set_local_position, "set_positions")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lua_unit, world_position, "world_positions")->Unit(benchmark::kMicrosecond);

// What Unit.set_local_position does, called directly.
void cpp_set_local_position(benchmark::State& state) {
  UnitScripts u;
  const Vector3 p{1, 2, 3};
  for (auto _ : state) {
    for (Unit* unit : u.units) {
      // Writes the translation row only, leaving the node's rotation and scale. Marking the node
      // and keeping the unit moving belong to the measured work; without them the C++ side would
      // do less than the binding.
      Matrix4x4& m = unit->_scene_graph.local[1];
      m.v[12] = p.x;
      m.v[13] = p.y;
      m.v[14] = p.z;
      unit->_scene_graph.mark_dirty(1);
      unit->_world->set_unit_moving(unit, 5);
    }
    // Makes the compiler treat the stores as seen, so it cannot drop them because the next
    // iteration writes the same values.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(i64(state.iterations()) * UNITS);
}
BENCHMARK(cpp_set_local_position)->Unit(benchmark::kMicrosecond);

void cpp_world_position(benchmark::State& state) {
  UnitScripts u;
  for (auto _ : state) {
    // Summing x gives the reads a result to keep, as world_positions does in Lua.
    f32 x = 0;
    for (Unit* unit : u.units)
      x += unit->_scene_graph.world[1].v[12];
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(i64(state.iterations()) * UNITS);
}
BENCHMARK(cpp_world_position)->Unit(benchmark::kMicrosecond);

void lua_data(benchmark::State& state, const char* global) {
  UnitScripts u;
  // Stores 1 under "health" before timing, so that get_data has a number to add from its first
  // step. The table field needs no such step, as t starts with health = 0.
  u.call("set_data", 1);
  for (auto _ : state)
    u.call(global, DATA_LOOP);
  state.SetItemsProcessed(i64(state.iterations()) * DATA_LOOP);
}
BENCHMARK_CAPTURE(lua_data, unit_set_data, "set_data")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lua_data, unit_get_data, "get_data")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lua_data, table_field_set, "set_field")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lua_data, table_field_get, "get_field")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
