#include "platform/gpu/swap_chain.h"
#include "platform/window/native_window.h"
#include "tests/platform/gpu/gpu_fixture.h"

namespace tundra::gpu::test {

namespace {

class SwapChainTest : public GpuTest {
protected:
  void SetUp() override {
    GpuTest::SetUp();
    window = native_window_create("gpu test", 0, 0, 64, 48);
    ASSERT_NE(window, nullptr) << native_window_failure();
  }
  void TearDown() override {
    if (chain)
      chain->release();
    native_window_destroy(window);
    GpuTest::TearDown();
  }

  SwapChain* make(u32 samples) {
    SwapChainDesc d = swap_chain_desc(window, samples);
    EXPECT_EQ(factory->create_swap_chain(device, d, &chain), OK);
    return chain;
  }

  // Clears the back buffer through a view of the given format.
  void clear(Format view_format, const f32 color[4]) {
    Ref<Texture2D> back;
    ASSERT_EQ(chain->get_buffer(0, back.out()), OK);
    RenderTargetViewDesc rd{view_format,
                            back->is_multisampled() ? RTV_DIMENSION_TEXTURE2DMS
                                                    : RTV_DIMENSION_TEXTURE2D,
                            0, 0, 1};
    Ref<RenderTargetView> rtv;
    ASSERT_EQ(device->create_render_target_view(back.get(), &rd, rtv.out()), OK);
    context->clear_render_target_view(rtv.get(), color);
  }

  // What the window shows at a present.
  Image present_shown() { return GpuTest::present_shown(chain); }

  // Copies opaque red into the top four rows of a 64-texel-wide back buffer.
  void copy_red_strip(Texture2D* back) {
    Texture2DDesc td = texture_desc(64, 4, FORMAT_R8G8B8A8_UNORM, BIND_SHADER_RESOURCE);
    std::vector<u8> red(64 * 4 * 4, 0);
    for (u32 i = 0; i < 64 * 4; ++i)
      red[i * 4] = 255, red[i * 4 + 3] = 255;
    SubresourceData init{red.data(), 0, 0};
    Ref<Texture2D> strip;
    ASSERT_EQ(device->create_texture_2d(td, &init, strip.out()), OK);
    context->copy_subresource_region(back, 0, 0, 0, 0, strip.get(), 0, nullptr);
  }

  NativeWindow* window = nullptr;
  SwapChain* chain = nullptr;
};

}  // namespace

// What the window shows is the back buffer as stored: a colour written through an sRGB view is
// encoded once, not again on the way to the window, and row 0 stays at the top.
TEST_F(SwapChainTest, PresentShowsTheBackBufferAsStored) {
  for (u32 samples : {1u, 4u}) {
    SCOPED_TRACE(samples);
    make(samples);
    SwapChainDesc desc;
    ASSERT_EQ(chain->get_desc(&desc), OK);
    EXPECT_EQ(desc.width, 64u);
    EXPECT_EQ(desc.height, 48u);
    const f32 half[4] = {0.5f, 0.25f, 1.0f, 1.0f};
    clear(FORMAT_R8G8B8A8_UNORM_SRGB, half);
    // The top rows a different colour, through a copy from a small texture.
    Ref<Texture2D> back;
    ASSERT_EQ(chain->get_buffer(0, back.out()), OK);
    if (samples == 1)
      copy_red_strip(back.get());
    const Image shown = present_shown();
    ASSERT_EQ(shown.width, 64u);
    ASSERT_EQ(shown.height, 48u);
    const u8* middle = shown.texel8(30, 30);
    EXPECT_EQ(middle[0], 188);  // 0.5 encoded
    EXPECT_EQ(middle[1], 137);  // 0.25 encoded
    EXPECT_EQ(middle[2], 255);
    if (samples == 1) {
      EXPECT_EQ(shown.texel8(10, 0)[0], 255);
      EXPECT_EQ(shown.texel8(10, 0)[1], 0);
      EXPECT_EQ(shown.texel8(10, 4)[0], 188);
    }
    back.reset();
    chain->release();
    chain = nullptr;
  }
}

// A back buffer cleared and not drawn into since is shown by clearing the window alike: the window
// shows what the copy of the cleared back buffer shows, to the byte, and the clear stays in the
// back buffer for what uses it after the present (a read, a copy into part of it).
TEST_F(SwapChainTest, ABackBufferOnlyClearedShowsAsTheCopyWould) {
  for (u32 samples : {1u, 4u}) {
    SCOPED_TRACE(samples);
    make(samples);
    Ref<Texture2D> back;
    ASSERT_EQ(chain->get_buffer(0, back.out()), OK);
    // Values between two bytes, so any difference in rounding shows.
    const f32 color[4] = {0.3f, 0.501f, 0.7f, 0.4f};
    clear(FORMAT_R8G8B8A8_UNORM, color);
    const Image cleared = present_shown();
    // The read makes the waiting clear in the back buffer, so the next present copies it.
    Image stored(allocator);
    ASSERT_EQ(context->read_back(back.get(), 0, stored), OK);
    EXPECT_EQ(stored.texel8(5, 5)[0], cleared.texel8(5, 5)[0]);
    EXPECT_EQ(stored.texel8(5, 5)[1], cleared.texel8(5, 5)[1]);
    EXPECT_EQ(stored.texel8(5, 5)[2], cleared.texel8(5, 5)[2]);
    const Image copied = present_shown();
    ASSERT_EQ(cleared.width, copied.width);
    ASSERT_EQ(cleared.height, copied.height);
    EXPECT_TRUE(cleared.pixels.size() == copied.pixels.size() &&
                memcmp(cleared.pixels.data(), copied.pixels.data(), copied.pixels.size()) == 0);
    if (samples == 1) {
      // Cleared, presented, then its top rows copied over: the rest still shows the clear.
      const f32 blue[4] = {0, 0, 1, 1};
      clear(FORMAT_R8G8B8A8_UNORM, blue);
      ASSERT_EQ(chain->present(0, 0), OK);
      copy_red_strip(back.get());
      const Image shown = present_shown();
      EXPECT_EQ(shown.texel8(10, 0)[0], 255);
      EXPECT_EQ(shown.texel8(10, 0)[2], 0);
      EXPECT_EQ(shown.texel8(10, 4)[0], 0);
      EXPECT_EQ(shown.texel8(10, 4)[2], 255);
    }
    back.reset();
    chain->release();
    chain = nullptr;
  }
}

// A resize makes a new back buffer; references to the old one stay valid. Size 0 takes the
// window's client size.
TEST_F(SwapChainTest, ResizeMakesANewBackBuffer) {
  make(1);
  Ref<Texture2D> old;
  ASSERT_EQ(chain->get_buffer(0, old.out()), OK);
  ASSERT_EQ(chain->resize_buffers(2, 800, 600, FORMAT_UNKNOWN, 0), OK);
  Ref<Texture2D> back;
  ASSERT_EQ(chain->get_buffer(0, back.out()), OK);
  EXPECT_NE(back.get(), old.get());
  EXPECT_EQ(back->desc().width, 800u);
  EXPECT_EQ(back->desc().height, 600u);
  EXPECT_EQ(old->desc().width, 64u);
  const f32 green[4] = {0, 1, 0, 1};
  clear(FORMAT_R8G8B8A8_UNORM, green);
  Image shown(allocator);
  chain->set_capture(&shown);
  ASSERT_EQ(chain->present(1, 0), OK);
  EXPECT_EQ(shown.texel8(20, 20)[1], 255);
  // The old buffer is still a texture of its own.
  Image image(allocator);
  ASSERT_EQ(context->read_back(old.get(), 0, image), OK);
  EXPECT_EQ(image.width, 64u);

  ASSERT_EQ(chain->resize_buffers(2, 0, 0, FORMAT_UNKNOWN, 0), OK);
  back.reset();
  ASSERT_EQ(chain->get_buffer(0, back.out()), OK);
  EXPECT_EQ(back->desc().width, 64u);
  EXPECT_EQ(back->desc().height, 48u);
  EXPECT_EQ(chain->resize_buffers(2, 0, 0, FORMAT_R32_FLOAT, 0), INVALID_ARG);
  EXPECT_EQ(chain->set_fullscreen_state(true, nullptr), OK);
  SwapChainDesc desc;
  ASSERT_EQ(chain->get_desc(&desc), OK);
  EXPECT_FALSE(desc.windowed);
}

}  // namespace tundra::gpu::test
