// A world's frame of scene graph updates: 2,000 graphs of 30 nodes, each with its root set dirty
// (every node recomputed) or with nothing to do, against a glm loop computing the same products
// into plain arrays.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "engine/scene/scene_graph.h"
#include "foundation/memory/memory_globals.h"

namespace tundra {
namespace {

constexpr u32 GRAPHS = 2000, NODES = 30;

// Node n hangs under node (n - 1) / 2, turned and moved a little.
i32 parent_of(u32 n) { return n ? i32((n - 1) / 2) : -1; }
Matrix4x4 local_of(u32 n) {
  Matrix4x4 m = {};
  m.v[0] = m.v[5] = 0.8f;
  m.v[1] = 0.6f;
  m.v[4] = -0.6f;
  m.v[10] = m.v[15] = 1.f;
  m.v[12] = 1.f + f32(n) * 0.1f;
  m.v[13] = 0.5f;
  return m;
}

struct Graphs {
  Graphs() {
    Allocator& a = *default_allocator();
    std::vector<int> source(NODES);
    SceneGraphBuilder builder(a);
    for (u32 n = 0; n < NODES; ++n) {
      builder.add_node(&source[n], n ? &source[u32(parent_of(n))] : nullptr, "node");
      builder.set_local_transform(&source[n], local_of(n));
    }
    SceneGraph model(a);
    builder.build(model);
    for (u32 i = 0; i < GRAPHS; ++i)
      graphs.push_back(a.make_new<SceneGraph>(model));
  }
  ~Graphs() {
    for (SceneGraph* g : graphs)
      default_allocator()->make_delete(g);
  }
  std::vector<SceneGraph*> graphs;
};

void BM_UpdateWorld(benchmark::State& state) {
  const bool dirty = state.range(0) != 0;
  Graphs g;
  Matrix4x4 pose = local_of(0);
  SceneGraphChanges changes;
  for (auto _ : state) {
    pose.v[14] += 1.f;
    for (SceneGraph* graph : g.graphs) {
      if (dirty)
        graph->node(0).set_local_pose(pose);
      graph->update_world(&changes);
      benchmark::DoNotOptimize(changes);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(i64(state.iterations()) * GRAPHS);
}
BENCHMARK(BM_UpdateWorld)->ArgName("dirty_root")->Arg(1)->Arg(0);

// The peer: the same products (world = local x parent's world, the root copied) in glm, over plain
// arrays of matrices and parents, every node of every graph.
void BM_GlmLoop(benchmark::State& state) {
  std::vector<glm::mat4> local(GRAPHS * NODES), world(GRAPHS * NODES);
  std::vector<i32> parents(GRAPHS * NODES);
  for (u32 i = 0; i < GRAPHS * NODES; ++i) {
    const Matrix4x4 m = local_of(i % NODES);
    local[i] = glm::make_mat4(m.v);
    parents[i] = parent_of(i % NODES);
  }
  glm::mat4 pose = local[0];
  for (auto _ : state) {
    pose[3][2] += 1.f;
    for (u32 g = 0; g < GRAPHS; ++g) {
      glm::mat4* l = &local[g * NODES];
      glm::mat4* w = &world[g * NODES];
      const i32* p = &parents[g * NODES];
      l[0] = pose;
      for (u32 n = 0; n < NODES; ++n)
        w[n] = p[n] < 0 ? l[n] : w[p[n]] * l[n];
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(i64(state.iterations()) * GRAPHS);
}
BENCHMARK(BM_GlmLoop);

}  // namespace
}  // namespace tundra
