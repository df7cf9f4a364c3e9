// The GPU layer against the same work in hand-written GL on one context: a constant-buffer
// DISCARD write of 256 bytes against glNamedBufferSubData, NO_OVERWRITE appends against raw
// unsynchronised maps, a 1024x1024 RGBA8 update against glTextureSubImage2D, and a 1280x720
// present against a raw blit and swap. Run headless: SDL_VIDEODRIVER=offscreen LP_NUM_THREADS=2.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <cstring>
#include <vector>

#include "foundation/memory/system_allocator.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/factory.h"
#include "platform/gpu/gl/gl_functions.h"
#include "platform/gpu/swap_chain.h"
#include "platform/window/native_window.h"
#include "platform/window/sdl/sdl_window.h"

namespace tundra::gpu {
namespace {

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
    s.context->map(b, 0, MAP_WRITE_DISCARD, 0, &m);
    memcpy(m.data, g_data, 256);
    s.context->unmap(b, 0);
  }
  gl::Finish();
  b->release();
}

void cb_sub_data_gl(benchmark::State& state) {
  setup();
  GLuint b = 0;
  gl::CreateBuffers(1, &b);
  gl::NamedBufferStorage(b, 256, nullptr, GL_DYNAMIC_STORAGE_BIT);
  for (auto _ : state) {
    gl::BindBufferRange(GL_UNIFORM_BUFFER, 0, b, 0, 256);
    gl::NamedBufferSubData(b, 0, 256, g_data);
  }
  gl::Finish();
  gl::DeleteBuffers(1, &b);
}

constexpr u32 APPEND_BUFFER = 4u << 20;

void append_no_overwrite_layer(benchmark::State& state) {
  Setup& s = setup();
  BufferDesc d{APPEND_BUFFER, USAGE_DYNAMIC, BIND_VERTEX_BUFFER, CPU_ACCESS_WRITE, 0, 0};
  Buffer* b = nullptr;
  s.device->create_buffer(d, nullptr, &b);
  u32 at = 0;
  for (auto _ : state) {
    MapType type = MAP_WRITE_NO_OVERWRITE;
    if (at + 256 > APPEND_BUFFER) {
      at = 0;
      type = MAP_WRITE_DISCARD;
    }
    WrittenRange written{at, at + 256};
    MappedSubresource m;
    s.context->map(b, 0, type, 0, &m, &written);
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
  for (auto _ : state)
    s.context->update_subresource(t, 0, nullptr, texels().data(), 4096, 0);
  gl::Finish();
  t->release();
}

void texture_sub_image_gl(benchmark::State& state) {
  setup();
  GLuint t = 0;
  gl::CreateTextures(GL_TEXTURE_2D, 1, &t);
  gl::TextureStorage2D(t, 1, GL_RGBA8, 1024, 1024);
  for (auto _ : state)
    gl::TextureSubImage2D(t, 0, 0, 0, 1024, 1024, GL_RGBA, GL_UNSIGNED_BYTE, texels().data());
  gl::Finish();
  gl::DeleteTextures(1, &t);
}

NativeWindow* present_window() {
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
  SDL_Window* hidden = SDL_GL_GetCurrentWindow();
  SDL_GLContext context = SDL_GL_GetCurrentContext();
  GLuint t = 0, fbo = 0;
  gl::CreateTextures(GL_TEXTURE_2D, 1, &t);
  gl::TextureStorage2D(t, 1, GL_RGBA8, 1280, 720);
  gl::CreateFramebuffers(1, &fbo);
  gl::NamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, t, 0);
  for (auto _ : state) {
    SDL_GL_MakeCurrent(window, context);
    gl::Disable(GL_FRAMEBUFFER_SRGB);
    gl::BlitNamedFramebuffer(fbo, 0, 0, 0, 1280, 720, 0, 720, 1280, 0, GL_COLOR_BUFFER_BIT,
                             GL_NEAREST);
    gl::Enable(GL_FRAMEBUFFER_SRGB);
    SDL_GL_SetSwapInterval(0);
    SDL_GL_SwapWindow(window);
    SDL_GL_MakeCurrent(hidden, context);
  }
  gl::DeleteFramebuffers(1, &fbo);
  gl::DeleteTextures(1, &t);
}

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
