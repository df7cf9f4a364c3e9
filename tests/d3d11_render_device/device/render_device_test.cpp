#include <utility>
#include <vector>

#include "foundation/config/dynamic_config_value.h"
#include "d3d11_render_device/d3d_texture.h"
#include "engine/renderer/render_context.h"
#include "platform/gpu/device_context.h"
#include "tests/d3d11_render_device/device/device_fixture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

using Adapters = std::vector<RecordingBackend::AdapterScript>;

// Adapters are visited in index order; the configured one and the measuring tool's adapter both
// take the choice, a later match winning, and the tool's adapter switches to the reference driver
// for good. A configured adapter that is not there falls back to the first readable one.
TEST_F(D3DDeviceTest, AdapterChoiceFollowsIndexOrderAndTheToolsAdapter) {
  struct Case {
    Adapters adapters;
    i32 index;
    const char* device_line;
    const char* warning;
  } cases[] = {
      {{{"A"}, {"B"}}, 1, "create_device B 0 0 11_0,10_1,10_0,9_3", nullptr},
      {{{"A"}, {"NVIDIA PerfHUD"}}, 0, "create_device NVIDIA PerfHUD 2 0", nullptr},
      {{{"NVIDIA PerfHUD"}, {"B"}}, 1, "create_device B 2 0", nullptr},
      {{{"NVIDIA PerfHUD "}, {"B"}}, 1, "create_device B 0 0", nullptr},
      {{{"A", true}, {"B"}}, 1, "create_device B 0 0", nullptr},
      {{{"A"}, {"B"}}, 5, "create_device A 0 0", "warning [D3DRenderDevice] Adapter 5 not found: using A"},
      {{{"A", true}, {"B"}}, 0, "create_device B 0 0", "warning [D3DRenderDevice] Adapter 0 not found: using B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_line);
    destroy();
    backend.adapters = c.adapters;
    backend.log.clear();
    log.clear();
    make({c.index, 0, 1, 0, false});
    ASSERT_NE(device->device(), nullptr);
    EXPECT_EQ(find(c.device_line), 0);
    EXPECT_EQ(device->driver_type() == DRIVER_TYPE_REFERENCE, std::string(c.device_line).find(" 2 0") != std::string::npos);
    if (c.warning)
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    else
      EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
  }
}

TEST_F(D3DDeviceTest, DebugSettingAsksForADebugDeviceAndSamplesGoToEverySwapChain) {
  make({0, 0, 4, 0, true});
  EXPECT_EQ(find("create_device Recording adapter 0 2 "), 0);
  EXPECT_EQ(device->sample_count(), 4u);
  device->create_swap_chain(&window_a, nullptr, false);
  EXPECT_GE(find("create_swap_chain null 0 0 28 4 2"), 0);
  D3DRenderTargetEntry* back = instance_entry(device->back_buffer(), 0);
  ASSERT_NE(back, nullptr);
  auto* texture = static_cast<gpu::Texture2D*>(back->_texture->resource());
  EXPECT_EQ(texture->desc().sample_desc.count, 4u);
  EXPECT_EQ(back->_render_target_views[0]->dimension(), u32(gpu::RTV_DIMENSION_TEXTURE2DMS));
}

TEST_F(D3DDeviceTest, NoDeviceIsFatalAndInitializeReturnsFalse) {
  backend.fail_device = true;
  device = allocator.make_new<D3DRenderDevice>(nullptr, allocator, backend);
  const DeviceSettings settings{0, 0, 1, 0, false};
  EXPECT_FATAL(device->initialize(settings), "D3D11CreateDevice failed");
  {
    ReturningErrors returning;
    EXPECT_FALSE(device->initialize(settings));
  }
  EXPECT_EQ(device->device(), nullptr);
  EXPECT_EQ(device->resource_manager(), nullptr);
  // No adapter at all: no device either.
  destroy();
  backend.fail_device = false;
  backend.adapters.clear();
  device = allocator.make_new<D3DRenderDevice>(nullptr, allocator, backend);
  EXPECT_FATAL(device->initialize(settings), "D3D11CreateDevice failed");
  EXPECT_EQ(device->device(), nullptr);
  // Without a device, resource contexts have nothing to make.
  RenderTarget target;
  target.image = {texture_format::R8G8B8A8, IMAGE_2D, 8, 8, 1, 1};
  target.swap_chain = 0;
  RenderResourceContext* context = device->create_resource_context();
  context->alloc(target.header());
  device->update_resources(1, &context);
  context->release(target.header());
  device->release_resource_context(context);
  // Nor is there anything to draw with or present.
  RenderContext* frame = device->alloc_context();
  device->dispatch(1, &frame);
  device->release_context(frame);
  device->present(0);
  device->resize_swap_chain(&window_a, 16, 16);
}

// The output is only used for full-screen swap chains.
// Each mip's rows as the device uploads them: block-compressed rows and row counts round up to
// whole 4 x 4 blocks (at least one), other formats count texels.
TEST_F(D3DDeviceTest, SubresourceLayoutsRoundBlocksUp) {
  using Layout = D3DTextureCreator::SubresourceLayout;
  const struct {
    const char* name;
    ImageDescription image;
    std::vector<std::pair<u32, u32>> mips;  // row pitch, rows
    u32 total;
  } cases[] = {
      {"BC1 6x10", {texture_format::DXT1, IMAGE_2D, 6, 10, 1, 3}, {{16, 3}, {8, 2}, {8, 1}}, 48 + 16 + 8},
      {"BC3 5x5", {texture_format::DXT5, IMAGE_2D, 5, 5, 1, 2}, {{32, 2}, {16, 1}}, 64 + 16},
      {"RGBA8 5x3", {texture_format::R8G8B8A8, IMAGE_2D, 5, 3, 1, 2}, {{20, 3}, {8, 1}}, 60 + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vector<Layout> layout(allocator);
    EXPECT_EQ(D3DTextureCreator::subresource_layout(c.image, layout), c.total);
    ASSERT_EQ(layout.size(), c.mips.size());
    for (u32 i = 0; i < layout.size(); ++i) {
      EXPECT_EQ(layout[i].row_pitch, c.mips[i].first) << i;
      EXPECT_EQ(layout[i].rows, c.mips[i].second) << i;
    }
  }
}

TEST_F(D3DDeviceTest, TheConfiguredOutputTakesFullScreenSwapChains) {
  backend.adapters = {{"A", false, 3}};
  make({0, 1, 1, 0, false});
  device->create_swap_chain(&window_a, nullptr, true);
  EXPECT_GE(find("set_fullscreen_state 0 1 output 1"), 0);
  make({0, 7, 1, 0, false});
  EXPECT_EQ(device->output(), nullptr);
}

TEST_F(D3DDeviceTest, SwapChainsTakeTheNextIndexAndArePresentedOnceAtCreation) {
  make();
  EXPECT_EQ(device->create_swap_chain(&window_a, nullptr, false), 0u);
  EXPECT_EQ(device->create_swap_chain(&window_b, nullptr, false), 1u);
  const std::vector<std::string> expected = {
      "create_swap_chain null 0 0 28 1 2", "make_window_association 0", "present 0 0 0",
      "create_swap_chain null 0 0 28 1 2", "make_window_association 0", "present 1 0 0"};
  EXPECT_EQ(std::vector<std::string>(backend.log.begin() + 1, backend.log.end()), expected);
  for (u32 i = 0; i < 2; ++i) {
    const D3DSwapChainEntry& e = device->swap_chain_entry(i);
    EXPECT_TRUE(e.used);
    EXPECT_EQ(e.window, reinterpret_cast<uintptr_t>(i ? &window_b : &window_a));
    EXPECT_EQ(device->swap_chain(e.window), e.swap_chain.get());
    // The back buffer: handle type code 1, resource type 3, the window's size, plain and sRGB views.
    BackBufferWrapper* b = e.back_buffer;
    EXPECT_EQ(RenderResource::handle_type(b->render_resource_handle), u32(RenderResource::RENDER_TARGET));
    EXPECT_EQ(b->type, u32(RenderResource::BACK_BUFFER));
    EXPECT_EQ(b->image.width, 64u);
    EXPECT_EQ(b->image.height, 48u);
    EXPECT_TRUE(b->hint_needs_clearing);
    EXPECT_EQ(device->render_target(device->back_buffer(), i32(i)), b);
    D3DRenderTargetEntry* entry = device->resource_manager()->render_target(b->render_resource_handle);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->_render_target_views[0]->format(), gpu::FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(entry->_srgb_render_target_views[0]->format(), gpu::FORMAT_R8G8B8A8_UNORM_SRGB);
    EXPECT_FALSE(entry->_view);
    EXPECT_FALSE(entry->_unordered_access_view);
  }
  EXPECT_EQ(device->swap_chain(0x1234), nullptr);
}

TEST_F(D3DDeviceTest, AFailedSwapChainIsFatal) {
  make();
  backend.fail_swap_chain = true;
  EXPECT_FATAL(device->create_swap_chain(&window_a, nullptr, false),
               "[D3DRenderDevice::create_swap_chain] CreateSwapChain() failed.");
  // In the runtime's mode the swap chain's row exists without a swap chain: presenting and
  // resizing it do nothing.
  ReturningErrors returning;
  EXPECT_EQ(device->create_swap_chain(&window_a, nullptr, false), 0u);
  device->present(0);
  device->resize_swap_chain(&window_a, 10, 10);
  EXPECT_EQ(find("resize_buffers"), -1);
  EXPECT_EQ(find("present"), -1);
}

// Removing a swap chain moves the later ones down a row; torn down from the first, the second
// would no longer be found at its index and its instances would stay.
TEST_F(D3DDeviceTest, TeardownGoesFromTheLastSwapChainAndReleasesEverything) {
  make();
  RenderTarget target;
  target.image = {texture_format::R8G8B8A8, IMAGE_2D, 8, 8, 1, 1};
  device->create_swap_chain(&window_a, nullptr, true);
  device->create_swap_chain(&window_b, nullptr, false);
  add_template(target);
  ASSERT_NE(instance_entry(&target, 0), nullptr);
  ASSERT_NE(instance_entry(&target, 1), nullptr);
  backend.log.clear();
  destroy();
  const std::vector<std::string> expected = {"set_fullscreen_state 1 0 null", "release swap_chain 1",
                                             "set_fullscreen_state 0 0 null", "release swap_chain 0",
                                             "release factory"};
  EXPECT_EQ(backend.log, expected);
}

// The render thread gives the gpu objects up; the factory, made on the main thread, goes with the
// device object there.
TEST_F(D3DDeviceTest, ReleaseGpuEndsTheDeviceAndTheDestructorTheFactory) {
  make();
  device->create_swap_chain(&window_a, nullptr, false);
  backend.log.clear();
  device->release_gpu();
  EXPECT_EQ(device->device(), nullptr);
  EXPECT_EQ(device->resource_manager(), nullptr);
  EXPECT_EQ(device->swap_chain_slots(), 0u);
  EXPECT_EQ(device->swap_chain_count(), 0u);
  EXPECT_EQ(find("release factory"), -1);
  device->release_gpu();
  // Initialised again, the device works as before.
  ASSERT_TRUE(device->initialize(DeviceSettings{0, 0, 1, 0, false}));
  EXPECT_EQ(device->create_swap_chain(&window_a, nullptr, false), 0u);
  destroy();
  EXPECT_EQ(backend.log.back(), "release factory");
}

TEST_F(D3DDeviceTest, ResizingAWindowWithoutSwapChainChangesNothing) {
  make();
  device->create_swap_chain(&window_a, nullptr, false);
  const size_t lines = backend.log.size();
  const std::string before = calls();
  device->resize_swap_chain(&window_b, 800, 600);
  EXPECT_EQ(backend.log.size(), lines);
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(log.text().find("Resizing"), std::string::npos);
}

// The swap chain's targets are made again at the new size; the immediate context lets the old
// views go first, so they are really released before the buffers are resized.
TEST_F(D3DDeviceTest, ResizeRecreatesTheSwapChainsTargetsAtTheNewSize) {
  make();
  DependentRenderTarget half;
  half.parent = device->back_buffer();
  half.w_scale = half.h_scale = 0.5f;
  half.image = {texture_format::A16B16G16R16F, IMAGE_2D, 0, 0, 1, 1};
  device->create_swap_chain(&window_a, nullptr, false);
  add_template(half);
  D3DRenderTargetEntry* back = instance_entry(device->back_buffer(), 0);
  D3DRenderTargetEntry* dependent = instance_entry(&half, 0);
  ASSERT_TRUE(back && dependent);
  EXPECT_EQ(static_cast<gpu::Texture2D*>(dependent->_texture->resource())->desc().width, 32u);
  // As the executor leaves the back buffer bound after a frame.
  gpu::RenderTargetView* old_view = back->_render_target_views[0].get();
  const std::string old_id = id(old_view);
  device->immediate_context()->om_set_render_targets(1, &old_view, nullptr);
  backend.device->clear_calls();
  backend.log.clear();

  device->resize_swap_chain(&window_a, 800, 600);
  EXPECT_EQ(backend.log, std::vector<std::string>{"resize_buffers 0 2 800 600 28 0"});
  EXPECT_NE(log.text().find("info [D3DRenderDevice] Resizing swap chain: 800 600"), std::string::npos);
  const std::string log_calls = calls();
  EXPECT_NE(log_calls.find("release render target view " + old_id + "\n"), std::string::npos) << log_calls;
  EXPECT_LT(log_calls.find("clear_state"), log_calls.find("release render target view " + old_id + "\n"));

  BackBufferWrapper* wrapper = device->swap_chain_entry(0).back_buffer;
  EXPECT_EQ(wrapper->image.width, 800u);
  EXPECT_EQ(wrapper->image.height, 600u);
  // Same entries (the executor keeps their addresses), new objects of the new size.
  EXPECT_EQ(instance_entry(device->back_buffer(), 0), back);
  EXPECT_EQ(instance_entry(&half, 0), dependent);
  EXPECT_EQ(static_cast<gpu::Texture2D*>(back->_texture->resource())->desc().width, 800u);
  EXPECT_EQ(static_cast<gpu::Texture2D*>(dependent->_texture->resource())->desc().width, 400u);
  EXPECT_EQ(static_cast<gpu::Texture2D*>(dependent->_texture->resource())->desc().height, 300u);
}

// A dependent target that names no format takes its parent's: the back buffer's is the swap
// chain's RGBA8, not the "unknown" a texture cannot be made with.
TEST_F(D3DDeviceTest, ATargetDependingOnTheBackBufferWithoutAFormatTakesItsFormat) {
  make();
  DependentRenderTarget half;
  half.parent = device->back_buffer();
  half.w_scale = half.h_scale = 0.5f;
  half.image = {texture_format::UNKNOWN, IMAGE_2D, 0, 0, 1, 1};
  device->create_swap_chain(&window_a, nullptr, false);
  add_template(half);
  D3DRenderTargetEntry* dependent = instance_entry(&half, 0);
  ASSERT_TRUE(dependent && dependent->_texture);
  const gpu::Texture2DDesc& desc = static_cast<gpu::Texture2D*>(dependent->_texture->resource())->desc();
  EXPECT_EQ(desc.format, gpu::FORMAT_R8G8B8A8_TYPELESS);
  EXPECT_EQ(desc.width, 32u);
}

// The executor takes a target it is asked to set again for the one it holds; after a resize it
// must not: the same entry now stands for a buffer of another size.
TEST_F(D3DDeviceTest, AfterAResizeTheExecutorSetsTheBackBufferAgainAtItsNewSize) {
  make();
  device->create_swap_chain(&window_a, nullptr, false);
  RenderTarget* back = device->render_target(device->back_buffer(), 0);
  const ViewportRect whole{0.f, 0.f, 1.f, 1.f, 0.f, 1.f};
  auto frame = [&] {
    RenderContext* context = device->alloc_context();
    context->begin_state_scope(0);
    context->set_render_target(0, back);
    context->set_viewports(1, &whole);
    context->end_state_scope();
    Vector<SortEntry> entries(allocator);
    RenderDevice::merge_command_list(entries, 1, &context);
    backend.device->clear_calls();
    device->immediate_executor()->execute(entries.size(), entries.data());
    device->release_context(context);
    const Vector<gpu::CallRecord> records = backend.device->records(allocator);
    for (const gpu::CallRecord& r : records)
      if (r.call == gpu::Call::RS_SET_VIEWPORTS)
        return std::make_pair(r.values[3], r.values[4]);
    return std::make_pair(-1.0, -1.0);
  };
  EXPECT_EQ(frame(), std::make_pair(64.0, 48.0));
  device->resize_swap_chain(&window_a, 800, 600);
  EXPECT_EQ(frame(), std::make_pair(800.0, 600.0));
}

// At present, the swap chain's depth targets are cleared, and its colour targets that are
// multisampled or ask for it (the back buffer does), each through its first view.
TEST_F(D3DDeviceTest, PresentClearsTheTargetsThatAskForIt) {
  make({0, 0, 4, 0, false});
  struct Case {
    const char* name;
    u32 format;
    u32 samples;
    bool needs_clearing;
    f32 color[4];
    const char* expected;  // the clear call after the view id, or null for none
  } cases[] = {
      {"msaa", texture_format::R8G8B8A8, 4, false, {0, 0, 0, 0}, "0 0 0 0"},
      {"flagged", texture_format::R8G8B8A8, 1, true, {0.25f, 0.5f, 1, 1}, "0.25 0.5 1 1"},
      {"plain", texture_format::R8G8B8A8, 1, false, {1, 1, 1, 1}, nullptr},
      {"depth", texture_format::DEPTH_STENCIL, 1, false, {1, 1, 1, 1}, "3 1 0"},
      {"msaa depth", texture_format::DEPTH_STENCIL, 4, false, {1, 1, 1, 1}, "3 1 0"},
  };
  RenderTarget targets[5];
  for (u32 i = 0; i < 5; ++i) {
    targets[i].image = {cases[i].format, IMAGE_2D, 8, 8, 1, 1};
    targets[i].sample_count = cases[i].samples;
    targets[i].msaa = cases[i].samples > 1;
    targets[i].hint_needs_clearing = cases[i].needs_clearing;
    std::copy(cases[i].color, cases[i].color + 4, targets[i].clear_color);
  }
  device->create_swap_chain(&window_a, nullptr, false);
  for (RenderTarget& t : targets)
    add_template(t);
  backend.device->clear_calls();
  device->present(0);
  const std::string log_calls = calls();
  for (u32 i = 0; i < 5; ++i) {
    SCOPED_TRACE(cases[i].name);
    D3DRenderTargetEntry* e = instance_entry(&targets[i], 0);
    const std::string view = e->_is_depth ? id(e->_depth_stencil_views[0].get()) : id(e->_render_target_views[0].get());
    const std::string call = e->_is_depth ? "clear_depth_stencil_view " : "clear_render_target_view ";
    if (cases[i].expected)
      EXPECT_NE(log_calls.find(call + view + " " + cases[i].expected + "\n"), std::string::npos) << log_calls;
    else
      EXPECT_EQ(log_calls.find(call + view), std::string::npos) << log_calls;
  }
  D3DRenderTargetEntry* back = instance_entry(device->back_buffer(), 0);
  EXPECT_NE(log_calls.find("clear_render_target_view " + id(back->_render_target_views[0].get()) + " 0 0 0 0"),
            std::string::npos);
  // Present rewinds the dynamic buffers.
  EXPECT_EQ(backend.log.back(), "present 0 0 0");
}

TEST_F(D3DDeviceTest, WriteBackFillsAnEmptyFeatureLevelAndTheStereoFlagWhenPresent) {
  struct Case {
    gpu::FeatureLevel level;
    const char* caps;  // feature_level value or null when absent
    bool stereo_member;
    const char* expected_level;
  } cases[] = {
      {gpu::FEATURE_LEVEL_11_0, "", false, "DX11_0"},
      {gpu::FEATURE_LEVEL_10_0, "", true, "DX10_0"},
      {gpu::FEATURE_LEVEL_9_3, "", false, "DX9_3"},
      {gpu::FEATURE_LEVEL_11_0, "DX10_0", true, "DX10_0"},
      {gpu::FEATURE_LEVEL_11_0, nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_level ? c.expected_level : "none");
    backend.level = c.level;
    make();
    DynamicConfigValue caps(allocator), settings(allocator);
    caps.set_empty_object();
    if (c.caps)
      caps["feature_level"].set_string(c.caps);
    if (c.stereo_member)
      caps["nv_stereo"].set_bool(true);
    device->write_back_settings(caps, settings);
    EXPECT_EQ(caps.has("feature_level"), c.expected_level != nullptr);
    if (c.expected_level) {
      EXPECT_STREQ(caps["feature_level"].to_string().c_str(), c.expected_level);
    }
    EXPECT_EQ(caps.has("nv_stereo"), c.stereo_member);
    if (c.stereo_member) {
      EXPECT_FALSE(caps["nv_stereo"].to_bool());
    }
    EXPECT_TRUE(settings.is_nil());
  }
  EXPECT_STREQ(feature_level_name(gpu::FEATURE_LEVEL_9_1), "DX9_1");
  EXPECT_STREQ(feature_level_name(gpu::FEATURE_LEVEL_10_1), "DX10_1");
  EXPECT_STREQ(feature_level_name(gpu::FeatureLevel(0x1234)), "");
}

TEST_F(D3DDeviceTest, WriteBackOfCapsOfTheWrongTypeIsFatal) {
  make();
  DynamicConfigValue caps(allocator), settings(allocator);
  caps.set_integer(3);
  EXPECT_FATAL(device->write_back_settings(caps, settings), "Assertion failed: render_caps.is_object()\n");
  caps.set_empty_object();
  caps["feature_level"].set_integer(11);
  EXPECT_FATAL(device->write_back_settings(caps, settings), "Assertion failed: level.is_string()\n");
  ReturningErrors returning;
  device->write_back_settings(caps, settings);
  EXPECT_EQ(caps["feature_level"].to_integer(), 11);
}

}  // namespace
}  // namespace tundra::test
