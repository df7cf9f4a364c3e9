#pragma once

#include <deque>
#include <vector>

#include "application/world/render_world.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/scene/scene_graph.h"

namespace tundra {

// A render world of lights for the lighting modifiers' benchmarks: one scene graph of the given
// node matrices and lights on its nodes, made through state reflection as a game world makes
// them, and every light visible, as the world's light culling would leave them.
struct LightWorld {
  explicit LightWorld(Allocator& a) : world(a, nullptr, nullptr), reflection(a, world.acquire_state_stream()), graph(a) {}

  // `count` lights, each set up by `setup(light, index)` (its node, type, colour).
  template <class F>
  void build(const std::vector<Matrix4x4>& nodes, u32 count, F setup, RenderResourceContext& context) {
    for (const Matrix4x4& m : nodes)
      graph.world.push_back(m);
    reflection.create<RenderSceneGraph>(graph.state, world.allocator(), graph.node_count(), graph.world.data());
    for (u32 i = 0; i < count; ++i) {
      Light& l = lights.emplace_back();
      l.scene_graph = graph.state.handle;
      setup(l, i);
      reflection.create<RenderLight>(l.state, l);
    }
    apply(context);
    auto& visible = const_cast<Vector<CullEntry>&>(world.visible_lights());
    for (u32 i = 0; i < world.light_list().size(); ++i)
      visible.push_back(world.light_list().entry(i));
  }
  // Destroys the lights and the graph through their records; the world can then go.
  void destroy(RenderResourceContext& context) {
    for (Light& l : lights)
      reflection.destroy(l.state);
    reflection.destroy(graph.state);
    apply(context);
    world.release_state_stream(reflection.current_set());
  }
  void apply(RenderResourceContext& context) {
    StateStreamSet* s = reflection.exchange_set(world.acquire_state_stream());
    world.update_state(*s, context);
    world.release_state_stream(s);
  }

  RenderWorld world;
  StateReflection reflection;
  SceneGraph graph;
  std::deque<Light> lights;
};

}  // namespace tundra
