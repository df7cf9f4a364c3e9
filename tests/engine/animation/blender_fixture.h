#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "engine/animation/animation_blender.h"
#include "engine/animation/animation_player.h"
#include "engine/scene/scene_graph.h"
#include "tests/engine/animation/player_fixture.h"

namespace tundra::test {

// A player on a pool, animations of `TRACKS` generated tracks ("bone0", ...) at several speeds,
// and scene graphs of named nodes for blenders to write into.
class BlenderFixture : public AnimationStreams {
protected:
  static constexpr u32 TRACKS = 4;

  // Non-throwing, as the base test's is: TearDown has given back everything a member's destructor
  // could report.
  ~BlenderFixture() noexcept override = default;
  void SetUp() override { start(2); }
  void TearDown() override {
    manager.reset();
    player.reset();
    pool.reset();
    graphs.clear();
    AnimationStreams::TearDown();
  }
  void start(u32 workers) {
    manager.reset();
    player.reset();
    pool.reset();
    pool.emplace(workers, registry, profiler);
    player.emplace(pool->jobs);
    manager.emplace(*player, pool->jobs);
  }
  // A stream of 2 s whose curves move `rate` times as fast as the generated ones; each call makes
  // a stream of its own (so that the player shares nothing between two of them).
  const void* animation(f32 rate, u32 tracks = TRACKS, bool pack = true) {
    AnimationCurves sampled(allocator), fitted(allocator);
    generated_curves(sampled, tracks, 2.0f, allocator, rate);
    Tolerances tolerances(allocator);
    tolerances[String(allocator, "")] = {0.001f, 0.001f, pack, pack};
    animation_processing::fit(sampled, fitted, tolerances);
    streams.push_back(stream_of(fitted, pack));
    return streams.back().data();
  }
  // The bone names "bone0" .. of the generated tracks.
  Vector<String> bones(u32 n = TRACKS) {
    Vector<String> names(allocator);
    for (u32 i = 0; i < n; ++i)
      names.push_back(String(allocator, ("bone" + std::to_string(i)).c_str()));
    return names;
  }
  // A chain of nodes with these names, each the child of the one before; "" leaves a node
  // unnamed. Every local transform is a translation by 1 along x, so nothing starts at the origin.
  SceneGraph& graph(const std::vector<std::string>& names) {
    graphs.emplace_back(allocator);
    SceneGraphBuilder builder(allocator);
    std::vector<int> nodes(names.size());
    Matrix4x4 moved = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1}};
    for (size_t i = 0; i < names.size(); ++i) {
      builder.add_node(&nodes[i], i == 0 ? nullptr : &nodes[i - 1],
                       IdString32(u32(names[i].empty() ? 0 : IdString32(String(names[i].c_str())).id())));
      builder.set_local_transform(&nodes[i], moved);
    }
    builder.build(graphs.back());
    return graphs.back();
  }
  SceneGraph& bone_graph() { return graph({"bone0", "bone1", "bone2", "bone3"}); }

  std::optional<Pool> pool;
  std::optional<AnimationPlayer> player;
  std::optional<AnimationBlenderManager> manager;
  std::deque<std::string> streams;
  std::deque<SceneGraph> graphs;
};

}  // namespace tundra::test
