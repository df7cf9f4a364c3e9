// The GPU layer against the same work in hand-written GL on one context: 10,000 draws, each with
// a constant-buffer DISCARD and two textures (with and without a state change per draw), their
// recording on a deferred context and its replay; a constant-buffer
// DISCARD write of 256 bytes against glNamedBufferSubData, NO_OVERWRITE appends against raw
// unsynchronised maps, a 1024x1024 RGBA8 update against glTextureSubImage2D, and a 1280x720
// present against a raw blit and swap. Run headless: SDL_VIDEODRIVER=offscreen LP_NUM_THREADS=2;
// for the draws, --benchmark_filter=draws --benchmark_repetitions=7
// --benchmark_enable_random_interleaving=true and compare the "min" rows.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/memory/system_allocator.h"
#include "platform/gpu/command_list.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/factory.h"
#include "platform/gpu/gl/gl_functions.h"
#include "platform/gpu/swap_chain.h"
#include "platform/window/native_window.h"
#include "platform/window/sdl/sdl_window.h"

namespace tundra::gpu {
namespace {

// Times operations through the GPU layer and through direct GL calls, sharing one device and one
// GL context. The context comes into being with the first setup() call, so even the raw GL
// benchmarks call setup() before their first GL function. Objects are created before the timed
// loop and released after it, usually behind a gl::Finish that lets pending work end first. The
// draw benchmarks share DrawScene: bind sets the fixed state, then draws issues the calls, on
// either the immediate or a deferred context.
struct Setup {
  SystemAllocator system{nullptr};
  Factory* factory = nullptr;
  Device* device = nullptr;
  DeviceContext* context = nullptr;

  Setup() {
    create_factory(system, &factory);
    Adapter* adapter = nullptr;
    factory->enum_adapters(0, &adapter);
    create_device(factory, adapter, 0, nullptr, 0, system, &device, nullptr, &context);
  }
};

Setup& setup() {
  // The function-local static is built on the first call, so the device is created only once a
  // benchmark body asks for it, and later calls return the same one.
  static Setup s;
  return s;
}

u8 g_data[256] = {1, 2, 3};

void cb_discard_layer(benchmark::State& state) {
  Setup& s = setup();
  BufferDesc d{256, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER, CPU_ACCESS_WRITE, 0, 0};
  Buffer* b = nullptr;
  s.device->create_buffer(d, nullptr, &b);
  for (auto _ : state) {
    MappedSubresource m;
    // A discard gives up the old contents, so the whole 256 bytes are written after every map.
    s.context->map(b, 0, MAP_WRITE_DISCARD, 0, &m);
    memcpy(m.data, g_data, 256);
    s.context->unmap(b, 0);
  }
  // Finish stands outside the loop: the loop times the calls themselves, and work still queued is
  // completed before the buffer goes away.
  gl::Finish();
  b->release();
}

void cb_sub_data_gl(benchmark::State& state) {
  setup();
  GLuint b = 0;
  gl::CreateBuffers(1, &b);
  // Immutable storage accepts glNamedBufferSubData only when it was created with
  // GL_DYNAMIC_STORAGE_BIT.
  gl::NamedBufferStorage(b, 256, nullptr, GL_DYNAMIC_STORAGE_BIT);
  for (auto _ : state) {
    gl::BindBufferRange(GL_UNIFORM_BUFFER, 0, b, 0, 256);
    gl::NamedBufferSubData(b, 0, 256, g_data);
  }
  gl::Finish();
  gl::DeleteBuffers(1, &b);
}

// 4 MiB, which holds 16384 appends of 256 bytes before the write position wraps.
constexpr u32 APPEND_BUFFER = 4u << 20;

void append_no_overwrite_layer(benchmark::State& state) {
  Setup& s = setup();
  BufferDesc d{APPEND_BUFFER, USAGE_DYNAMIC, BIND_VERTEX_BUFFER, CPU_ACCESS_WRITE, 0, 0};
  Buffer* b = nullptr;
  s.device->create_buffer(d, nullptr, &b);
  u32 at = 0;
  for (auto _ : state) {
    MapType type = MAP_WRITE_NO_OVERWRITE;
    // No-overwrite promises that bytes the GPU may still read are left alone, which holds while
    // the position only grows. The append at 4194048 ends exactly at the buffer's end and still
    // fits; the next one would pass it, so it restarts at 0 with a discard, because those bytes
    // may still be in use.
    if (at + 256 > APPEND_BUFFER) {
      at = 0;
      type = MAP_WRITE_DISCARD;
    }
    WrittenRange written{at, at + 256};
    MappedSubresource m;
    s.context->map(b, 0, type, 0, &m, &written);
    // The mapped pointer refers to the start of the buffer, so the offset is added here. The raw
    // GL version maps only its range and gets a pointer already at the offset.
    memcpy(static_cast<u8*>(m.data) + at, g_data, 256);
    s.context->unmap(b, 0);
    at += 256;
  }
  gl::Finish();
  b->release();
}

void append_unsynchronised_gl(benchmark::State& state) {
  setup();
  GLuint b = 0;
  gl::CreateBuffers(1, &b);
  gl::NamedBufferData(b, APPEND_BUFFER, nullptr, GL_STREAM_DRAW);
  u32 at = 0;
  for (auto _ : state) {
    GLbitfield access = GL_MAP_WRITE_BIT | GL_MAP_UNSYNCHRONIZED_BIT | GL_MAP_INVALIDATE_RANGE_BIT;
    if (at + 256 > APPEND_BUFFER) {
      at = 0;
      // On a wrap the unsynchronised flag is dropped and the whole buffer is invalidated, so the
      // driver can supply new storage in place of bytes that are still being read.
      access = GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT;
    }
    void* p = gl::MapNamedBufferRange(b, at, 256, access);
    memcpy(p, g_data, 256);
    gl::UnmapNamedBuffer(b);
    at += 256;
  }
  gl::Finish();
  gl::DeleteBuffers(1, &b);
}

// Both texture benchmarks upload these same 4 MiB, one 1024x1024 image of four bytes per texel.
std::vector<u8>& texels() {
  static std::vector<u8> t(1024 * 1024 * 4, 77);
  return t;
}

void texture_update_layer(benchmark::State& state) {
  Setup& s = setup();
  Texture2DDesc d{1024, 1024, 1, 1, FORMAT_R8G8B8A8_UNORM, {1, 0}, USAGE_DEFAULT,
                  BIND_SHADER_RESOURCE, 0, 0};
  Texture2D* t = nullptr;
  s.device->create_texture_2d(d, nullptr, &t);
  // The row pitch of 4096 is 1024 texels of four bytes, so the rows lie without gaps in the
  // source.
  for (auto _ : state)
    s.context->update_subresource(t, 0, nullptr, texels().data(), 4096, 0);
  gl::Finish();
  t->release();
}

void texture_sub_image_gl(benchmark::State& state) {
  setup();
  GLuint t = 0;
  gl::CreateTextures(GL_TEXTURE_2D, 1, &t);
  // The storage is allocated once here, so the loop measures uploads into an existing texture.
  gl::TextureStorage2D(t, 1, GL_RGBA8, 1024, 1024);
  for (auto _ : state)
    gl::TextureSubImage2D(t, 0, 0, 0, 1024, 1024, GL_RGBA, GL_UNSIGNED_BYTE, texels().data());
  gl::Finish();
  gl::DeleteTextures(1, &t);
}

NativeWindow* present_window() {
  // Both present benchmarks draw to this one window, created on first use.
  static NativeWindow* w = native_window_create("bench", 0, 0, 1280, 720);
  return w;
}

void present_layer(benchmark::State& state) {
  Setup& s = setup();
  SwapChainDesc d{1280, 720, FORMAT_R8G8B8A8_UNORM, {1, 0}, 2, present_window(), true};
  SwapChain* chain = nullptr;
  s.factory->create_swap_chain(s.device, d, &chain);
  for (auto _ : state)
    chain->present(0, 0);
  chain->release();
}

void present_gl(benchmark::State& state) {
  setup();
  SDL_Window* window = sdl_window(present_window());
  // Remember which window the context was current on before the loop. Each iteration moves the
  // context to the visible window for the blit and swap and must put it back here, where the rest
  // of the program expects it.
  SDL_Window* hidden = SDL_GL_GetCurrentWindow();
  SDL_GLContext context = SDL_GL_GetCurrentContext();
  GLuint t = 0, fbo = 0;
  gl::CreateTextures(GL_TEXTURE_2D, 1, &t);
  gl::TextureStorage2D(t, 1, GL_RGBA8, 1280, 720);
  gl::CreateFramebuffers(1, &fbo);
  gl::NamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, t, 0);
  for (auto _ : state) {
    SDL_GL_MakeCurrent(window, context);
    // With sRGB framebuffer writes enabled, a blit may convert colours. They are off for this copy
    // and on again right after it.
    gl::Disable(GL_FRAMEBUFFER_SRGB);
    // The destination's y range runs from 720 down to 0, which flips the image: source row 0 lands
    // in the window's top row, since GL counts window rows from the bottom.
    gl::BlitNamedFramebuffer(fbo, 0, 0, 0, 1280, 720, 0, 720, 1280, 0, GL_COLOR_BUFFER_BIT,
                             GL_NEAREST);
    gl::Enable(GL_FRAMEBUFFER_SRGB);
    // An interval of 0 keeps the swap from waiting for the display's refresh, which would
    // otherwise dominate the time.
    SDL_GL_SetSwapInterval(0);
    SDL_GL_SwapWindow(window);
    SDL_GL_MakeCurrent(hidden, context);
  }
  gl::DeleteFramebuffers(1, &fbo);
  gl::DeleteTextures(1, &t);
}

// ---- draws ----

const char* DRAW_VS = R"(#version 450
out gl_PerVertex { vec4 gl_Position; };
void main() {
  vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2) * 0.05 - 0.9;
  gl_Position = vec4(p.y, p.x, 0.5, 1.0);
}
)";

// Bindings 60, 128 and 129 must agree with the blob written by make and with the raw binds in
// draws_gl. The block of 16 vec4 takes 256 bytes, the size of the constant buffer and of g_data.
const char* DRAW_PS = R"(#version 450
layout(std140, binding = 60) uniform Constants { vec4 tint[16]; };
layout(binding = 128) uniform sampler2D first;
layout(binding = 129) uniform sampler2D second;
layout(location = 0) out vec4 target0;
void main() {
  vec2 uv = gl_FragCoord.xy / 64.0;
  target0 = tint[0] * texture(first, uv) + texture(second, uv);
}
)";

constexpr u32 DRAWS = 10000;

// Owns what the draw benchmarks need and releases it in the destructor. The reference s comes
// first, so the device exists before the constructor body uses it. There is no vertex buffer: the
// vertex shader derives a triangle about 3 pixels wide from gl_VertexID, so the cost lies in the
// calls more than in the pixels.
struct DrawScene {
  Setup& s = setup();
  Shader* vs = nullptr;
  Shader* ps = nullptr;
  Buffer* constants = nullptr;
  Texture2D* textures[2] = {};
  ShaderResourceView* views[2] = {};
  Texture2D* target = nullptr;
  RenderTargetView* rtv = nullptr;
  RasterizerState* states[2] = {};

  Shader* make(ShaderStageKind stage, const char* glsl, bool samplers) {
    StageBlob b(s.device->allocator());
    b.stage = stage;
    b.glsl = String(s.device->allocator(), glsl);
    if (samplers) {
      // This ties API slots to GLSL bindings: constant-buffer slot 0 feeds binding 60 with 256
      // bytes, and resource slots 0 and 1 feed bindings 128 and 129. Note that the sampler entries
      // begin with the binding, while the block entry begins with the slot.
      b.uniform_blocks.push_back({0, 60, 256});
      b.samplers.push_back({128, 0, STAGE_BLOB_NO_SAMPLER, 0});
      b.samplers.push_back({129, 1, STAGE_BLOB_NO_SAMPLER, 0});
    }
    Vector<u8> bytes(s.device->allocator());
    write_stage_blob(b, bytes);
    Shader* shader = nullptr;
    s.device->create_shader(stage, bytes.data(), bytes.size(), &shader);
    return shader;
  }

  DrawScene() {
    vs = make(ShaderStageKind::VERTEX, DRAW_VS, false);
    ps = make(ShaderStageKind::PIXEL, DRAW_PS, true);
    BufferDesc cb{256, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER, CPU_ACCESS_WRITE, 0, 0};
    s.device->create_buffer(cb, nullptr, &constants);
    std::vector<u8> texels(64 * 64 * 4, 100);
    SubresourceData init{texels.data(), 256, 0};
    for (u32 i = 0; i < 2; ++i) {
      Texture2DDesc d{64, 64, 1, 1, FORMAT_R8G8B8A8_UNORM, {1, 0}, USAGE_DEFAULT,
                      BIND_SHADER_RESOURCE, 0, 0};
      s.device->create_texture_2d(d, &init, &textures[i]);
      s.device->create_shader_resource_view(textures[i], nullptr, &views[i]);
    }
    Texture2DDesc td{64, 64, 1, 1, FORMAT_R8G8B8A8_UNORM, {1, 0}, USAGE_DEFAULT,
                     BIND_RENDER_TARGET, 0, 0};
    s.device->create_texture_2d(td, nullptr, &target);
    s.device->create_render_target_view(target, nullptr, &rtv);
    for (u32 i = 0; i < 2; ++i) {
      // The two states differ only in their cull mode, back faces for index 0 and none for index
      // 1, so alternating between them is a real change on every draw.
      RasterizerDesc r{FILL_SOLID, i ? CULL_NONE : CULL_BACK, false, 0, 0, 0, true, false, false,
                       false};
      s.device->create_rasterizer_state(r, &states[i]);
    }
  }

  ~DrawScene() {
    // Clear the immediate context's bindings first, so that it no longer refers to these objects
    // when they are released. Each view then goes before the texture it looks at.
    s.context->clear_state();
    for (Object* o : {static_cast<Object*>(vs), static_cast<Object*>(ps),
                      static_cast<Object*>(constants), static_cast<Object*>(views[0]),
                      static_cast<Object*>(views[1]), static_cast<Object*>(textures[0]),
                      static_cast<Object*>(textures[1]), static_cast<Object*>(rtv),
                      static_cast<Object*>(target), static_cast<Object*>(states[0]),
                      static_cast<Object*>(states[1])})
      o->release();
  }

  // Sets what stays the same for all draws and has to run before draws on the same context.
  // draws_recorded repeats it for each list it records.
  void bind(DeviceContext& c) {
    c.om_set_render_targets(1, &rtv, nullptr);
    Viewport v{0, 0, 64, 64, 0, 1};
    c.rs_set_viewports(1, &v);
    c.set_shader(ShaderStageKind::VERTEX, vs);
    c.set_shader(ShaderStageKind::PIXEL, ps);
    c.ia_set_primitive_topology(PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  }

  // Every draw rewrites the constants with a discard and binds buffer and views again, so each one
  // carries its full set of calls. With state_change, even draws use states[0] and odd ones
  // states[1].
  void draws(DeviceContext& c, bool state_change) {
    for (u32 i = 0; i < DRAWS; ++i) {
      MappedSubresource m;
      c.map(constants, 0, MAP_WRITE_DISCARD, 0, &m);
      memcpy(m.data, g_data, 256);
      c.unmap(constants, 0);
      c.set_constant_buffers(ShaderStageKind::PIXEL, 0, 1, &constants);
      c.set_shader_resources(ShaderStageKind::PIXEL, 0, 2, views);
      if (state_change)
        c.rs_set_state(states[i & 1]);
      c.draw(3, 0);
    }
  }
};

void draws_layer(benchmark::State& state) {
  DrawScene scene;
  scene.bind(*scene.s.context);
  for (auto _ : state) {
    scene.draws(*scene.s.context, state.range(0) != 0);
    // Finish is inside the loop here, so the time includes the rendering and not just the
    // submission.
    gl::Finish();
  }
  state.SetItemsProcessed(state.iterations() * DRAWS);
}

void draws_gl(benchmark::State& state) {
  DrawScene scene;
  scene.bind(*scene.s.context);
  // One draw through the layer makes the pipeline and framebuffer current; from there on the
  // loop is GL alone, with its own persistent ring for the constants.
  scene.draws(*scene.s.context, false);
  GLuint ring = 0;
  constexpr u32 RING = 4u << 20;
  gl::CreateBuffers(1, &ring);
  // The buffer stays mapped while draws read it, which needs the persistent flag; the coherent
  // flag makes writes visible without explicit flushes. The storage must be created with the flags
  // that the map below asks for.
  gl::NamedBufferStorage(ring, RING, nullptr,
                         GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT);
  u8* memory = static_cast<u8*>(gl::MapNamedBufferRange(
      ring, 0, RING, GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT));
  u32 at = 0;
  for (auto _ : state) {
    for (u32 i = 0; i < DRAWS; ++i) {
      // The ring has 16384 slots and an iteration uses 10000, so the first wrap comes at draw 6384
      // of the second iteration. Waiting for the GPU there keeps new constants from overwriting
      // slots that queued draws still read.
      if (at + 256 > RING) {
        gl::Finish();
        at = 0;
      }
      memcpy(memory + at, g_data, 256);
      // The offset grows in steps of 256, which meets the largest alignment GL lets an
      // implementation demand for uniform buffer ranges.
      gl::BindBufferRange(GL_UNIFORM_BUFFER, 60, ring, at, 256);
      at += 256;
      gl::BindTextureUnit(128, scene.views[0]->gl_name);
      gl::BindTextureUnit(129, scene.views[1]->gl_name);
      if (state.range(0)) {
        // Mirrors the layer's two rasterizer states: odd draws turn culling off and even ones turn
        // it on.
        if (i & 1)
          gl::Disable(GL_CULL_FACE);
        else
          gl::Enable(GL_CULL_FACE);
      }
      gl::DrawArraysInstancedBaseInstance(GL_TRIANGLES, 0, 3, 1, 0);
    }
    gl::Finish();
  }
  gl::UnmapNamedBuffer(ring);
  gl::DeleteBuffers(1, &ring);
  state.SetItemsProcessed(state.iterations() * DRAWS);
}

// Recording the same draws on a deferred context, against issuing them on the immediate one.
void draws_recorded(benchmark::State& state) {
  DrawScene scene;
  DeviceContext* deferred = nullptr;
  scene.s.device->create_deferred_context(0, &deferred);
  for (auto _ : state) {
    scene.bind(*deferred);
    scene.draws(*deferred, false);
    CommandList* list = nullptr;
    deferred->finish_command_list(false, &list);
    // The list is dropped without being executed, so only recording and the handling of the list
    // are timed, and no Finish is needed.
    list->release();
  }
  deferred->release();
  state.SetItemsProcessed(state.iterations() * DRAWS);
}

// Replaying a recorded list, against the direct calls of draws_layer.
void draws_replayed(benchmark::State& state) {
  DrawScene scene;
  DeviceContext* deferred = nullptr;
  scene.s.device->create_deferred_context(0, &deferred);
  scene.bind(*deferred);
  // Recording happens once, before the clock runs; the loop replays the same list and waits for
  // the GPU as draws_layer does.
  scene.draws(*deferred, false);
  CommandList* list = nullptr;
  deferred->finish_command_list(false, &list);
  for (auto _ : state) {
    scene.s.context->execute_command_list(list, false);
    gl::Finish();
  }
  list->release();
  deferred->release();
  state.SetItemsProcessed(state.iterations() * DRAWS);
}

// The software rasteriser's time swings with what else runs on the machine; the least time of
// several repetitions (run them interleaved) is the one least disturbed.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The argument is the state-change switch: 0 keeps one rasterizer state, 1 alternates. The "min"
// row is computed over repetitions, so it appears only when more than one is run.
BENCHMARK(draws_layer)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least);
BENCHMARK(draws_gl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", least);
BENCHMARK(draws_recorded)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", least);
BENCHMARK(draws_replayed)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", least);

BENCHMARK(cb_discard_layer);
BENCHMARK(cb_sub_data_gl);
BENCHMARK(append_no_overwrite_layer);
BENCHMARK(append_unsynchronised_gl);
BENCHMARK(texture_update_layer)->Unit(benchmark::kMicrosecond);
BENCHMARK(texture_sub_image_gl)->Unit(benchmark::kMicrosecond);
BENCHMARK(present_layer)->Unit(benchmark::kMicrosecond);
BENCHMARK(present_gl)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra::gpu

BENCHMARK_MAIN();
