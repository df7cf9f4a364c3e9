// A world's blender frame: 1,000 blenders of 64 bones, each with an animation on layer 0 and one
// fading in on layer 1, updated by the manager's workload (fades, player deltas, the blend and
// the link's local transforms) on pools of 0, 2 and 6 workers, against an OpenMP parallel loop
// (as many threads as the pool has, the caller included) of glm quaternion nlerp and vector mix
// over the same two poses, writing the same local matrices.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "bench/support/thread_pool_main.h"
#include "engine/animation/animation_blender.h"
#include "engine/animation/interleaved_animation.h"
#include "engine/scene/scene_graph.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "tests/engine/animation/curve_keys.h"

namespace tundra {
namespace {

constexpr u32 BLENDERS = 1000, BONES = 64;
constexpr f32 FRAME = 1.0f / 60.0f;

// A packed stream of 64 generated tracks over 4 s, fitted within 0.001.
struct Stream {
  explicit Stream(f32 rate) {
    Allocator& a = *default_allocator();
    AnimationCurves sampled(a), fitted(a);
    test::generated_curves(sampled, BONES, 4.0f, a, rate);
    Tolerances tolerances(a);
    tolerances[String(a, "")] = {0.001f, 0.001f, true, true};
    animation_processing::fit(sampled, fitted, tolerances);
    u32 size = 0;
    bytes = interleaved_animation::build_stream(fitted, a, size, tolerances);
  }
  ~Stream() { default_allocator()->deallocate(bytes); }
  void* bytes;
};

// A unit's graph: a chain of nodes named as the bones.
void bone_graph(SceneGraph& graph, const Vector<String>& bones) {
  SceneGraphBuilder builder(*default_allocator());
  std::vector<int> nodes(BONES);
  for (u32 i = 0; i < BONES; ++i)
    builder.add_node(&nodes[i], i == 0 ? nullptr : &nodes[i - 1], IdString32(bones[i]));
  builder.build(graph);
}

struct Bones {
  Bones() : names(*default_allocator()) {
    for (u32 i = 0; i < BONES; ++i)
      names.push_back(String(*default_allocator(), ("bone" + std::to_string(i)).c_str()));
  }
  Vector<String> names;
};

void blender_manager_update(benchmark::State& state) {
  Stream walk(1.0f), run(2.0f);
  Bones bones;
  ThreadPool pool(u32(state.range(0)), *bench::registry, *bench::profiler);
  pool.add_thread(u32(current_thread_id()));
  JobManager jobs(pool);
  {
    AnimationPlayer player(jobs);
    AnimationBlenderManager manager(player, jobs);
    std::deque<SceneGraph> graphs;
    std::vector<AnimationBlender*> blenders;
    for (u32 i = 0; i < BLENDERS; ++i) {
      graphs.emplace_back(*default_allocator());
      bone_graph(graphs.back(), bones.names);
      blenders.push_back(manager.create(graphs.back(), bones.names));
      blenders.back()->crossfade(walk.bytes, 0, 0.0f, true);
      // A fade that lasts the whole run: both layers contribute in every frame.
      blenders.back()->crossfade(run.bytes, 1, 1e6f, true);
    }
    player.update();
    for (auto _ : state) {
      manager.update(FRAME);
      bench::profiler->update();
    }
    for (AnimationBlender* b : blenders)
      manager.destroy(b);
  }
  state.SetItemsProcessed(i64(state.iterations()) * BLENDERS);
}
BENCHMARK(blender_manager_update)->Arg(0)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same two poses per unit blended with glm: the layer-1 pose by its weight, then the layer-0
// pose by what is left, each bone's matrix written into the unit's local transforms.
void openmp_glm_nlerp(benchmark::State& state) {
  std::vector<glm::quat> qa(BONES), qb(BONES);
  std::vector<glm::vec3> pa(BONES), pb(BONES);
  for (u32 i = 0; i < BONES; ++i) {
    const f32 t = f32(i) * 0.1f;
    qa[i] = glm::normalize(glm::quat(std::cos(t), std::sin(t) * 0.6f, std::sin(t) * 0.8f, 0.0f));
    qb[i] = glm::normalize(glm::quat(std::cos(2 * t), 0.0f, std::sin(2 * t) * 0.8f, std::sin(2 * t) * 0.6f));
    pa[i] = {t, 1.0f, -t};
    pb[i] = {-t, 2.0f, t};
  }
  std::vector<glm::mat4> locals(size_t(BLENDERS) * BONES);
  std::vector<f32> weights(BLENDERS, 0.001f);
  const int threads = int(state.range(0)) + 1;
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 50)
    for (u32 b = 0; b < BLENDERS; ++b) {
      weights[b] += FRAME * 1e-6f;
      const f32 w1 = weights[b], w0 = 1.0f - w1;
      const f32 t = w0 / (w1 + w0);
      glm::mat4* out = &locals[size_t(b) * BONES];
      for (u32 i = 0; i < BONES; ++i) {
        const glm::quat from = glm::dot(qb[i], qa[i]) < 0.0f ? -qb[i] : qb[i];
        glm::mat4 m = glm::mat4_cast(glm::normalize(glm::lerp(from, qa[i], t)));
        m[3] = glm::vec4(glm::mix(pb[i], pa[i], t), 1.0f);
        out[i] = m;
      }
    }
    benchmark::DoNotOptimize(locals.data());
  }
  state.SetItemsProcessed(i64(state.iterations()) * BLENDERS);
}
BENCHMARK(openmp_glm_nlerp)->Arg(0)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
