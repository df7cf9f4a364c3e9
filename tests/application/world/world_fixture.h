#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "application/rendering/resource_generator/resource_generator.h"
#include "application/rendering/shader_library_loader.h"
#include "application/world/render_world.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/line_object_drawer.h"
#include "engine/renderer/render_mesh_object.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/viewport.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "engine/scene/scene_graph.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/thread_registry.h"
#include "tests/engine/render_objects/drawing_fixture.h"

namespace tundra::test {

// A render world over the drawing fixture's shader manager and a job manager whose pool has two
// workers besides the test's thread (which helps while it waits), its state reflection, and
// world-side objects made through that reflection as a game world makes them: a scene graph, a
// geometry of one batch "stone" drawn with the shader "mesh", cameras, lights and meshes.
// Rendering goes to a 64 x 32 window through the layer configuration "default" (the one layer
// "default"), "other" ("underlay", then "default") or "generated" (a layer "default" that runs
// the resource generator "frame"), with a camera at the origin looking down +y, 90 degrees
// both ways, from 1 to 100.
class WorldTest : public DrawingTest {
protected:
  // A world-side object of a kind that has no class of its own here: just its state half.
  struct Holder {
    RenderStateObject state;
  };

  WorldTest() : WorldTest(false) {}
  // `reflect_shaders`: the state reflection carries the shader manager, as a game world's does.
  explicit WorldTest(bool reflect_shaders)
      : pool(*allocator.make_new<ThreadPool>(2, registry, profiler)),
        jobs(*allocator.make_new<JobManager>(pool)),
        world(*allocator.make_new<RenderWorld>(allocator, manager, &jobs)),
        reflection(*allocator.make_new<StateReflection>(allocator, world.acquire_state_stream(),
                                                          reflect_shaders ? manager : nullptr)),
        geometry(*allocator.make_new<MeshGeometry>(allocator)),
        resource(*allocator.make_new<MaterialResource>(allocator)),
        globals(*allocator.make_new<RenderResourceSet>(allocator)),
        layers(*allocator.make_new<LayerManager>(allocator)),
        viewport_template(*allocator.make_new<ViewportTemplate>(allocator)) {
    pool.add_thread(u32(current_thread_id()));
    run([&](RenderResourceContext& rc) { world.init_debug_drawer(rc); });
    globals.add(IdString32("back_buffer"), device->back_buffer());
    device->add_window(0, 64, 32);
    layers.load(Config(allocator, R"(
      layer_configs = {
        default = [ { name = "default" render_targets = "back_buffer" depth_stencil_target = "back_buffer" } ]
        generated = [
          { name = "default" render_targets = "back_buffer" depth_stencil_target = "back_buffer" resource_generator = "frame" }
        ]
        other = [
          { name = "underlay" render_targets = "back_buffer" depth_stencil_target = "back_buffer" }
          { name = "default" render_targets = "back_buffer" depth_stencil_target = "back_buffer" }
        ]
      })")["layer_configs"]);
    // The shaders' passes draw in the layer "default" of either configuration.
    ShaderLibraryLoader::compute_pass_keys(*library, layers);
    cameras.emplace_back();
    cameras[0].node = -1;
    cameras[0].values = {1.f, 100.f, 3.14159265f / 2, 0.f};
    camera_handle = make<RenderCamera>(cameras[0].state, cameras[0]);
    apply();
    geometry.batches.push_back({IdString32("stone"), 0, 2});
    geometry.index_data.resize(6 * 2);
    geometry.index_stream.count = 6;
    geometry.vertex_data.resize(4 * 12);
    geometry.vertex_stream.count = 4;
    geometry.vertex_stream.stride = 12;
    geometry.declaration.element_count = 1;
    run([&](RenderResourceContext& rc) { geometry.create_render_resources(rc); });
    resource.materials.reserve(1);
    MaterialSlot slot(allocator);
    slot.material.set_shader(IdString32("mesh"));
    resource.materials.insert(IdString32("stone"), slot);
    resource.materials.sort();
  }
  void TearDown() override {
    // Everything the test made goes through destroy records, so each release is applied.
    for (RenderStateObject* s : created)
      reflection.destroy(*s);
    for (auto& m : meshes)
      for (Material& material : m->materials)
        reflection.destroy(material.state);
    apply();
    EXPECT_EQ(world.object_count(), 0u);
    run([&](RenderResourceContext& rc) { world.release_debug_drawer(rc); });
    world.release_state_stream(reflection.current_set());
    allocator.make_delete(&reflection);
    allocator.make_delete(&world);
    meshes.clear();
    graphs.clear();
    run([&](RenderResourceContext& rc) { geometry.release_render_resources(rc); });
    allocator.make_delete(&resource);
    allocator.make_delete(&viewport_template);
    allocator.make_delete(&layers);
    allocator.make_delete(&globals);
    allocator.make_delete(&geometry);
    allocator.make_delete(&jobs);
    allocator.make_delete(&pool);
    DrawingTest::TearDown();
  }

  // Hands the current set to the render world, as a frame does.
  void apply() {
    StateStreamSet* set = reflection.exchange_set(world.acquire_state_stream());
    run([&](RenderResourceContext& rc) { world.update_state(*set, rc); });
    world.release_state_stream(set);
  }

  // One frame through the camera and, unless -1, the viewport; the commands it dispatched.
  std::vector<RecordedCommand> render(u32 viewport = RenderStateObject::NOT_INITIALIZED, u32 camera = ~0u - 1,
                                      ResourceGenerator* generators = nullptr) {
    device->commands.clear();
    RenderWorld::RenderParameters p;
    p.device = device;
    p.camera = camera == ~0u - 1 ? camera_handle : camera;
    p.viewport = viewport;
    p.global_resources = &globals;
    p.layers = &layers;
    p.shaders = manager;
    p.resource_generator = generators;
    world.render(p);
    return device->commands;
  }
  const RenderCamera& render_camera() const { return *static_cast<const RenderCamera*>(world.find(camera_handle)); }

  // Registers a render twin T(args...) of a holder kept until teardown; returns its handle.
  template <class T, class... Args> u32 make(RenderStateObject& state, Args&&... args) {
    reflection.create<T>(state, static_cast<Args&&>(args)...);
    created.push_back(&state);
    return state.handle;
  }
  // A scene graph of the given node matrices.
  SceneGraph& make_scene_graph(const std::vector<Matrix4x4>& nodes) {
    graphs.push_back(std::make_unique<SceneGraph>(allocator));
    SceneGraph& g = *graphs.back();
    for (const Matrix4x4& m : nodes)
      g.world.push_back(m);
    make<RenderSceneGraph>(g.state, world.allocator(), g.node_count(), g.world.data());
    return g;
  }
  // A mesh on a node of a scene graph, with the given lists and bounding radius, its material
  // registered before it.
  MeshObject& make_mesh(u32 scene_graph, i32 node, u32 visibility, f32 radius = 1.f) {
    MeshObject templ(allocator);
    templ.geometry = &geometry;
    templ.scene_graph = scene_graph;
    templ.node = node;
    templ.visibility = visibility;
    templ.radius = radius;
    meshes.push_back(std::make_unique<MeshObject>(allocator, templ, &resource));
    MeshObject& mesh = *meshes.back();
    for (Material& m : mesh.materials)
      reflection.create<RenderMaterial>(m.state, world.allocator(), m, *manager);
    make<RenderMeshObject>(mesh.state, world.allocator(), mesh);
    return mesh;
  }
  // The index a handle's object has in the world.
  u32 index_of(u32 handle) const {
    for (u32 i = 0; i < world.object_slots(); ++i)
      if (world.object_at(i) && world.object_at(i) == world.find(handle))
        return i;
    return ~0u;
  }
  // The object ids a list holds, in its order.
  static std::vector<u32> ids(const CullingList& list) {
    std::vector<u32> out;
    for (u32 i = 0; i < list.size(); ++i)
      out.push_back(list.entry(i).owner_handle);
    return out;
  }
  static std::vector<u32> ids(const Vector<CullEntry>& records) {
    std::vector<u32> out;
    for (const CullEntry& e : records)
      out.push_back(e.owner_handle);
    return out;
  }

  ThreadPool& pool;
  JobManager& jobs;
  RenderWorld& world;
  StateReflection& reflection;
  MeshGeometry& geometry;
  MaterialResource& resource;
  RenderResourceSet& globals;
  LayerManager& layers;
  ViewportTemplate& viewport_template;
  // World-side objects live until teardown has destroyed their twins.
  Holder& hold() { return holders.emplace_back(); }
  std::deque<Holder> holders;
  std::deque<Light> lights;
  std::deque<Camera> cameras;
  std::deque<std::unique_ptr<MeshObject>> meshes;
  std::deque<std::unique_ptr<SceneGraph>> graphs;
  std::vector<RenderStateObject*> created;
  u32 camera_handle;
};

}  // namespace tundra::test
