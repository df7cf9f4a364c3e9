#pragma once

#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

#include <cstring>

#include "application/rendering/resource_generator/resource_generator.h"
#include "application/world/render_world.h"
#include "bench/support/null_render_device.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_manager.h"
#include "engine/scene/scene_graph.h"
#include "foundation/config/const_config.h"
#include "foundation/config/simplified_json.h"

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

// A lighting modifier's frame on a do-nothing device with a 1280 x 720 back buffer: the global
// resources and the generator "lighting" come from configuration text, the generator draws in
// one layer, and the world is a LightWorld. Owners tear down in order: release_generators, then
// what they made on the context, then release_resources; the rest goes with the frame.
struct LightingFrame {
  explicit LightingFrame(Allocator& a)
      : a(a), device(a), set(a), layers(a), contexts(a), scene(a), camera(1.f, 100.f, 1.5f, 1.f) {
    render_globals::init(a);
    manager = a.make_new<ShaderManager>(device, a);
    back_buffer.swap_chain = 0;
    back_buffer.image = {texture_format::R8G8B8A8, IMAGE_2D, 1280, 720, 1, 1};
    device.add_swap_chain(0, &back_buffer);
    camera.update_projection(1280.f, 720.f, -1.f);
  }
  ~LightingFrame() {
    a.make_delete(manager);
    a.deallocate(resources_blob);
    a.deallocate(generators_blob);
    render_globals::shutdown();
  }

  void load_resources(const char* text) {
    resources_blob = blob(text);
    set.load(ConstConfigValue(resources_blob));
    resource_context = device.create_resource_context();
    set.create_resources(*resource_context);
  }
  void setup_generators(const char* text, ResourceManager* resources) {
    generators_blob = blob(text);
    generators = a.make_new<ResourceGenerator>(a);
    generators->setup(ConstConfigValue(generators_blob), *manager, *resource_context, resources, set);
    Layer layer;
    layer.key = u64(1) << 55;
    layer.resource_generator = IdString32("lighting");
    layers.layers.push_back(layer);
    context.device = &device;
    context.render_contexts = &contexts;
    context.resource_set = &set;
    context.layers = &layers;
    context.camera = &camera;
    context.world = &scene.world;
  }
  // The generator's first modifier, as the given type.
  template <class M>
  const M& modifier() const {
    return *static_cast<const M*>(generators->generator(IdString32("lighting"))->modifiers[0]);
  }

  // One frame through the generator; its render context goes back to the device.
  void run() {
    run_resource_generators(layers.layers, *generators, context);
    benchmark::DoNotOptimize(contexts[0]->sort_entries().size());
    device.release_context(contexts[0]);
    contexts.clear();
  }

  void release_generators(ResourceManager* resources) {
    scene.destroy(*resource_context);
    generators->release(*resource_context, resources);
    a.make_delete(generators);
  }
  void release_resources() {
    set.release_resources(*resource_context);
    device.release_resource_context(resource_context);
    set.unload();
    device.remove_swap_chain(0);
  }

  Allocator& a;
  NullRenderDevice device;
  BackBufferWrapper back_buffer;
  RenderResourceSet set;
  LayerConfiguration layers;
  Vector<RenderContext*> contexts;
  LightWorld scene;
  RenderCamera camera;
  ShaderManager* manager;
  RenderResourceContext* resource_context = nullptr;
  ResourceGenerator* generators = nullptr;
  ResourceGeneratorContext context;
  void* resources_blob = nullptr;
  void* generators_blob = nullptr;

private:
  void* blob(const char* text) {
    DynamicConfigValue root(a);
    parse_simplified_json(text, text + strlen(text), root);
    u32 size;
    return make_const_config(root, size, a);
  }
};

}  // namespace tundra
