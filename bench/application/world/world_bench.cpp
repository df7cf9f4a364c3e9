// A world's unit costs against plain loops doing the same work without it:
// - spawning and destroying 2,000 units of a 30-node, 10-mesh resource (scene graph copy, mesh
//   objects with their materials, render twins through the state reflection, the reference,
//   the lists) against allocating and copying the same records (the graph's four vectors and the
//   ten mesh objects with their materials) and freeing them;
// - the "scene_graph_update_job" over 2,000 moving units of 30 nodes, every node dirty, on the
//   calling thread alone or with 2 or 6 workers, against one serial loop of the same matrix
//   products;
// - a world update of 2,000 units of which 500 move (every node of theirs dirty) against a serial
//   loop of the same matrix products that writes the same pose messages (every node of a moving
//   unit, none of a still one) into one stream;
// - a world update of 2,000 still units (an empty pose message each) against writing those
//   messages by hand.
// The render side is a render world over a device that does nothing; its state is applied
// outside the timed part.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/support/bench_world.h"

namespace tundra {
namespace {

constexpr u32 UNITS = 2000, NODES = bench::BenchWorld::NODES, MESHES = bench::BenchWorld::MESHES;

using bench::BenchWorld;
using bench::pose_at;

void spawn_and_destroy_units(benchmark::State& state) {
  BenchWorld b(0);
  std::vector<Unit*> units(UNITS);
  for (auto _ : state) {
    for (u32 i = 0; i < UNITS; ++i)
      units[i] = b.world->spawn_unit("units/bench", pose_at(f32(i), 0, 0));
    for (u32 i = UNITS; i-- > 0;)
      b.world->destroy_unit(units[i]);
    state.PauseTiming();
    b.apply();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(i64(state.iterations()) * UNITS);
}
BENCHMARK(spawn_and_destroy_units)->Unit(benchmark::kMillisecond);

// The records a unit copies, allocated, copied and freed in a plain loop.
void copy_unit_records_by_hand(benchmark::State& state) {
  BenchWorld b(0);
  Allocator& a = b.a;
  std::vector<SceneGraph*> graphs(UNITS);
  std::vector<MeshObject*> meshes(UNITS * MESHES);
  for (auto _ : state) {
    for (u32 i = 0; i < UNITS; ++i) {
      graphs[i] = a.make_new<SceneGraph>(a, b.unit.scene_graph);
      for (u32 m = 0; m < MESHES; ++m)
        meshes[i * MESHES + m] = a.make_new<MeshObject>(a, *b.unit.renderables[m], &b.materials);
    }
    for (u32 i = UNITS; i-- > 0;) {
      for (u32 m = 0; m < MESHES; ++m)
        a.make_delete(meshes[i * MESHES + m]);
      a.make_delete(graphs[i]);
    }
  }
  state.SetItemsProcessed(i64(state.iterations()) * UNITS);
}
BENCHMARK(copy_unit_records_by_hand)->Unit(benchmark::kMillisecond);

// Every node of every unit dirty, then the manager's update.
void scene_graph_update_job(benchmark::State& state) {
  BenchWorld b(u32(state.range(0)));
  Vector<Unit*> units(b.a);
  for (u32 i = 0; i < UNITS; ++i)
    units.push_back(b.world->spawn_unit("units/bench", pose_at(f32(i), 0, 0)));
  Vector<ChangeMask> out(b.a);
  for (auto _ : state) {
    for (Unit* u : units)
      u->_scene_graph.mark_dirty(0);
    b.world->scene_graph_manager().update(units, out);
    bench::profiler->update();
  }
  state.SetItemsProcessed(i64(state.iterations()) * UNITS);
  out.set_capacity(0);
  units.set_capacity(0);
}
BENCHMARK(scene_graph_update_job)->Arg(0)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond)->UseRealTime();

// out = a x b, written out here so the loop pays for the products alone.
inline void product(Matrix4x4& out, const Matrix4x4& a, const Matrix4x4& b) {
  for (u32 row = 0; row < 16; row += 4) {
    const f32* r = a.v + row;
    for (u32 c = 0; c < 4; ++c)
      out.v[row + c] = r[0] * b.v[c] + r[1] * b.v[4 + c] + r[2] * b.v[8 + c] + r[3] * b.v[12 + c];
  }
}

// The same products in one serial loop over the same graphs.
void serial_matrix_products(benchmark::State& state) {
  BenchWorld b(0);
  std::vector<Unit*> units;
  for (u32 i = 0; i < UNITS; ++i)
    units.push_back(b.world->spawn_unit("units/bench", pose_at(f32(i), 0, 0)));
  for (auto _ : state) {
    for (Unit* u : units) {
      SceneGraph& g = u->_scene_graph;
      g.world[0] = g.local[0];
      for (u32 n = 1; n < NODES; ++n)
        product(g.world[n], g.local[n], g.world[u32(g.parents[n])]);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(i64(state.iterations()) * UNITS);
}
BENCHMARK(serial_matrix_products)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 2,000 units, the first `moving` of them in the moving list for good.
std::vector<Unit*> spawn_bench_units(BenchWorld& b, u32 moving) {
  std::vector<Unit*> units;
  for (u32 i = 0; i < UNITS; ++i) {
    units.push_back(b.world->spawn_unit("units/bench", pose_at(f32(i), 0, 0)));
    if (i < moving)
      b.world->set_unit_moving(units.back(), 1u << 30);
  }
  b.apply();
  return units;
}

// Every node of the moving units dirty, then the update; the state goes to the render world
// outside the timed part.
void world_update(benchmark::State& state) {
  BenchWorld b(u32(state.range(0)));
  const u32 moving = u32(state.range(1));
  const std::vector<Unit*> units = spawn_bench_units(b, moving);
  for (auto _ : state) {
    for (u32 i = 0; i < moving; ++i)
      units[i]->_scene_graph.mark_dirty(0);
    b.world->update(nullptr, 1.f / 60);
    state.PauseTiming();
    b.apply();
    bench::profiler->update();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(i64(state.iterations()) * UNITS);
}
BENCHMARK(world_update)->Args({0, 500})->Args({2, 500})->Args({0, 0})->Args({2, 0})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

// The moving units' graphs by hand, then every unit's pose message into one stream: all nodes
// of a moving unit, none of a still one.
void serial_update_and_pose_messages(benchmark::State& state) {
  BenchWorld b(0);
  const u32 moving = u32(state.range(0));
  const std::vector<Unit*> units = spawn_bench_units(b, 0);
  CommandStream stream(b.a, StateStreamSet::INITIAL_CAPACITY);
  u8 all[sizeof(ChangeMask::dirty)], none[sizeof(ChangeMask::dirty)] = {};
  memset(all, 0xFF, sizeof all);
  for (u32 n = NODES; n < 8 * sizeof all; ++n)
    all[n / 8] &= u8(~(1u << (n % 8)));
  for (auto _ : state) {
    stream.rewind();
    for (u32 i = 0; i < moving; ++i) {
      SceneGraph& g = units[i]->_scene_graph;
      g.world[0] = g.local[0];
      for (u32 n = 1; n < NODES; ++n)
        product(g.world[n], g.local[n], g.world[u32(g.parents[n])]);
    }
    for (u32 i = 0; i < UNITS; ++i)
      write_pose_message(stream, units[i]->_scene_graph, i < moving ? all : none);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(i64(state.iterations()) * UNITS);
}
BENCHMARK(serial_update_and_pose_messages)->Arg(500)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
