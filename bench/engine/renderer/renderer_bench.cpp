// The render device's command-list sort against std::sort and an LSD radix sort on the same
// entries, a batch written into a render context against copying its bytes, the per-object binder
// against glm computing and storing the same products, shader instances made and released, and a
// mesh object's batches drawn against copying the bytes their commands take.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "engine/material/material_resource.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader_manager.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_mesh_object.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/shader.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "foundation/memory/memory_globals.h"
#include "bench/support/null_render_device.h"

namespace tundra {
namespace {

// Keys of a frame: a layer, a pass in the high or low pass bits, the depth term and a small
// caller key; or uniformly random 64-bit keys (sign bit included).
std::vector<i64> make_keys(u32 n, bool realistic) {
  std::mt19937_64 random(42);
  std::vector<i64> keys(n);
  for (i64& k : keys) {
    if (!realistic) {
      k = i64(random());
      continue;
    }
    const u64 layer = 1 + random() % 6, pass = 1 + random() % 3;
    const u64 depth = random() % 65537;
    k = i64(layer << 55 | (random() % 4 == 0 ? pass : pass << 52) | depth << 3 | (random() % 2) << 40);
  }
  return keys;
}

// The entries spread over 8 contexts, as render jobs would fill them.
struct Frame {
  Frame(u32 n, bool realistic) : out(*default_allocator()) {
    const std::vector<i64> keys = make_keys(n, realistic);
    for (u32 i = 0; i < 8; ++i)
      contexts[i] = default_allocator()->make_new<RenderContext>(*default_allocator());
    RenderResource r{RenderResource::TEXTURE, 0};
    for (u32 i = 0; i < n; ++i)
      contexts[i % 8]->copy_resource(r, r, u64(keys[i]), nullptr);
  }
  ~Frame() {
    for (RenderContext* c : contexts)
      default_allocator()->make_delete(c);
  }
  RenderContext* contexts[8];
  Vector<SortEntry> out;
};

void prepare_command_list(benchmark::State& state) {
  Frame frame(u32(state.range(0)), state.range(1) != 0);
  for (auto _ : state)
    RenderDevice::merge_command_list(frame.out, 8, frame.contexts);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void merge_then_std_sort(benchmark::State& state) {
  Frame frame(u32(state.range(0)), state.range(1) != 0);
  std::vector<SortEntry> out;
  for (auto _ : state) {
    out.clear();
    for (RenderContext* c : frame.contexts)
      out.insert(out.end(), c->sort_entries().begin(), c->sort_entries().end());
    std::sort(out.begin(), out.end(), [](const SortEntry& a, const SortEntry& b) { return a.key < b.key; });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Eight passes of eight bits over the key with its sign bit flipped, so negative keys sort first.
void merge_then_radix_sort(benchmark::State& state) {
  Frame frame(u32(state.range(0)), state.range(1) != 0);
  std::vector<SortEntry> out, scratch;
  for (auto _ : state) {
    out.clear();
    for (RenderContext* c : frame.contexts)
      out.insert(out.end(), c->sort_entries().begin(), c->sort_entries().end());
    scratch.resize(out.size());
    for (u32 shift = 0; shift < 64; shift += 8) {
      u32 counts[257] = {};
      for (const SortEntry& e : out)
        ++counts[((u64(e.key) ^ (u64(1) << 63)) >> shift & 0xFF) + 1];
      for (u32 i = 1; i < 257; ++i)
        counts[i] += counts[i - 1];
      for (const SortEntry& e : out)
        scratch[counts[(u64(e.key) ^ (u64(1) << 63)) >> shift & 0xFF]++] = e;
      out.swap(scratch);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

#define SORT_ARGS ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1}})->Unit(benchmark::kMicrosecond)
BENCHMARK(prepare_command_list)->SORT_ARGS;
BENCHMARK(merge_then_std_sort)->SORT_ARGS;
BENCHMARK(merge_then_radix_sort)->SORT_ARGS;

constexpr u32 CONSTANT_BYTES = 256;
constexpr u32 BATCHES = 1000;

// A batch of a three-pass shader with two streams and a declaration, carrying a copy of 256
// bytes of constants: 1,000 per iteration into one context.
void render_three_passes(benchmark::State& state) {
  Allocator& a = *default_allocator();
  CompiledShader program(a);
  program._passes.resize(3);
  for (u32 i = 0; i < 3; ++i)
    program._passes[i].pass_keys[0] = u64(1) << 55 | u64(i + 1) << 52;
  program.instance_size = CONSTANT_BYTES;
  Shader shader(nullptr, a);
  shader._program = &program;
  u8 block[CONSTANT_BYTES] = {};
  ShaderData data{&program, block, 0, nullptr};
  LayerConfiguration configuration(a);
  RenderContext context(a);
  context.set_layer_configuration(&configuration, nullptr);
  Batch batch(a);
  batch.resources.push_back({RenderResource::VERTEX_STREAM, 1});
  batch.resources.push_back({RenderResource::INDEX_STREAM, 2});
  batch.resources.push_back({RenderResource::VERTEX_DECLARATION, 3});
  batch.copy_constants = true;
  const ShaderInstanceEntry entry{&shader, &data};
  for (auto _ : state) {
    context.reset();
    for (u32 i = 0; i < BATCHES; ++i) {
      batch.sort_depth = f32(i) / BATCHES;
      context.render(batch, entry, 0);
    }
    benchmark::DoNotOptimize(context.data());
  }
  state.SetItemsProcessed(state.iterations() * BATCHES);
}
BENCHMARK(render_three_passes)->Unit(benchmark::kMicrosecond);

// `bytes` copied with memcpy BATCHES times per iteration.
void copy_batches(benchmark::State& state, u32 bytes) {
  std::vector<u8> source(bytes), target(bytes * BATCHES);
  for (auto _ : state) {
    for (u32 i = 0; i < BATCHES; ++i)
      memcpy(target.data() + i * bytes, source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetItemsProcessed(state.iterations() * BATCHES);
}

// The same bytes (header, payload, three resource entries and the constants) copied with memcpy.
void memcpy_batch_bytes(benchmark::State& state) {
  copy_batches(state, 12 + sizeof(BatchPayload) + 3 * sizeof(BatchResource) + CONSTANT_BYTES);
}
BENCHMARK(memcpy_batch_bytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra

namespace tundra {
namespace {

using NullDevice = NullRenderDevice;

// One compiled shader whose local buffer holds world, world_view_proj and view_proj, and a
// template "mesh" that runs it.
struct MeshLibrary {
  explicit MeshLibrary(Allocator& a) : library(a) {
    CompiledShader& s = library._shaders.push_back(CompiledShader(a));
    s.name = IdString32("mesh");
    s._passes.resize(1);
    ShaderResource r;
    r.name = IdString32("c_object");
    s._resources.push_back(r);
    ConstantBufferLayout& layout = s._constant_buffers.push_back(ConstantBufferLayout(a));
    for (const char* name : {"world", "world_view_proj", "view_proj"}) {
      ShaderVariable v;
      v.type = SHADER_VARIABLE_MATRIX;
      v.name = IdString32(name);
      layout._variables.push_back(v);
    }
    layout.size = ConstantBufferLayout::layout_variables(layout._variables);
    s.instance_size = ConstantBufferLayout::compute(s._resources, s._constant_buffers);
    ShaderTemplate& t = library._templates.push_back(ShaderTemplate(a));
    t.name = IdString32("mesh");
    ShaderContext& c = t._contexts.push_back(ShaderContext(a));
    c.name = IdString32("default");
    c._variants.push_back(ShaderVariant(a)).compiled_shader = IdString32("mesh");
  }
  ShaderLibrary library;
};

struct ShaderSetup {
  ShaderSetup() : allocator(*default_allocator()), device(allocator), library(allocator) {
    render_globals::init(allocator);
    manager = allocator.make_new<ShaderManager>(device, allocator);
    manager->add_shaders(library.library);
    manager->add_shader_templates(library.library._templates);
  }
  ~ShaderSetup() {
    manager->remove_shaders(library.library);
    manager->remove_shader_templates(library.library._templates);
    allocator.make_delete(manager);
    render_globals::shutdown();
  }
  Allocator& allocator;
  NullDevice device;
  MeshLibrary library;
  ShaderManager* manager;
};

Matrix4x4 test_matrix(f32 first) {
  Matrix4x4 m;
  for (u32 i = 0; i < 16; ++i)
    m.v[i] = first + f32(i) * 0.25f;
  return m;
}

void per_object_binder(benchmark::State& state) {
  ShaderSetup setup;
  ShaderInstance instance(setup.allocator);
  setup.manager->init_shader_instance(IdString32("mesh"), instance);
  const ShaderInstanceEntry entry = instance.pass(0);
  const Matrix4x4 world = test_matrix(1.f), view = test_matrix(2.f), projection = test_matrix(3.f);
  for (auto _ : state) {
    entry.shader->_binder.execute(*entry.data, world, view, projection, nullptr, nullptr);
    benchmark::DoNotOptimize(entry.data->data);
    benchmark::ClobberMemory();
  }
  instance.release();
}
BENCHMARK(per_object_binder);

// The same three values computed with glm and stored transposed.
void glm_products(benchmark::State& state) {
  const Matrix4x4 w = test_matrix(1.f), v = test_matrix(2.f), p = test_matrix(3.f);
  glm::mat4 world = glm::make_mat4(w.v), view = glm::make_mat4(v.v), projection = glm::make_mat4(p.v);
  alignas(16) u8 block[192];
  for (auto _ : state) {
    benchmark::DoNotOptimize(&world);
    // glm is column-major: the engine's row-major bytes read as the transposes, so each product
    // runs in the reverse order and the stored transpose is glm's own layout.
    const glm::mat4 t_world = glm::transpose(world);
    const glm::mat4 t_wvp = glm::transpose(projection * view * world);
    const glm::mat4 t_vp = glm::transpose(projection * view);
    memcpy(block, &t_world, 64);
    memcpy(block + 64, &t_wvp, 64);
    memcpy(block + 128, &t_vp, 64);
    benchmark::DoNotOptimize(block);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(glm_products);

void init_and_release_instance(benchmark::State& state) {
  ShaderSetup setup;
  ShaderInstance instance(setup.allocator);
  for (auto _ : state) {
    setup.manager->init_shader_instance(IdString32("mesh"), instance);
    instance.release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(init_and_release_instance);

}  // namespace
}  // namespace tundra

namespace tundra {
namespace {

constexpr u32 MESH_BATCHES = 8;

// One mesh object of eight batches drawn with one material of the "mesh" shader, placed by a
// scene-graph node and resolved as the render world would.
// Handle 0 is the scene graph, any other the material.
struct MeshLookup : RenderObjectLookup {
  RenderObject* lookup(u32 handle) override { return handle == 0 ? graph : material; }
  RenderObject* graph = nullptr;
  RenderObject* material = nullptr;
};

struct MeshSetup : ShaderSetup {
  MeshSetup()
      : geometry(allocator), resource(allocator), material(allocator), templ(allocator), configuration(allocator),
        context(allocator) {
    library.library._shaders[0]._passes[0].pass_keys[0] = 1;
    for (u32 i = 0; i < MESH_BATCHES; ++i)
      geometry.batches.push_back({IdString32("stone"), i * 100, 100});
    resource.materials.reserve(1);
    MaterialSlot slot(allocator);
    slot.material.set_shader(IdString32("mesh"));
    resource.materials.insert(IdString32("stone"), slot);
    resource.materials.sort();
    material.set_shader(IdString32("mesh"));
    render_material = allocator.make_new<RenderMaterial>(allocator, material, *manager);
    const Matrix4x4 node = test_matrix(1.f);
    graph = allocator.make_new<RenderSceneGraph>(allocator, 1, &node);
    templ.geometry = &geometry;
    templ.scene_graph = 0;
    mesh = allocator.make_new<MeshObject>(allocator, templ, &resource);
    for (Material& m : mesh->materials)
      m.state.handle = 1;
    render_mesh = allocator.make_new<RenderMeshObject>(allocator, *mesh);
    MeshLookup lookup;
    lookup.graph = graph;
    lookup.material = render_material;
    render_mesh->resolve(lookup);
    context.set_layer_configuration(&configuration, nullptr);
    camera.update_projection(1.f, 1.f, 1.f);
  }
  ~MeshSetup() {
    allocator.make_delete(render_mesh);
    allocator.make_delete(mesh);
    allocator.make_delete(graph);
    allocator.make_delete(render_material);
  }
  // Bytes one batch command takes in the context.
  u32 batch_bytes() {
    context.reset();
    render_mesh->render(context, camera, 0, nullptr);
    return (context.write_position() - context.start()) / MESH_BATCHES;
  }

  MeshGeometry geometry;
  MaterialResource resource;
  Material material;
  RenderMaterial* render_material;
  RenderSceneGraph* graph;
  MeshObject templ;
  MeshObject* mesh;
  RenderMeshObject* render_mesh;
  LayerConfiguration configuration;
  RenderContext context;
  RenderCamera camera{1.f, 100.f, 1.f, 1.f};
};

// The object drawn 125 times (1,000 batches) into one context per iteration, on one thread: each
// batch copies the material's block, binds the object's matrices into the copy and writes the
// command.
void mesh_object_render(benchmark::State& state) {
  MeshSetup s;
  for (auto _ : state) {
    s.context.reset();
    for (u32 i = 0; i < BATCHES / MESH_BATCHES; ++i)
      s.render_mesh->render(s.context, s.camera, 0, nullptr);
    benchmark::DoNotOptimize(s.context.data());
  }
  state.SetItemsProcessed(state.iterations() * BATCHES);
  state.counters["bytes_per_batch"] = s.batch_bytes();
}
BENCHMARK(mesh_object_render)->Unit(benchmark::kMicrosecond);

// The same number of bytes per batch copied with memcpy, 1,000 times.
void memcpy_mesh_batch_bytes(benchmark::State& state) {
  u32 bytes;
  {
    MeshSetup s;
    bytes = s.batch_bytes();
  }
  copy_batches(state, bytes);
  state.counters["bytes_per_batch"] = bytes;
}
BENCHMARK(memcpy_mesh_batch_bytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra
