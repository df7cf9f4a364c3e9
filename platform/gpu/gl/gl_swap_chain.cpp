#include <SDL2/SDL.h>

#include <utility>

#include "foundation/error/log.h"
#include "platform/gpu/gl/gl_device.h"
#include "platform/gpu/read_back.h"
#include "platform/gpu/sdl/gl_window.h"
#include "platform/gpu/swap_chain.h"
#include "platform/window/native_window.h"
#include "platform/window/sdl/sdl_window.h"

namespace tundra::gpu::gl {

namespace {

class GlSwapChain final : public SwapChain {
public:
  GlSwapChain(GlDevice& device, const SwapChainDesc& desc) : _device(device), _desc(desc) {}

  ~GlSwapChain() override {
    _device.leave_window(sdl_window(_desc.window));
    if (_back)
      _back->release();
    if (_resolved)
      DeleteTextures(1, &_resolved);
  }

  Result make_back_buffer() {
    u32 w = _desc.width, h = _desc.height;
    if (w == 0 || h == 0) {
      u32 cw = 0, ch = 0;
      sdl::drawable_size(sdl_window(_desc.window), cw, ch);
      if (w == 0)
        w = cw;
      if (h == 0)
        h = ch;
    }
    // A minimised or empty window still has a back buffer to draw into.
    w = w ? w : 1;
    h = h ? h : 1;
    Texture2DDesc td{};
    td.width = w;
    td.height = h;
    td.mip_levels = 1;
    td.array_size = 1;
    // Typeless storage, so targets may see it plain or sRGB.
    td.format = FORMAT_R8G8B8A8_TYPELESS;
    td.sample_desc = _desc.sample_desc;
    td.usage = USAGE_DEFAULT;
    td.bind_flags = BIND_RENDER_TARGET | BIND_SHADER_RESOURCE;
    Texture2D* back = nullptr;
    if (Result r = _device.create_texture_2d(td, nullptr, &back); failed(r))
      return r;
    if (_back)
      _back->release();
    _back = back;
    _desc.width = w;
    _desc.height = h;
    if (_resolved) {
      DeleteTextures(1, &_resolved);
      _resolved = 0;
    }
    return OK;
  }

  Result present(u32 sync_interval, u32) override {
    _device.enter("present");
    SDL_Window* window = sdl_window(_desc.window);
    _device.use_window(window);
    // The image holds encoded values already; the window's framebuffer must not encode again.
    Disable(GL_FRAMEBUFFER_SRGB);
    u32 ww = 0, wh = 0;
    sdl::drawable_size(window, ww, wh);
    show_back_buffer(ww, wh);
    if (_capture)
      capture(ww, wh);
    Enable(GL_FRAMEBUFFER_SRGB);
    if (i32(sync_interval) != _interval) {
      sdl::set_swap_interval(i32(sync_interval));
      _interval = i32(sync_interval);
    }
    sdl::swap(window);
    return OK;
  }

  // Copies the back buffer into the window's framebuffer, resolving it first if multisampled.
  // A back buffer that holds nothing but a waiting clear (nothing was drawn into it since) is
  // shown by clearing the window alike: no copy, and the clear goes on waiting on the back
  // buffer for whatever uses it next.
  void show_back_buffer(u32 ww, u32 wh) {
    if (_device.immediate()->clear_as_waiting(_back, 0))
      return;
    _device.immediate()->resolve_clear(_back);
    _device.ensure(*_back);
    u32 w = _desc.width, h = _desc.height;
    GLuint source = _back->gl_name;
    if (_back->is_multisampled()) {
      if (!_resolved) {
        CreateTextures(GL_TEXTURE_2D, 1, &_resolved);
        TextureStorage2D(_resolved, 1, GL_RGBA8, w, h);
      }
      GLuint read = _device.scratch_framebuffer(0, source, GL_COLOR_ATTACHMENT0, 0, 0, false);
      GLuint draw = _device.scratch_framebuffer(1, _resolved, GL_COLOR_ATTACHMENT0, 0, 0, false);
      BlitNamedFramebuffer(read, draw, 0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      source = _resolved;
    }
    GLuint read = _device.scratch_framebuffer(2, source, GL_COLOR_ATTACHMENT0, 0, 0, false);
    bool scissor = IsEnabled(GL_SCISSOR_TEST);
    if (scissor)
      Disable(GL_SCISSOR_TEST);
    // Row 0 of our images is the top; GL's window origin is the bottom.
    BlitNamedFramebuffer(read, 0, 0, 0, w, h, 0, GLint(wh), GLint(ww), 0, GL_COLOR_BUFFER_BIT,
                         w == ww && h == wh ? GL_NEAREST : GL_LINEAR);
    if (scissor)
      Enable(GL_SCISSOR_TEST);
  }

  // Reads what the window is about to show, rows turned back so row 0 is the top.
  void capture(u32 w, u32 h) {
    _capture->width = w;
    _capture->height = h;
    u32 row = w * _capture->texel_bytes();
    _capture->pixels.resize(row * h);
    BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    ReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA,
               _capture->kind == Image::RGBA8 ? GL_UNSIGNED_BYTE : GL_FLOAT,
               _capture->pixels.data());
    u8* p = _capture->pixels.data();
    for (u32 y = 0; y < h / 2; ++y)
      for (u32 i = 0; i < row; ++i)
        std::swap(p[y * row + i], p[(h - 1 - y) * row + i]);
  }

  Result get_buffer(u32 index, Texture2D** out) override {
    *out = nullptr;
    if (index != 0)
      return INVALID_ARG;
    _back->add_ref();
    *out = _back;
    return OK;
  }

  Result resize_buffers(u32, u32 width, u32 height, Format format, u32) override {
    _device.enter("resize_buffers");
    if (format != FORMAT_UNKNOWN && format != FORMAT_R8G8B8A8_UNORM)
      return INVALID_ARG;
    _desc.width = width;
    _desc.height = height;
    return make_back_buffer();
  }

  Result set_fullscreen_state(bool fullscreen, Output*) override {
    native_window_request_fullscreen(_desc.window, fullscreen);
    _desc.windowed = !fullscreen;
    return OK;
  }

  Result get_desc(SwapChainDesc* desc) override {
    *desc = _desc;
    desc->format = FORMAT_R8G8B8A8_UNORM;
    return OK;
  }

  void set_capture(Image* image) override { _capture = image; }

  void release() override { _device.allocator().make_delete(this); }

private:
  GlDevice& _device;
  SwapChainDesc _desc;
  Texture2D* _back = nullptr;
  GLuint _resolved = 0;
  Image* _capture = nullptr;
  // The swap interval last set for the window; -2 before the first present.
  i32 _interval = -2;
};

}  // namespace

Result make_swap_chain(Allocator& allocator, GlDevice& device, const SwapChainDesc& desc,
                       SwapChain** out) {
  device.enter("create_swap_chain");
  if (desc.format != FORMAT_R8G8B8A8_UNORM)
    return INVALID_ARG;
  auto* chain = allocator.make_new<GlSwapChain>(device, desc);
  if (Result r = chain->make_back_buffer(); failed(r)) {
    chain->release();
    return r;
  }
  *out = chain;
  return OK;
}

}  // namespace tundra::gpu::gl
