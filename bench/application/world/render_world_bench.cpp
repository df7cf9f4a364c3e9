// The CPU cost of one render-world frame of 1,000 meshes, about half of them inside the camera's
// frustum, and a line drawer of 10,000 lines, against recording the same draws directly: the
// meshes known to be visible and the lines drawn into one render context by hand
// (RenderMeshObject::render, RenderLineObjectDrawer::render), without gathering, culling, sorting
// or workloads. Both dispatch to a device that does nothing with the commands. The pool has the
// calling thread only, or that thread and one, two or four workers.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "application/rendering/shader_library_loader.h"
#include "application/world/render_world.h"
#include "bench/support/null_render_device.h"
#include "bench/support/thread_pool_main.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/line_object_drawer.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_mesh_object.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_manager.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "tests/support/shader_library_builder.h"

namespace tundra {
namespace {

// Builds a small scene through the engine's own message path and times frames of it in two ways.
// WorldFrame's constructor sets up shaders, layers, geometry and a material, records every object
// into a StateReflection stream and has the world apply that stream once, so the timed loops start
// with a populated world. One benchmark calls the world's render on it; the other renders a single
// frame that way to learn what is visible, then records those objects itself. The scene never
// changes between frames, and WorldFrame's destructor undoes the setup through the same stream
// exchange.
constexpr u32 MESHES = 1000, GRAPH_NODES = 500, LINES = 10000;

struct WorldFrame {
  explicit WorldFrame(u32 workers)
      : a(*default_allocator()),
        device(a),
        pool(workers, *bench::registry, *bench::profiler),
        jobs(pool),
        builder(a),
        globals(a),
        layers(a),
        geometry(a),
        materials(a),
        lines(a) {
    // The thread running the benchmark joins the pool in addition to the workers, so with 0
    // workers the pool still has one thread.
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
    // The library is returned by reference and not freed in the destructor; the pointer is good
    // only as long as builder is.
    library = &builder.finish();
    shaders = a.make_new<ShaderManager>(device, a);
    shaders->add_shaders(*library);
    shaders->add_shader_templates(library->_templates);
    back_buffer.swap_chain = 0;
    back_buffer.image = {texture_format::R8G8B8A8, IMAGE_2D, 1280, 720, 1, 1};
    device.add_swap_chain(0, &back_buffer);
    // The layer configuration below names its target "back_buffer"; this entry ties that name to
    // the device's image.
    globals.add(IdString32("back_buffer"), device.back_buffer());
    DynamicConfigValue root(a);
    const char* text = R"(default = [ { name = "default" render_targets = "back_buffer" depth_stencil_target = "back_buffer" } ])";
    parse_simplified_json(text, text + strlen(text), root);
    u32 size;
    // The blob comes from the allocator and is kept until the destructor frees it.
    layers_blob = make_const_config(root, size, a);
    layers.load(ConstConfigValue(layers_blob));
    // Needs both the finished library and the loaded layers, so it comes after each of them.
    ShaderLibraryLoader::compute_pass_keys(*library, layers);

    resources = device.create_resource_context();
    // The sizes have to agree: 12 index bytes for 6 indices are 2 bytes each, and 48 vertex bytes
    // at a stride of 12 are 4 vertices. The batch's "stone" is also the name under which the
    // material is inserted below.
    geometry.batches.push_back({IdString32("stone"), 0, 2});
    geometry.index_data.resize(12);
    geometry.index_stream.count = 6;
    geometry.vertex_data.resize(48);
    geometry.vertex_stream.count = 4;
    geometry.vertex_stream.stride = 12;
    geometry.declaration.element_count = 1;
    geometry.create_render_resources(*resources);
    materials.materials.reserve(1);
    MaterialSlot slot(a);
    slot.material.set_shader(IdString32("mesh"));
    materials.materials.insert(IdString32("stone"), slot);
    materials.materials.sort();

    world = a.make_new<RenderWorld>(a, shaders, &jobs);
    // The reflection records into a stream borrowed from the world, so the world has to exist
    // first, and the stream has to go back to it at the end.
    reflection = a.make_new<StateReflection>(a, world->acquire_state_stream());
    world->init_debug_drawer(*resources);
    camera.node = -1;
    camera.values = {1.f, 101.f, 3.14159265f / 2, 0.f};
    reflection->create<RenderCamera>(camera.state, camera);

    // Spheres scattered around the camera, about half of them inside its frustum.
    std::mt19937 random(7);
    // The fixed seed scatters the spheres alike in each WorldFrame, so runs with different worker
    // counts and the by-hand run draw the same scene.
    std::uniform_real_distribution<f32> across(-120.f, 120.f), ahead(-20.f, 140.f);
    // 1000 / 500 gives 2 graphs of 500 nodes with one mesh per node. The division is whole, so
    // MESHES has to stay a multiple of GRAPH_NODES to get that many meshes.
    for (u32 g = 0; g < MESHES / GRAPH_NODES; ++g) {
      std::vector<Matrix4x4> nodes(GRAPH_NODES);
      for (Matrix4x4& m : nodes) {
        m = binder_math::identity();
        m.v[12] = across(random);
        m.v[13] = ahead(random);
        m.v[14] = across(random) * 0.5f;
      }
      // Created before its meshes, because each mesh template copies the graph's handle.
      reflection->create<RenderSceneGraph>(graphs[g], world->allocator(), GRAPH_NODES, nodes.data());
      for (u32 n = 0; n < GRAPH_NODES; ++n) {
        MeshObject templ(a);
        templ.geometry = &geometry;
        templ.scene_graph = graphs[g].handle;
        templ.node = i32(n);
        templ.radius = 1.f;
        templ.visibility = MeshObject::VIEW;
        meshes.push_back(std::make_unique<MeshObject>(a, templ, &materials));
        MeshObject& mesh = *meshes.back();
        reflection->create<RenderMaterial>(mesh.materials[0].state, world->allocator(), mesh.materials[0], *shaders);
        reflection->create<RenderMeshObject>(mesh.state, world->allocator(), mesh);
      }
    }
    reflection->create<RenderLineObjectDrawer>(drawer, world->allocator(), *shaders);
    for (u32 i = 0; i < LINES; ++i) {
      const f32 x = f32(i % 100) - 50.f, z = f32(i / 100) * 0.5f - 25.f;
      lines.push_back({{x, 30.f, z}, {x + 0.5f, 30.f, z + 0.5f}, 0xFF00FF00u});
    }
    // The posted size leaves out the StateMessageHead that LineMessageHead begins with: it is the
    // remaining head fields plus the lines.
    const u32 bytes = u32(sizeof(LineMessageHead) - sizeof(StateMessageHead) + lines.size() * sizeof(Line));
    u8* m = static_cast<u8*>(drawer.post(render_object_type::LINE_OBJECT_DRAWER, 0, bytes));
    // The last field is where the lines begin, counted from the start of the whole message,
    // whereas m points just past the StateMessageHead. That is why the copies below subtract its
    // size.
    const LineMessageHead head{{}, 1, lines.size(), u32(sizeof(LineMessageHead))};
    memcpy(m, reinterpret_cast<const u8*>(&head) + sizeof(StateMessageHead), sizeof head - sizeof(StateMessageHead));
    memcpy(m + sizeof head - sizeof(StateMessageHead), lines.data(), lines.size() * sizeof(Line));
    // Trades the filled stream for an empty one, applies the filled one to the world and hands it
    // back. Until update_state runs, the objects created above are only recorded messages.
    StateStreamSet* set = reflection->exchange_set(world->acquire_state_stream());
    world->update_state(*set, *resources);
    world->release_state_stream(set);
  }
  // Teardown order matters: render objects go while the world and the resource context still
  // exist, then the world, then what it was given pointers to.
  ~WorldFrame() {
    for (auto& m : meshes) {
      reflection->destroy(m->state);
      reflection->destroy(m->materials[0].state);
    }
    // Lists the two graphs by hand, so a change to MESHES / GRAPH_NODES has to be followed here.
    for (RenderStateObject* s : {&graphs[0], &graphs[1], &drawer, &camera.state})
      reflection->destroy(*s);
    // The destroy calls above were only recorded; this second exchange makes the world carry them
    // out.
    StateStreamSet* set = reflection->exchange_set(world->acquire_state_stream());
    world->update_state(*set, *resources);
    world->release_state_stream(set);
    world->release_debug_drawer(*resources);
    // The exchange left the reflection holding a fresh stream, which is returned before both the
    // reflection and the world are deleted.
    world->release_state_stream(reflection->current_set());
    a.make_delete(reflection);
    a.make_delete(world);
    // The meshes were built with a pointer to geometry, so they go before its render resources.
    meshes.clear();
    geometry.release_render_resources(*resources);
    device.release_resource_context(resources);
    device.remove_swap_chain(0);
    shaders->remove_shaders(*library);
    shaders->remove_shader_templates(library->_templates);
    a.make_delete(shaders);
    a.deallocate(layers_blob);
    render_globals::shutdown();
  }

  // The result points into this WorldFrame, which therefore has to outlive every render that uses
  // it.
  RenderWorld::RenderParameters parameters() {
    RenderWorld::RenderParameters p;
    p.device = &device;
    p.camera = camera.state.handle;
    p.global_resources = &globals;
    p.layers = &layers;
    p.shaders = shaders;
    return p;
  }

  // Members are constructed in this order and destroyed in reverse: the allocator reference comes
  // first because the others are built from it, and pool precedes jobs, which uses it.
  Allocator& a;
  NullRenderDevice device;
  ThreadPool pool;
  JobManager jobs;
  test::ShaderLibraryBuilder builder;
  ShaderLibrary* library = nullptr;
  ShaderManager* shaders = nullptr;
  BackBufferWrapper back_buffer;
  RenderResourceSet globals;
  LayerManager layers;
  void* layers_blob = nullptr;
  RenderResourceContext* resources = nullptr;
  MeshGeometry geometry;
  MaterialResource materials;
  RenderWorld* world = nullptr;
  StateReflection* reflection = nullptr;
  Camera camera;
  RenderStateObject graphs[MESHES / GRAPH_NODES];
  RenderStateObject drawer;
  std::deque<std::unique_ptr<MeshObject>> meshes;
  Vector<Line> lines;
};

void render_world_frame(benchmark::State& state) {
  WorldFrame f(u32(state.range(0)));
  const RenderWorld::RenderParameters p = f.parameters();
  for (auto _ : state) {
    f.world->render(p);
    // Runs inside the timed loop, so its cost counts as part of the frame.
    bench::profiler->update();
  }
  // Taken from the last frame rendered; the records cover the line drawer as well as the meshes.
  state.counters["drawn"] = f32(f.world->visible_records().size());
}
// The argument is the number of workers. Real time is reported because the calling thread's CPU
// time would leave out work done on the workers.
BENCHMARK(render_world_frame)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The meshes the world's culling found visible, and the line drawer, recorded into one context on
// the calling thread; the camera's projection updated and the context dispatched and returned as
// the world does.
void by_hand_frame(benchmark::State& state) {
  WorldFrame f(0);
  // One untimed frame through the world fills visible_records, from which the draw list is taken.
  f.world->render(f.parameters());
  std::vector<RenderMeshObject*> visible;
  RenderLineObjectDrawer* drawer = nullptr;
  // Records give only a type and a handle, so the type decides the cast. The line drawer has to be
  // among them, since the timed loop calls it.
  for (const CullEntry& e : f.world->visible_records()) {
    RenderObject* o = f.world->object_at(e.owner_handle);
    if (e.owner_type == render_object_type::MESH_OBJECT)
      visible.push_back(static_cast<RenderMeshObject*>(o));
    else if (e.owner_type == render_object_type::LINE_OBJECT_DRAWER)
      drawer = static_cast<RenderLineObjectDrawer*>(o);
  }
  RenderCamera& camera = *static_cast<RenderCamera*>(f.world->find(f.camera.state.handle));
  // The same "default" configuration that WorldFrame loaded, looked up once outside the timed
  // loop.
  const LayerConfiguration& layers = f.layers.layer_configuration(IdString32("default"));
  for (auto _ : state) {
    // The size and aspect ratio match the 1280 by 720 back buffer.
    camera.update_projection(1280.f, 720.f, 1280.f / 720.f);
    RenderContext* c = f.device.alloc_context();
    c->set_layer_configuration(&layers, &f.globals);
    for (RenderMeshObject* m : visible)
      m->render(*c, camera, 0, nullptr);
    drawer->render(*c, camera);
    // Takes an array of contexts, here just the one; it is released only after the dispatch.
    f.device.dispatch(1, &c);
    f.device.release_context(c);
  }
  // The added 1 is the line drawer, which makes the count comparable with the world's.
  state.counters["drawn"] = f32(visible.size() + 1);
}
BENCHMARK(by_hand_frame)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tundra

// WorldFrame dereferences bench::registry and bench::profiler, so both have to be set before a
// benchmark body runs.
TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
