// The math bindings against the same arithmetic in C++, and the engine's tostring of a number
// against the runtime's own, on one thread. Each Lua loop runs LOOP steps and rewinds the
// temporaries every REWIND steps (Script.set_temp_count), as a long-running script must.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "application/script/interface/if_script.h"
#include "application/script/interface/if_world_unit.h"
#include "application/script/lua_environment.h"
#include "foundation/math/math_types.h"
#include "foundation/memory/memory_globals.h"

namespace tundra {
namespace {

// Lua loops over the math bindings are timed against hand-written C++ loops with the same
// constants and step count. Environment compiles the script block once, and BM_Lua calls one of
// its global functions by name, so a new Lua case needs a function in the block and a
// BENCHMARK_CAPTURE line. One benchmark iteration is LOOP steps, and the item rate is steps per
// second. Looks, axis angles and the two tostring loops have no C++ counterpart here.
constexpr int LOOP = 1000000;

// The temporary counts are taken after the constants are made, so a rewind keeps w, r or m and
// drops what the loop made. A result carried on is itself such a temporary: its components are
// saved as plain numbers first and the vector is rebuilt after the rewind. Quaternions and
// matrices restart from the identity instead. With n = 1,000,000 there are 100 outer passes; n
// should be a multiple of REWIND, since 25,000 would give 2 passes and run only 20,000 steps.
const char* const SCRIPTS = R"(
local REWIND = 10000
function operators(n)
  local w, s = Vector3(0.5, 0.25, 0.125), 0.999
  local v = Vector3(1, 2, 3)
  local c1, c2, c3 = Script.temp_count()
  for outer = 1, n / REWIND do
    for i = 1, REWIND do v = v + w * s end
    local x, y, z = v.x, v.y, v.z
    Script.set_temp_count(c1, c2, c3)
    v = Vector3(x, y, z)
  end
end

function add(n)
  local w = Vector3(0.5, 0.25, 0.125)
  local v = Vector3(1, 2, 3)
  local c1, c2, c3 = Script.temp_count()
  for outer = 1, n / REWIND do
    for i = 1, REWIND do v = Vector3.add(v, w) end
    local x, y, z = v.x, v.y, v.z
    Script.set_temp_count(c1, c2, c3)
    v = Vector3(x, y, z)
  end
end

function quaternions(n)
  local r = Quaternion(Vector3(0, 0, 1), 0.001)
  local q = Quaternion.identity()
  local c1, c2, c3 = Script.temp_count()
  for outer = 1, n / REWIND do
    for i = 1, REWIND do q = Quaternion.multiply(q, r) end
    Script.set_temp_count(c1, c2, c3)
    q = Quaternion.quaternion(0, 0, 0, 1)
  end
end

-- The checked readers of directions: a look and a rotation about an axis per call.
function looks(n)
  local f, u = Vector3(0.3, 1, 0.2), Vector3(0, 0, 1)
  local c1, c2, c3 = Script.temp_count()
  for outer = 1, n / REWIND do
    for i = 1, REWIND do Quaternion.look(f, u) end
    Script.set_temp_count(c1, c2, c3)
  end
end

function axis_angles(n)
  local axis = Vector3(0, 0, 1)
  local c1, c2, c3 = Script.temp_count()
  for outer = 1, n / REWIND do
    for i = 1, REWIND do Quaternion.axis_angle(axis, 0.001) end
    Script.set_temp_count(c1, c2, c3)
  end
end

function matrices(n)
  local r = Matrix4x4(1, 0, 0, 0, 1, 0, 0, 0, 1, 0.1, 0.2, 0.3)
  local m = Matrix4x4.identity()
  local c1, c2, c3 = Script.temp_count()
  for outer = 1, n / REWIND do
    for i = 1, REWIND do m = Matrix4x4.multiply(m, r) end
    Script.set_temp_count(c1, c2, c3)
    m = Matrix4x4.identity()
  end
end

function transforms(n)
  local m = Matrix4x4(0, 1, 0, -1, 0, 0, 0, 0, 1, 0.1, 0.2, 0.3)
  local v = Vector3(1, 2, 3)
  local c1, c2, c3 = Script.temp_count()
  for outer = 1, n / REWIND do
    for i = 1, REWIND do v = Matrix4x4.transform(m, v) end
    local x, y, z = v.x, v.y, v.z
    Script.set_temp_count(c1, c2, c3)
    v = Vector3(x, y, z)
  end
end

-- The texts' lengths are summed, so that no loop drops its strings unmade.
function engine_tostring(n)
  local total = 0
  for i = 1, n do total = total + #tostring(i * 0.25) end
  return total
end

function runtime_tostring(n)
  local total = 0
  for i = 1, n do total = total + #runtime_tostring_function(i * 0.25) end
  return total
end
)";

struct Environment {
  Environment() {
    env = std::make_unique<LuaEnvironment>(nullptr);
    lua_State* L = env->state();
    // The runtime's function is saved under a second name before the interface is loaded, so
    // runtime_tostring can still reach it when the global tostring is the engine's. Loading first
    // would make both loops time the same function.
    lua_getglobal(L, "tostring");
    lua_setglobal(L, "runtime_tostring_function");
    load_job_script_interface(*env, moves);
    if (env->execute_string(SCRIPTS).error)
      abort();
    lua_settop(L, 0);
  }
  // Pushes n as the only argument on an empty stack, then calls the global. A Lua error prints its
  // message and aborts, since the time of a failed loop would mean nothing. The final lua_settop
  // drops any returned total, so the stack does not grow from iteration to iteration.
  void call(const char* name, int n) {
    lua_State* L = env->state();
    lua_pushnumber(L, n);
    LuaStack s = env->call_global(name, LuaStack(L, 0));
    if (s.error) {
      fprintf(stderr, "%s\n", lua_tostring(L, s.index(1)));
      abort();
    }
    lua_settop(L, 0);
  }
  // Declared before env, so it is destroyed after the environment whose interface was given it.
  UnitMoves moves{*default_allocator()};
  std::unique_ptr<LuaEnvironment> env;
};

// The environment is built before the timed loop, so compiling the scripts is not measured.
void BM_Lua(benchmark::State& state, const char* global) {
  Environment e;
  for (auto _ : state)
    e.call(global, LOOP);
  state.SetItemsProcessed(state.iterations() * LOOP);
}
BENCHMARK_CAPTURE(BM_Lua, operators_v_plus_w_times_s, "operators")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lua, vector3_add, "add")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lua, quaternion_multiply, "quaternions")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lua, matrix4x4_multiply, "matrices")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lua, quaternion_look, "looks")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lua, quaternion_axis_angle, "axis_angles")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lua, matrix4x4_transform, "transforms")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lua, engine_tostring_of_a_number, "engine_tostring")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lua, runtime_tostring_of_a_number, "runtime_tostring")->Unit(benchmark::kMillisecond);

// The same loops in C++.
void BM_CppOperators(benchmark::State& state) {
  // The same constants as in the Lua operators function: the first step takes v.x from 1 to 1 +
  // 0.5 * 0.999 = 1.4995.
  const Vector3 w{0.5f, 0.25f, 0.125f};
  const f32 s = 0.999f;
  for (auto _ : state) {
    Vector3 v{1, 2, 3};
    for (int i = 0; i < LOOP; ++i) {
      v = Vector3{v.x + w.x * s, v.y + w.y * s, v.z + w.z * s};
      // Forces each step's value to exist, so the compiler cannot fold or drop the loop.
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * LOOP);
}
BENCHMARK(BM_CppOperators)->Unit(benchmark::kMillisecond);

// The steps are powers of two, so the float sums stay exact: after 1,000,000 steps v is (500001,
// 250002, 125003).
void BM_CppAdd(benchmark::State& state) {
  const Vector3 w{0.5f, 0.25f, 0.125f};
  for (auto _ : state) {
    Vector3 v{1, 2, 3};
    for (int i = 0; i < LOOP; ++i) {
      v = Vector3{v.x + w.x, v.y + w.y, v.z + w.z};
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * LOOP);
}
BENCHMARK(BM_CppAdd)->Unit(benchmark::kMillisecond);

void BM_CppQuaternionMultiply(benchmark::State& state) {
  // A turn of 0.001 radians about z, as in the Lua loop: z is sin(0.0005) and w is cos(0.0005),
  // about 1 - 0.000000125.
  const Quaternion b{0, 0, 0.0005f, 0.99999988f};
  for (auto _ : state) {
    Quaternion a{0, 0, 0, 1};
    for (int i = 0; i < LOOP; ++i) {
      // The product a * b with the parts in x, y, z, w order. The whole right side is computed
      // before a is assigned, so the four parts read the old a. From the identity, the first step
      // yields b.
      a = Quaternion{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                     a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetItemsProcessed(state.iterations() * LOOP);
}
BENCHMARK(BM_CppQuaternionMultiply)->Unit(benchmark::kMillisecond);

void BM_CppMatrixMultiply(benchmark::State& state) {
  const Matrix4x4 b = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.1f, 0.2f, 0.3f, 1}};
  for (auto _ : state) {
    Matrix4x4 a = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    for (int i = 0; i < LOOP; ++i) {
      // The product needs its own matrix, because elements of a are still read while the result is
      // filled in. Element 4 * r + c is row r of a times column c of b; for r = 3, c = 0 that adds
      // 0.1 to the x translation at each step.
      Matrix4x4 m;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          m.v[4 * r + c] = a.v[4 * r] * b.v[c] + a.v[4 * r + 1] * b.v[4 + c] + a.v[4 * r + 2] * b.v[8 + c] +
                           a.v[4 * r + 3] * b.v[12 + c];
      a = m;
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetItemsProcessed(state.iterations() * LOOP);
}
BENCHMARK(BM_CppMatrixMultiply)->Unit(benchmark::kMillisecond);

void BM_CppTransform(benchmark::State& state) {
  // A quarter turn about z plus a translation, held in the last row.
  const Matrix4x4 m = {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0.1f, 0.2f, 0.3f, 1}};
  for (auto _ : state) {
    Vector3 v{1, 2, 3};
    for (int i = 0; i < LOOP; ++i) {
      // The point's fourth component is taken as 1, so the last row is added whole. The first step
      // turns (1, 2, 3) into (-2 + 0.1, 1 + 0.2, 3 + 0.3) = (-1.9, 1.2, 3.3).
      v = Vector3{v.x * m.v[0] + v.y * m.v[4] + v.z * m.v[8] + m.v[12], v.x * m.v[1] + v.y * m.v[5] + v.z * m.v[9] + m.v[13],
                  v.x * m.v[2] + v.y * m.v[6] + v.z * m.v[10] + m.v[14]};
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * LOOP);
}
BENCHMARK(BM_CppTransform)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
