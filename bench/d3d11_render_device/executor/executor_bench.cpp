// The executor against its peer, measured in the same run on the same GL device: 10,000 batches
// of one pass reading a constant buffer and two textures, executed from sorted render-context
// entries, against a hand-written loop of the gpu calls the executor makes for them (two discard
// maps, the constant buffers, the views, the draw); then the same with the pass changing at every
// batch, where both also set the states and shaders each time. Last, a whole frame: 1,000
// batches of that pass at a grid of offsets and one clear, written into a render context,
// dispatched by the render device and finished, against hand-written GL drawing the same.
// Run headless: SDL_VIDEODRIVER=offscreen LP_NUM_THREADS=2. The raw GL frame leaves GL state the
// gpu layer does not know of, so it runs last: do not interleave the benchmarks randomly. Run the
// frames after the pass-change benchmarks (the whole file): the render device's frame run alone
// has been about twenty times slower, nearly all of it a driver copy under the draws, for a
// reason not yet found.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "application/rendering/shader_library_resource.h"
#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "d3d11_render_device/d3d_shader.h"
#include "d3d11_render_device/d3d_stage_bindings.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/shader_library_io.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/gl/gl_functions.h"

namespace tundra {
namespace {

namespace gl = gpu::gl;

constexpr u32 BATCHES = 10000;
constexpr u32 FRAME_BATCHES = 1000, FRAME_SIZE = 256, GRID = 32;
// Compiled shaders of the test library, in its compile order.
constexpr u32 TWO_TEXTURES = 4, TWO_TEXTURES_BLEND = 5;

u32 handle(u32 type, u32 index) { return type << RenderResource::INDEX_BITS | index; }

struct Setup {
  SystemAllocator system{nullptr};
  D3DRenderDevice* render_device = nullptr;
  Profiler* profiler = nullptr;
  gpu::Device* device = nullptr;
  gpu::DeviceContext* context = nullptr;
  D3DResourceManager* manager = nullptr;
  D3DContext* executor = nullptr;
  ShaderLibrary* library = nullptr;
  Shader* shaders[2] = {};
  ShaderData* data[2] = {};
  RenderTarget target;
  RenderTarget frame_target;
  Texture textures[2] = {Texture(RenderResource::TEXTURE), Texture(RenderResource::TEXTURE)};
  VertexStream stream;
  VertexStream frame_stream;  // one grid cell's triangle at the bottom left
  VertexDeclaration declaration;
  LayerConfiguration* layers = nullptr;

  Setup() {
    // The dispatch reads the render caps from the renderer's globals and reports to the
    // thread's profiler.
    render_globals::init(system);
    profiler = system.make_new<Profiler>(system, nullptr);
    create_thread_profiler(system, *profiler);
    render_device = system.make_new<D3DRenderDevice>(nullptr, system);
    render_device->initialize(DeviceSettings{0, 0, 1, 0, false});
    device = render_device->device();
    context = render_device->immediate_context();
    manager = render_device->resource_manager();
    executor = render_device->immediate_executor();
    compile();
    target.render_resource_handle = handle(RenderResource::RENDER_TARGET, 1);
    target.image = {texture_format::R8G8B8A8, IMAGE_2D, 64, 64, 1, 1};
    manager->create(target.header(), nullptr);
    frame_target.render_resource_handle = handle(RenderResource::RENDER_TARGET, 6);
    frame_target.image = {texture_format::R8G8B8A8, IMAGE_2D, FRAME_SIZE, FRAME_SIZE, 1, 1};
    frame_target.clear_color[3] = 1.f;
    manager->create(frame_target.header(), nullptr);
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
    const f32 cell = 2.f / GRID;
    const f32 small[9] = {-1, -1, 0.5f, -1 + cell, -1, 0.5f, -1, -1 + cell, 0.5f};
    frame_stream = stream;
    frame_stream.header.render_resource_handle = handle(RenderResource::VERTEX_STREAM, 7);
    manager->create(frame_stream.header, small);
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

// A batch drawing the stream's triangle, keeping its own copy of the constants.
void triangle_batch(Batch& b, const VertexStream& stream) {
  Setup& s = setup();
  b.resources.push_back({RenderResource::VERTEX_STREAM, stream.header.render_resource_handle});
  b.resources.push_back({RenderResource::VERTEX_DECLARATION, s.declaration.header.render_resource_handle});
  b.primitive_count = 1;
  b.vertex_count = 3;
  b.copy_constants = true;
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
  triangle_batch(b, s.stream);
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

// Where the frame's batch i goes: its grid cell's offset in clip space.
void grid_offset(u32 i, f32 out[2]) {
  out[0] = f32(i % GRID) * 2.f / GRID;
  out[1] = f32(i / GRID) * 2.f / GRID;
}

// A whole frame as the renderer makes one: a clearing scope and the batches written into a
// render context, dispatched by the render device, finished on the GPU.
void frame_render_device(benchmark::State& state) {
  Setup& s = setup();
  RenderContext commands(s.system);
  commands.set_layer_configuration(s.layers, nullptr);
  Batch b(s.system);
  triangle_batch(b, s.frame_stream);
  ShaderData& data = *s.data[0];
  const VariableLocation color = ShaderInstance::find_variable("c_object", "color", data);
  const VariableLocation offset = ShaderInstance::find_variable("c_object", "offset", data);
  const f32 white[4] = {1, 1, 1, 1};
  memcpy(color.values + color.offset, white, 16);
  RenderContext* list[] = {&commands};
  for (auto _ : state) {
    commands.begin_state_scope(0);
    commands.set_render_target(0, &s.frame_target);
    commands.clear(CLEAR_COLOR);
    commands.end_state_scope();
    for (u32 i = 0; i < FRAME_BATCHES; ++i) {
      f32 at[4] = {0, 0, 0, 0};
      grid_offset(i, at);
      memcpy(offset.values + offset.offset, at, 16);
      commands.render(b, ShaderInstanceEntry{s.shaders[0], &data}, u64(i + 1) << 20);
    }
    s.render_device->dispatch(1, list);
    gl::Finish();
    commands.reset();
  }
  state.SetItemsProcessed(state.iterations() * FRAME_BATCHES);
}

// The same frame in hand-written GL: its own programs, vertex array, textures, framebuffer and
// a persistent ring for the constants, which both stages read from one range.
const char* FRAME_VS = R"(#version 450
layout(std140, binding = 0) uniform Object { vec4 color; vec4 offset; };
layout(location = 0) in vec3 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position + offset.xyz, 1.0); }
)";
const char* FRAME_PS = R"(#version 450
layout(std140, binding = 0) uniform Object { vec4 color; vec4 offset; };
layout(binding = 0) uniform sampler2D first;
layout(binding = 1) uniform sampler2D second;
layout(location = 0) out vec4 target0;
void main() { target0 = color * texelFetch(first, ivec2(0), 0) * texelFetch(second, ivec2(0), 0); }
)";

void frame_raw_gl(benchmark::State& state) {
  setup();  // the GL context
  const GLuint vs = gl::CreateShaderProgramv(GL_VERTEX_SHADER, 1, &FRAME_VS);
  const GLuint ps = gl::CreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &FRAME_PS);
  GLint linked[2] = {};
  gl::GetProgramiv(vs, GL_LINK_STATUS, &linked[0]);
  gl::GetProgramiv(ps, GL_LINK_STATUS, &linked[1]);
  if (!linked[0] || !linked[1]) {
    state.SkipWithError("the raw GL programs did not link");
    return;
  }
  GLuint pipeline = 0, vertex_array = 0, vertices = 0, ring = 0, fbo = 0, target = 0, textures[2] = {};
  gl::CreateProgramPipelines(1, &pipeline);
  gl::UseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, vs);
  gl::UseProgramStages(pipeline, GL_FRAGMENT_SHADER_BIT, ps);
  const f32 cell = 2.f / GRID;
  const f32 small[9] = {-1, -1, 0.5f, -1 + cell, -1, 0.5f, -1, -1 + cell, 0.5f};
  gl::CreateBuffers(1, &vertices);
  gl::NamedBufferStorage(vertices, sizeof small, small, 0);
  gl::CreateVertexArrays(1, &vertex_array);
  gl::EnableVertexArrayAttrib(vertex_array, 0);
  gl::VertexArrayAttribFormat(vertex_array, 0, 3, GL_FLOAT, GL_FALSE, 0);
  gl::VertexArrayAttribBinding(vertex_array, 0, 0);
  gl::VertexArrayVertexBuffer(vertex_array, 0, vertices, 0, 12);
  const u8 texels[4 * 4 * 4] = {};
  gl::CreateTextures(GL_TEXTURE_2D, 2, textures);
  for (GLuint t : textures) {
    gl::TextureStorage2D(t, 1, GL_RGBA8, 4, 4);
    gl::TextureSubImage2D(t, 0, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, texels);
  }
  gl::CreateTextures(GL_TEXTURE_2D, 1, &target);
  gl::TextureStorage2D(target, 1, GL_RGBA8, FRAME_SIZE, FRAME_SIZE);
  gl::CreateFramebuffers(1, &fbo);
  gl::NamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, target, 0);
  // A constant-buffer range must start at the driver's alignment.
  GLint align = 256;
  gl::GetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &align);
  const u32 stride = (32 + u32(align) - 1) / u32(align) * u32(align);
  const u32 ring_bytes = stride * FRAME_BATCHES;
  gl::CreateBuffers(1, &ring);
  gl::NamedBufferStorage(ring, ring_bytes, nullptr, GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT);
  u8* memory = static_cast<u8*>(
      gl::MapNamedBufferRange(ring, 0, ring_bytes, GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT));
  const f32 clear[4] = {0, 0, 0, 1};
  for (auto _ : state) {
    // Each frame starts from the state it needs, as an engine's own GL renderer would.
    gl::BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    gl::Viewport(0, 0, FRAME_SIZE, FRAME_SIZE);
    gl::Disable(GL_SCISSOR_TEST);
    gl::Disable(GL_DEPTH_TEST);
    gl::Disable(GL_BLEND);
    gl::Disable(GL_CULL_FACE);
    gl::ClearNamedFramebufferfv(fbo, GL_COLOR, 0, clear);
    gl::BindProgramPipeline(pipeline);
    gl::BindVertexArray(vertex_array);
    for (u32 i = 0; i < FRAME_BATCHES; ++i) {
      f32 constants[8] = {1, 1, 1, 1, 0, 0, 0, 0};
      grid_offset(i, constants + 4);
      memcpy(memory + i * stride, constants, sizeof constants);
      gl::BindBufferRange(GL_UNIFORM_BUFFER, 0, ring, i * stride, 32);
      gl::BindTextureUnit(0, textures[0]);
      gl::BindTextureUnit(1, textures[1]);
      gl::DrawArraysInstancedBaseInstance(GL_TRIANGLES, 0, 3, 1, 0);
    }
    gl::Finish();
  }
  gl::UnmapNamedBuffer(ring);
  for (GLuint b : {vertices, ring})
    gl::DeleteBuffers(1, &b);
  gl::DeleteTextures(2, textures);
  gl::DeleteTextures(1, &target);
  gl::DeleteFramebuffers(1, &fbo);
  gl::DeleteVertexArrays(1, &vertex_array);
  gl::DeleteProgramPipelines(1, &pipeline);
  gl::DeleteProgram(vs);
  gl::DeleteProgram(ps);
  state.SetItemsProcessed(state.iterations() * FRAME_BATCHES);
}

void executor_one_pass(benchmark::State& state) { run_executor(state, false); }
void hand_written_one_pass(benchmark::State& state) { run_hand_written(state, false); }
void executor_pass_change_per_batch(benchmark::State& state) { run_executor(state, true); }
void hand_written_pass_change_per_batch(benchmark::State& state) { run_hand_written(state, true); }

BENCHMARK(executor_one_pass)->Unit(benchmark::kMillisecond);
BENCHMARK(hand_written_one_pass)->Unit(benchmark::kMillisecond);
BENCHMARK(executor_pass_change_per_batch)->Unit(benchmark::kMillisecond);
BENCHMARK(hand_written_pass_change_per_batch)->Unit(benchmark::kMillisecond);
BENCHMARK(frame_render_device)->Unit(benchmark::kMillisecond);
BENCHMARK(frame_raw_gl)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
