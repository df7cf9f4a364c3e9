// The executor against its peer, measured in the same run on the same GL device: 10,000 batches
// of one pass reading a constant buffer and two textures, executed from sorted render-context
// entries, against a hand-written loop of the gpu calls the executor makes for them (two discard
// maps, the constant buffers, the views, the draw); then the same with the pass changing at every
// batch, where both also set the states and shaders each time.
// Run headless: SDL_VIDEODRIVER=offscreen LP_NUM_THREADS=2.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "application/rendering/shader_library_resource.h"
#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "d3d11_render_device/d3d_shader.h"
#include "d3d11_render_device/d3d_stage_bindings.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/shader_library_io.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/factory.h"

namespace tundra {
namespace {

constexpr u32 BATCHES = 10000;
// Compiled shaders of the test library, in its compile order.
constexpr u32 TWO_TEXTURES = 4, TWO_TEXTURES_BLEND = 5;

u32 handle(u32 type, u32 index) { return type << RenderResource::INDEX_BITS | index; }

struct Setup {
  SystemAllocator system{nullptr};
  gpu::Factory* factory = nullptr;
  gpu::Device* device = nullptr;
  gpu::DeviceContext* context = nullptr;
  D3DResourceManager* manager = nullptr;
  D3DContext* executor = nullptr;
  ShaderLibrary* library = nullptr;
  Shader* shaders[2] = {};
  ShaderData* data[2] = {};
  RenderTarget target;
  Texture textures[2] = {Texture(RenderResource::TEXTURE), Texture(RenderResource::TEXTURE)};
  VertexStream stream;
  VertexDeclaration declaration;
  LayerConfiguration* layers = nullptr;

  Setup() {
    gpu::create_factory(system, &factory);
    gpu::Adapter* adapter = nullptr;
    factory->enum_adapters(0, &adapter);
    const gpu::FeatureLevel level = gpu::FEATURE_LEVEL_11_0;
    gpu::FeatureLevel obtained{};
    gpu::create_device(factory, adapter, 0, &level, 1, system, &device, &obtained, &context);
    manager = system.make_new<D3DResourceManager>(*device, nullptr, system);
    executor = system.make_new<D3DContext>(*device, *manager, system);
    executor->_device_context = context;
    compile();
    target.render_resource_handle = handle(RenderResource::RENDER_TARGET, 1);
    target.image = {texture_format::R8G8B8A8, IMAGE_2D, 64, 64, 1, 1};
    manager->create(target.header(), nullptr);
    for (u32 i = 0; i < 2; ++i) {
      textures[i].render_resource_handle = handle(RenderResource::TEXTURE, 2 + i);
      textures[i].image = {texture_format::R8G8B8A8, IMAGE_2D, 4, 4, 1, 1};
      manager->create(textures[i].header(), nullptr);
    }
    const f32 triangle[9] = {-1, -1, 0.5f, 1, -1, 0.5f, 0, 1, 0.5f};
    stream.header.render_resource_handle = handle(RenderResource::VERTEX_STREAM, 4);
    stream.count = 3;
    stream.stride = 12;
    stream.stream_type = geometry::DATA;
    manager->create(stream.header, triangle);
    declaration.header.render_resource_handle = handle(RenderResource::VERTEX_DECLARATION, 5);
    declaration.elements[0] = {0, 2, 0, 0, 0, {}};
    declaration.element_count = 1;
    manager->create(declaration.header, nullptr);
    layers = system.make_new<LayerConfiguration>(system);
    for (u32 i = 0; i < 2; ++i)
      for (u32 t = 0; t < 2; ++t) {
        u8* slot = ShaderInstance::find_buffer(t ? "second" : "first", *data[i]);
        memcpy(slot, &textures[t].render_resource_handle, 4);
      }
  }

  void compile() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tundra_executor_bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "source");
    const std::filesystem::path from = std::filesystem::path(TEST_DATA_DIR) / "d3d11_render_device";
    for (const char* file : {"scenes.shaders", "scenes.shader_source"})
      std::filesystem::copy_file(from / file, dir / "source" / file);
    std::string bytes;
    {
      DataCompiler compiler((dir / "source").c_str(), (dir / "data").c_str(), "", "win32", system);
      DataCompileParams params(compiler, compiler, compiler.platform());
      params.set_source_path("scenes.shaders");
      CompileOutput out;
      shader_library_resource::compile(params, out);
      bytes.assign(static_cast<const char*>(out.data), out.size);
      params.allocator().deallocate(out.data);
    }
    std::filesystem::remove_all(dir);
    library = system.make_new<ShaderLibrary>(system);
    InputArchive archive(
        SharedPtr<InputBuffer>(system.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), system), system);
    serialize(archive, *library, "scenes");
    const u32 wanted[2] = {TWO_TEXTURES, TWO_TEXTURES_BLEND};
    for (u32 i = 0; i < 2; ++i) {
      CompiledShader& s = library->_shaders[wanted[i]];
      s.programs = &library->_programs[wanted[i]];
      s._passes[0].pass_keys[0] = u64(1) << render_sorting::HIGH_PASS_SHIFT;
      shaders[i] = system.make_new<Shader>(nullptr, system);
      shaders[i]->_program = &s;
      shaders[i]->render_resource_handle = handle(RenderResource::SHADER, 10 + i);
      manager->create(*shaders[i], nullptr);
      data[i] = shaders[i]->create_data(nullptr);
    }
  }

  D3DShaderPass& pass(u32 i) { return *manager->shader_program(shaders[i]->render_resource_handle)->pass(1); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The frame's commands: a scope binding the target, then the batches, alternating between the
// two shaders when asked, each keeping its own copy of the constants.
void record(RenderContext& commands, bool alternate) {
  Setup& s = setup();
  commands.set_layer_configuration(s.layers, nullptr);
  commands.begin_state_scope(0);
  commands.set_render_target(0, &s.target);
  commands.end_state_scope();
  Batch b(s.system);
  b.resources.push_back({RenderResource::VERTEX_STREAM, s.stream.header.render_resource_handle});
  b.resources.push_back({RenderResource::VERTEX_DECLARATION, s.declaration.header.render_resource_handle});
  b.primitive_count = 1;
  b.vertex_count = 3;
  b.copy_constants = true;
  for (u32 i = 0; i < BATCHES; ++i) {
    const u32 shader = alternate ? i % 2 : 0;
    // The batch number goes into the key so that sorting keeps the order written.
    commands.render(b, ShaderInstanceEntry{s.shaders[shader], s.data[shader]}, u64(i) << 20);
  }
}

void run_executor(benchmark::State& state, bool alternate) {
  Setup& s = setup();
  RenderContext commands(s.system);
  record(commands, alternate);
  Vector<SortEntry> entries(s.system);
  RenderContext* list[] = {&commands};
  RenderDevice::merge_command_list(entries, 1, list);
  sort_entries(entries.begin(), entries.end());
  for (auto _ : state) {
    s.executor->execute(entries.size(), entries.data());
    s.context->flush();
  }
  s.executor->flush_input_layouts();
  state.SetItemsProcessed(state.iterations() * BATCHES);
}

// What the executor issues for one batch, written out by hand.
void run_hand_written(benchmark::State& state, bool alternate) {
  Setup& s = setup();
  D3DConstantBufferManager& buffers = s.manager->constant_buffer_manager();
  using Kind = gpu::ShaderStageKind;
  gpu::ShaderResourceView* views[2] = {s.manager->texture(s.textures[0].render_resource_handle)->_view.get(),
                                       s.manager->texture(s.textures[1].render_resource_handle)->_view.get()};
  D3DRenderTargetEntry* target = s.manager->render_target(s.target.render_resource_handle);
  gpu::RenderTargetView* rtv[8] = {target->_render_target_views[0].get()};
  D3DShaderStage* stages[2][2] = {{s.pass(0).stage(Kind::VERTEX), s.pass(0).stage(Kind::PIXEL)},
                                  {s.pass(1).stage(Kind::VERTEX), s.pass(1).stage(Kind::PIXEL)}};
  gpu::InputLayout* layout = s.executor->input_layout(s.declaration.header.render_resource_handle, stages[0][0]);
  s.executor->flush_input_layouts();
  gpu::Buffer* vertex_buffer = s.manager->vertex_buffer(s.stream.header.render_resource_handle)->buffer()->buffer();
  const u32 stride = 12, offset = 0;
  const u8* values = s.data[0]->data + s.data[0]->constant_buffers[0].data_offset;
  gpu::DeviceContext& c = *s.context;
  for (auto _ : state) {
    c.om_set_render_targets(8, rtv, nullptr);
    c.ia_set_input_layout(layout);
    c.ia_set_vertex_buffers(0, 1, &vertex_buffer, &stride, &offset);
    c.ia_set_primitive_topology(gpu::PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    for (u32 i = 0; i < BATCHES; ++i) {
      const u32 p = alternate ? i % 2 : 0;
      if (alternate || i == 0) {
        const D3DShaderPass& pass = s.pass(p);
        c.rs_set_state(pass.rasterizer->state);
        c.om_set_depth_stencil_state(pass.depth_stencil->state, 0);
        c.om_set_blend_state(pass.blend->state, nullptr, 0xffffffffu);
        c.set_shader(Kind::VERTEX, stages[p][0]->shader);
        c.set_shader(Kind::PIXEL, stages[p][1]->shader);
      }
      for (u32 k = 0; k < 2; ++k) {
        const ConstantBufferInstance& cb = stages[p][k]->bindings->instances[0];
        buffers.update(*s.executor, cb, values);
        gpu::Buffer* b = cb.buffer->buffer();
        c.set_constant_buffers(k ? Kind::PIXEL : Kind::VERTEX, 0, 1, &b);
      }
      c.set_shader_resources(Kind::PIXEL, 0, 2, views);
      c.draw(3, 0);
    }
    c.flush();
  }
  state.SetItemsProcessed(state.iterations() * BATCHES);
}

void executor_one_pass(benchmark::State& state) { run_executor(state, false); }
void hand_written_one_pass(benchmark::State& state) { run_hand_written(state, false); }
void executor_pass_change_per_batch(benchmark::State& state) { run_executor(state, true); }
void hand_written_pass_change_per_batch(benchmark::State& state) { run_hand_written(state, true); }

BENCHMARK(executor_one_pass)->Unit(benchmark::kMillisecond);
BENCHMARK(hand_written_one_pass)->Unit(benchmark::kMillisecond);
BENCHMARK(executor_pass_change_per_batch)->Unit(benchmark::kMillisecond);
BENCHMARK(hand_written_pass_change_per_batch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
