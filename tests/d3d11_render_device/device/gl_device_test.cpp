#include <SDL2/SDL.h>

#include <cmath>
#include <thread>

#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/renderer/render_target.h"
#include "foundation/window/window.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/read_back.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

// The render device over GL on the headless driver, with a 64 x 48 window made first, as the
// program makes its window before the render thread makes the device. Teardown fails the test on
// any GL error or anything not given back.
class D3DDeviceGlTest : public TracedTest {
protected:
  void SetUp() override { window.create("render device test", 64, 48); }
  void TearDown() override {
    if (device)
      allocator.make_delete(device);
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    TracedTest::TearDown();
  }

  void make(u32 samples) {
    if (device)
      allocator.make_delete(device);
    device = allocator.make_new<D3DRenderDevice>(nullptr, allocator);
    ASSERT_TRUE(device->initialize(DeviceSettings{0, 0, samples, 0, true})) << log.text();
  }

  D3DRenderTargetEntry& back_buffer() {
    RenderTarget* t = device->render_target(device->back_buffer(), 0);
    return *device->resource_manager()->render_target(t->render_resource_handle);
  }

  // What the window shows at the next present.
  gpu::Image present() {
    gpu::Image shown(allocator);
    gpu::SwapChain* chain = device->swap_chain(reinterpret_cast<uintptr_t>(&window));
    chain->set_capture(&shown);
    device->present(0);
    chain->set_capture(nullptr);
    return shown;
  }

  static void expect_every_pixel(const gpu::Image& image, u32 width, u32 height, const u8 expected[4], i32 tolerance) {
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    for (u32 y = 0; y < height; ++y)
      for (u32 x = 0; x < width; ++x)
        for (u32 c = 0; c < 4; ++c)
          ASSERT_LE(std::abs(i32(image.texel8(x, y)[c]) - i32(expected[c])), tolerance)
              << x << "," << y << " channel " << c;
  }

  LogCapture log;
  Window window{allocator};
  D3DRenderDevice* device = nullptr;
};

u8 srgb_byte(f32 linear) {
  const f32 s = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1 / 2.4f) - 0.055f;
  return u8(std::lround(s * 255));
}

// What was drawn into the back buffer reaches the window at present, plain or sRGB-encoded by the
// view it was written through, multisampled or not; afterwards the back buffer, which asks to be
// cleared, is cleared for the next frame.
TEST_F(D3DDeviceGlTest, PresentShowsTheBackBufferAndClearsIt) {
  for (u32 samples : {1u, 4u}) {
    SCOPED_TRACE(samples);
    make(samples);
    ASSERT_EQ(device->create_swap_chain(&window, nullptr, false), 0u);
    D3DRenderTargetEntry& back = back_buffer();
    const f32 color[4] = {1.f, 0.5f, 0.25f, 1.f};
    device->immediate_context()->clear_render_target_view(back._render_target_views[0].get(), color);
    const u8 plain[4] = {255, 128, 64, 255};
    expect_every_pixel(present(), 64, 48, plain, 1);

    // The window has no alpha of its own: it shows opaque black.
    const u8 cleared[4] = {0, 0, 0, 255};
    expect_every_pixel(present(), 64, 48, cleared, 0);

    device->immediate_context()->clear_render_target_view(back._srgb_render_target_views[0].get(), color);
    const u8 encoded[4] = {255, srgb_byte(0.5f), srgb_byte(0.25f), 255};
    expect_every_pixel(present(), 64, 48, encoded, 1);
  }
}

TEST_F(D3DDeviceGlTest, AfterAResizeTheBackBufferIsNewAndReachesTheWindow) {
  make(1);
  device->create_swap_chain(&window, nullptr, false);
  RenderTarget* wrapper = device->render_target(device->back_buffer(), 0);
  EXPECT_EQ(wrapper->image.width, 64u);
  EXPECT_EQ(wrapper->image.height, 48u);
  device->resize_swap_chain(&window, 40, 24);
  EXPECT_EQ(wrapper->image.width, 40u);
  EXPECT_EQ(wrapper->image.height, 24u);
  const f32 color[4] = {0.f, 1.f, 0.f, 1.f};
  D3DRenderTargetEntry& back = back_buffer();
  device->immediate_context()->clear_render_target_view(back._render_target_views[0].get(), color);
  const u8 green[4] = {0, 255, 0, 255};
  gpu::Image drawn(allocator);
  ASSERT_EQ(device->immediate_context()->read_back(back._texture->resource(), 0, drawn), gpu::OK);
  expect_every_pixel(drawn, 40, 24, green, 0);
  // The window keeps its size until it is resized itself: the buffer is stretched over it.
  expect_every_pixel(present(), 64, 48, green, 0);
}

// As the program runs it: made on the main thread, initialised, used and torn down on the render
// thread, destroyed on the main thread again.
TEST_F(D3DDeviceGlTest, TheRenderThreadOwnsTheGpuObjectsFromInitialiseToReleaseGpu) {
  device = allocator.make_new<D3DRenderDevice>(nullptr, allocator);
  bool initialised = false;
  u32 swap_chain = ~0u;
  std::thread render([&] {
    initialised = device->initialize(DeviceSettings{0, 0, 1, 0, false});
    if (!initialised)
      return;
    swap_chain = device->create_swap_chain(&window, nullptr, false);
    device->present(swap_chain);
    device->release_gpu();
    // The video library keeps per-thread records for a thread that made a context current and
    // frees them only for its own threads.
    SDL_TLSCleanup();
  });
  render.join();
  EXPECT_TRUE(initialised);
  EXPECT_EQ(swap_chain, 0u);
  EXPECT_EQ(device->device(), nullptr);
  allocator.make_delete(device);
  device = nullptr;
}

}  // namespace
}  // namespace tundra::test
