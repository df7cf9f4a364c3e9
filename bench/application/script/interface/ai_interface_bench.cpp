// The AI bindings against the engine calls they wrap, over the same 10,000 units of a world:
// - 1,000 Broadphase.query calls from a Lua loop (a Vector3 temporary each, results sorted nearest
//   first into a table) against 1,000 Broadphase::query calls in C++;
// - AI.find_intersecting_units over the units (their root positions read, the pairs written into
//   a new table) against sphere_prune over the same centres.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <random>
#include <string>
#include <vector>

#include "application/script/interface/if_ai.h"
#include "application/script/interface/if_math.h"
#include "application/script/lua_environment.h"
#include "application/world/render_world.h"
#include "application/world/unit.h"
#include "application/world/world.h"
#include "bench/support/null_render_device.h"
#include "bench/support/thread_pool_main.h"
#include "engine/ai/broadphase.h"
#include "engine/ai/sphere_prune.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_sdk.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader_manager.h"
#include "engine/renderer/state_reflection.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "tests/support/shader_library_builder.h"

namespace tundra {
namespace {

// Four benchmarks share the AiBench fixture, which spawns the units and hands the same positions
// and query centres to C++ as vectors and to Lua as global tables. The Lua benchmarks run short
// chunks through the fixture's run(), and the C++ ones call the engine directly on the vectors.
// Each pair reports a counter, "found" or "pairs", so that a difference in the work done shows
// beside the times. The fixture is built inside each benchmark function but before its timed loop,
// so world and script setup are not measured.
constexpr u32 UNITS = 10000, QUERIES = 1000;
// Units spread over a square of this side: about 7 of them within a query's reach; the
// broadphases take radii up to the query's.
constexpr f32 SIDE = 200.f, ITEM_RADIUS = 1.f, QUERY_RADIUS = 2.f, PRUNE_RADIUS = 1.f;

// Translation lives in elements 12 to 14, the last row: pose_at(3, 4) is the identity with v[12] =
// 3, v[13] = 4 and v[14] = 0.
Matrix4x4 pose_at(f32 x, f32 y) {
  Matrix4x4 m = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, 0, 1}};
  return m;
}

// A shader manager with the line shader a world draws its lines with, over a device that does
// nothing.
struct Shaders {
  // The library has to be finished before the manager can take its shaders and templates. The
  // manager is made on the device, which is declared earlier and so outlives the destructor's
  // body.
  explicit Shaders(Allocator& a) : a(a), device(a), builder(a) {
    render_globals::init(a);
    CompiledShader& s = builder.shader("line_object");
    builder.variable(builder.buffer(s, "c_per_object"), "world_view_proj", SHADER_VARIABLE_MATRIX);
    builder.templ("line_object", {{"default", {{"line_object", ""}}}});
    library = &builder.finish();
    manager = a.make_new<ShaderManager>(device, a);
    manager->add_shaders(*library);
    manager->add_shader_templates(library->_templates);
    context = device.create_resource_context();
  }
  // Undoes the constructor with the manager still alive while the library's shaders and templates
  // are taken out of it. The render globals go last, as they were set up first.
  ~Shaders() {
    device.release_resource_context(context);
    manager->remove_shaders(*library);
    manager->remove_shader_templates(library->_templates);
    a.make_delete(manager);
    render_globals::shutdown();
  }
  Allocator& a;
  NullRenderDevice device;
  test::ShaderLibraryBuilder builder;
  // Points at what the builder returned; it is not deleted here, so it must not be used after the
  // builder.
  ShaderLibrary* library = nullptr;
  ShaderManager* manager = nullptr;
  RenderResourceContext* context = nullptr;
};

// A world of 10,000 one-node units at random places in the square, and a Lua environment with
// the AI modules whose globals hold the units ("units"), where they stand ("xs", "ys") and the
// query centres ("qx", "qy").
struct AiBench {
  // Members are initialised in declaration order, and this order matters: render_world and
  // reflection read shaders.manager, and reflection starts on a stream set acquired from
  // render_world. Moving a declaration could hand out a member that is not built yet.
  AiBench()
      : a(*default_allocator()),
        shaders(a),
        pool(0, *bench::registry, *bench::profiler),
        jobs(pool),
        resource(a),
        properties(a),
        render_world(a, shaders.manager, &jobs),
        reflection(a, render_world.acquire_state_stream(), shaders.manager) {
    pool.add_thread(u32(current_thread_id()));
    resource.name = IdString64("units/point");
    // The scene graph's arrays run in parallel, one entry per node, so a single node needs one
    // push into each. The parent of -1 marks the node as having none.
    resource.scene_graph.local.push_back(pose_at(0, 0));
    resource.scene_graph.world.push_back(pose_at(0, 0));
    resource.scene_graph.parents.push_back(-1);
    resource.scene_graph.names.push_back(IdString32("root"));
    physics_properties::online(nullptr, &properties);
    sdk = a.make_new<PhysicsSDK>(nullptr, a);
    loader = a.make_new<ResourceLoader>(*bench::registry, nullptr, a);
    resources = a.make_new<ResourceManager>(*loader, a);
    ResourceTypeCallbacks kept;
    // Unloading frees nothing, because the unit resource is a member of this struct and not memory
    // the manager could release.
    kept.unload = [](void*, void*, Allocator&, void*) {};
    resources->register_type("unit", kept);
    resources->register_type("material", kept);
    // The manager is given the address of a member, so the destructor unloads this entry before
    // the manager is deleted.
    resources->set("unit", "units/point", a, &resource);
    world = a.make_new<World>(resources, &jobs, &reflection, sdk, true);

    // The fixed seed gives each benchmark the same units and queries, as long as the draws keep
    // their order: x then y per unit, then x then y per query.
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> along(0.f, SIDE);
    env = a.make_new<LuaEnvironment>(resources);
    L = env->state();
    load_math_interface(*env);
    load_ai_interface(*env);
    LuaStack s(L, 0);
    // These three tables sit at stack indices 1, 2 and 3 (units, xs, ys), and the loop addresses
    // them by those absolute indices. It therefore relies on an empty stack here and on
    // lua_rawseti popping each value it stores.
    lua_createtable(L, UNITS, 0);
    lua_createtable(L, UNITS, 0);
    lua_createtable(L, UNITS, 0);
    for (u32 i = 0; i < UNITS; ++i) {
      const f32 x = along(random), y = along(random);
      Unit* u = world->spawn_unit(resource.name, pose_at(x, y));
      centres.push_back(Vector3{x, y, 0});
      s.push_unit_reference(u->_reference);
      lua_rawseti(L, 1, i32(i) + 1);
      lua_pushnumber(L, x);
      lua_rawseti(L, 2, i32(i) + 1);
      lua_pushnumber(L, y);
      lua_rawseti(L, 3, i32(i) + 1);
    }
    // lua_setglobal pops the top, so the names are assigned in reverse order of creation. The
    // stack is then empty again, and the two query tables can take indices 1 and 2.
    lua_setglobal(L, "ys");
    lua_setglobal(L, "xs");
    lua_setglobal(L, "units");
    lua_createtable(L, QUERIES, 0);
    lua_createtable(L, QUERIES, 0);
    for (u32 i = 0; i < QUERIES; ++i) {
      // Braced initialisation evaluates left to right, so x is drawn before y.
      queries.push_back(Vector3{along(random), along(random), 0});
      lua_pushnumber(L, queries.back().x);
      lua_rawseti(L, 1, i32(i) + 1);
      lua_pushnumber(L, queries.back().y);
      lua_rawseti(L, 2, i32(i) + 1);
    }
    lua_setglobal(L, "qy");
    lua_setglobal(L, "qx");
  }
  // The environment goes before the world whose units its globals refer to, and the world before
  // the resources, loader and SDK beneath it.
  ~AiBench() {
    a.make_delete(env);
    a.make_delete(world);
    // Swapping in a fresh set gives back the one written so far, including what deleting the world
    // added. That set is applied to the render world, then both sets are returned to it.
    StateStreamSet* set = reflection.exchange_set(render_world.acquire_state_stream());
    render_world.update_state(*set, *shaders.context);
    render_world.release_state_stream(set);
    render_world.release_state_stream(reflection.current_set());
    resources->unload("unit", "units/point", a);
    a.make_delete(resources);
    a.make_delete(loader);
    a.make_delete(sdk);
    physics_properties::offline(nullptr, &properties);
  }

  // Runs the source; a failure ends the benchmark with its message.
  bool run(benchmark::State& state, const char* code) {
    const LuaStack r = env->execute_string(code);
    const bool ok = !r.error;
    if (!ok)
      state.SkipWithError(lua_tostring(L, -1));
    // Clearing the stack waits until the error message has been read from its top. Temporaries are
    // dropped too, so repeated runs in a timed loop do not pile them up.
    lua_settop(L, 0);
    env->clear_temporaries();
    return ok;
  }

  Allocator& a;
  Shaders shaders;
  ThreadPool pool;
  JobManager jobs;
  UnitResource resource;
  PhysicsProperties properties;
  RenderWorld render_world;
  StateReflection reflection;
  PhysicsSDK* sdk = nullptr;
  ResourceLoader* loader = nullptr;
  ResourceManager* resources = nullptr;
  World* world = nullptr;
  LuaEnvironment* env = nullptr;
  lua_State* L = nullptr;
  std::vector<Vector3> centres;
  std::vector<Vector3> queries;
};

// The setup chunk leaves bp, out and queries() as globals for the timed chunk to use. Its literals
// 2, 10000 and 1 repeat QUERY_RADIUS, UNITS and ITEM_RADIUS and must change with them, or the C++
// side measures different work.
void lua_broadphase_query(benchmark::State& state) {
  AiBench b;
  if (!b.run(state, R"(
    bp = Broadphase(2, 10000)
    for i, u in ipairs(units) do bp:add(u, Vector3(xs[i], ys[i], 0), 1) end
    out = {}
    function queries()
      local found = 0
      for i = 1, #qx do found = found + bp:query(Vector3(qx[i], qy[i], 0), 2, out) end
      return found
    end)"))
    return;
  // An iteration also pays for running the one-line chunk from source, a cost spread over 1,000
  // queries.
  for (auto _ : state)
    b.run(state, "found = queries()");
  lua_getglobal(b.L, "found");
  state.counters["found"] = lua_tonumber(b.L, -1);
  lua_pop(b.L, 1);
  state.SetItemsProcessed(i64(state.iterations()) * QUERIES);
}
BENCHMARK(lua_broadphase_query)->Unit(benchmark::kMicrosecond);

void cpp_broadphase_query(benchmark::State& state) {
  AiBench b;
  Broadphase bp(b.a, QUERY_RADIUS, i32(UNITS));
  for (u32 i = 0; i < UNITS; ++i)
    bp.add(i, b.centres[i], ITEM_RADIUS);
  Vector<Broadphase::Item> items(b.a);
  u32 found = 0;
  for (auto _ : state) {
    // Reset per pass, so the counter holds one pass's total, as the Lua global does.
    found = 0;
    for (const Vector3& q : b.queries) {
      items.clear();
      bp.query(q, QUERY_RADIUS, items);
      // A query reaches centres within 2 + 1 = 3, an area of about 28.3. At 10,000 / 200² = 0.25
      // units per square unit that is about 7 items, so a pass totals near 7,000, less what the
      // square's edges cut off.
      found += items.size();
    }
    benchmark::DoNotOptimize(items.data());
  }
  state.counters["found"] = found;
  state.SetItemsProcessed(i64(state.iterations()) * QUERIES);
}
BENCHMARK(cpp_broadphase_query)->Unit(benchmark::kMicrosecond);

void lua_find_intersecting_units(benchmark::State& state) {
  AiBench b;
  for (auto _ : state) {
    // The result replaces Lua's own global pairs function in this environment; the chunks run here
    // use only ipairs.
    b.run(state, "pairs = AI.find_intersecting_units(units, 1)");
    // Both pruning benchmarks update the profiler inside the timed loop, so its cost falls on both
    // sides alike.
    bench::profiler->update();
  }
  // The table is flat, two entries to a pair: 10 entries mean 5 pairs. Halving makes the counter
  // comparable with pairs.size() in C++.
  b.run(state, "count = #pairs / 2");
  lua_getglobal(b.L, "count");
  state.counters["pairs"] = lua_tonumber(b.L, -1);
}
BENCHMARK(lua_find_intersecting_units)->Unit(benchmark::kMicrosecond);

void cpp_sphere_prune(benchmark::State& state) {
  AiBench b;
  Vector<Vector3> centres(b.a);
  // Copied into the engine's vector type before timing starts, so the copy is not measured. The
  // Lua side, in contrast, has the unit positions read within its timed call.
  for (const Vector3& c : b.centres)
    centres.push_back(c);
  Vector<SpherePair> pairs(b.a);
  for (auto _ : state) {
    pairs.clear();
    sphere_prune(centres, PRUNE_RADIUS, 0, pairs);
    benchmark::DoNotOptimize(pairs.data());
    bench::profiler->update();
  }
  state.counters["pairs"] = f64(pairs.size());
}
BENCHMARK(cpp_sphere_prune)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
