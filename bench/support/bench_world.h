/*
 * Builds a small but complete world for benchmarks, feeds it hand-made resources instead of loaded
 * ones, and takes it all down again. The constructor works upwards: shaders and geometry first,
 * then the unit, physics and resource manager, and last the render world, the state reflection and
 * the world that writes to it. State written by the world reaches the render world only through
 * apply(), so a benchmark calls it after changing the world. The pool needs bench::registry and
 * bench::profiler, which the thread-pool main sets, so a BenchWorld can exist only while
 * benchmarks run under that main.
 */
#pragma once

#include "application/world/render_world.h"
#include "application/world/unit.h"
#include "application/world/world.h"
#include "bench/support/null_render_device.h"
#include "bench/support/thread_pool_main.h"
#include "engine/material/material_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_sdk.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader_manager.h"
#include "engine/renderer/variable_binders.h"
#include "engine/scene/mesh_geometry.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "tests/support/shader_library_builder.h"

namespace tundra::bench {

// Elements 12 to 14 of the matrix hold the translation; the rest stays identity.
inline Matrix4x4 pose_at(f32 x, f32 y, f32 z) {
  Matrix4x4 m = binder_math::identity();
  m.v[12] = x;
  m.v[13] = y;
  m.v[14] = z;
  return m;
}

// A world over a render world on a device that does nothing, a physics SDK and a resource manager
// holding the unit resource "units/bench": a chain of NODES nodes, each one along x from its
// parent, with MESHES meshes on every third node (drawn with the material "stone" of the
// material resource of the same name). `workers` pool threads beside the calling thread.
struct BenchWorld {
  static constexpr u32 NODES = 30, MESHES = 10;

  // The members are initialized in the order they are declared, which is why the pool comes before
  // the jobs that run on it.
  explicit BenchWorld(u32 workers)
      : a(*default_allocator()),
        device(a),
        pool(workers, *bench::registry, *bench::profiler),
        jobs(pool),
        builder(a),
        geometry(a),
        materials(a),
        unit(a),
        properties(a) {
    // The calling thread is not one of the `workers`, so it is added by its id.
    pool.add_thread(u32(current_thread_id()));
    render_globals::init(a);
    const char* channels[] = {"diffuse_map"};
    render_globals::set_texture_channels(channels, 1);
    for (const char* name : {"line_object", "mesh"}) {
      CompiledShader& s = builder.shader(name);
      ConstantBufferLayout& local = builder.buffer(s, "c_per_object");
      builder.variable(local, "world_view_proj", SHADER_VARIABLE_MATRIX);
      builder.templ(name, {{"default", {{name, ""}}}});
    }
    // Kept because the destructor removes the same shaders and templates by it.
    library = &builder.finish();
    shaders = a.make_new<ShaderManager>(device, a);
    shaders->add_shaders(*library);
    shaders->add_shader_templates(library->_templates);
    context = device.create_resource_context();

    geometry.batches.push_back({IdString32("stone"), 0, 2});
    // 12 bytes for 6 indices is 2 bytes each, and 48 bytes is 4 vertices of 12. These sizes must
    // change together with the counts and the stride.
    geometry.index_data.resize(12);
    geometry.index_stream.count = 6;
    geometry.vertex_data.resize(48);
    geometry.vertex_stream.count = 4;
    geometry.vertex_stream.stride = 12;
    geometry.declaration.element_count = 1;
    geometry.create_render_resources(*context);
    MaterialSlot slot(a);
    slot.material.set_shader(IdString32("mesh"));
    // The key has to match the name in the geometry's batch, "stone", and the slot's shader has to
    // be one of those built above.
    materials.materials.insert(IdString32("stone"), slot);
    materials.materials.sort();

    // A chain of nodes, each one along x from its parent; a mesh on every third node.
    unit.name = IdString64("units/bench");
    for (u32 i = 0; i < NODES; ++i) {
      // Local poses are relative to the parent, world poses are not: node 5 has local x = 1, world
      // x = 5 and parent 4. The root has parent -1 and stays at 0. The two sets must agree.
      unit.scene_graph.local.push_back(pose_at(i == 0 ? 0.f : 1.f, 0, 0));
      unit.scene_graph.world.push_back(pose_at(f32(i), 0, 0));
      unit.scene_graph.parents.push_back(i32(i) - 1);
      unit.scene_graph.names.push_back(IdString32(i + 1));
    }
    for (u32 i = 0; i < MESHES; ++i) {
      MeshObject* m = unit.renderables.push_back(a.make_new<MeshObject>(a));
      m->geometry = &geometry;
      // Nodes 0, 3, ... 27. The last, (MESHES - 1) * 3, must stay below NODES.
      m->node = i32(i * 3);
      m->visibility = MeshObject::VIEW;
    }

    // Properties go online before the SDK is made and offline only after it is deleted.
    physics_properties::online(nullptr, &properties);
    sdk = a.make_new<PhysicsSDK>(nullptr, a);
    loader = a.make_new<ResourceLoader>(*bench::registry, nullptr, a);
    resources = a.make_new<ResourceManager>(*loader, a);
    ResourceTypeCallbacks kept;
    // Unloading does nothing because the unit and the materials are members of this struct, not
    // allocations for the manager to free.
    kept.unload = [](void*, void*, Allocator&, void*) {};
    resources->register_type("unit", kept);
    resources->register_type("material", kept);
    // The manager is given the addresses of members, so a BenchWorld must not be copied or moved.
    resources->set("unit", "units/bench", a, &unit);
    resources->set("material", "units/bench", a, &materials);

    render_world = a.make_new<RenderWorld>(a, shaders, &jobs);
    reflection = a.make_new<StateReflection>(a, render_world->acquire_state_stream(), shaders);
    world = a.make_new<World>(resources, &jobs, reflection, sdk, true);
    // Passes on what creating the world wrote, so the first measured frame does not carry it.
    apply();
  }
  ~BenchWorld() {
    // The world goes first, and the apply() after it hands over anything written during its
    // destruction while the render world still exists.
    a.make_delete(world);
    apply();
    // The reflection still holds the set it got from the last exchange; it goes back before either
    // object is deleted.
    render_world->release_state_stream(reflection->current_set());
    a.make_delete(reflection);
    a.make_delete(render_world);
    resources->unload("unit", "units/bench", a);
    resources->unload("material", "units/bench", a);
    a.make_delete(resources);
    a.make_delete(loader);
    a.make_delete(sdk);
    physics_properties::offline(nullptr, &properties);
    // Needs the context, so it comes before the context is released.
    geometry.release_render_resources(*context);
    device.release_resource_context(context);
    shaders->remove_shaders(*library);
    shaders->remove_shader_templates(library->_templates);
    a.make_delete(shaders);
    render_globals::shutdown();
  }

  // Hands the filled state to the render world, as a frame does.
  void apply() {
    // The reflection gets a fresh set to write to and gives up the filled one, which is read and
    // then returned to the render world that lent it. Each acquired set is thus released once.
    StateStreamSet* set = reflection->exchange_set(render_world->acquire_state_stream());
    render_world->update_state(*set, *context);
    render_world->release_state_stream(set);
  }

  // Declaration order is also lifetime: members are destroyed from the bottom up after the
  // destructor's body, so the device and the pool outlast what is built on them. The raw pointers
  // are released by the body itself.
  Allocator& a;
  NullRenderDevice device;
  ThreadPool pool;
  JobManager jobs;
  test::ShaderLibraryBuilder builder;
  ShaderLibrary* library = nullptr;
  ShaderManager* shaders = nullptr;
  RenderResourceContext* context = nullptr;
  MeshGeometry geometry;
  MaterialResource materials;
  UnitResource unit;
  PhysicsProperties properties;
  PhysicsSDK* sdk = nullptr;
  ResourceLoader* loader = nullptr;
  ResourceManager* resources = nullptr;
  RenderWorld* render_world = nullptr;
  StateReflection* reflection = nullptr;
  World* world = nullptr;
};

}  // namespace tundra::bench
