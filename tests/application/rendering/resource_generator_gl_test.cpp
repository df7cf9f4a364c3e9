#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "application/rendering/resource_generator/resource_generator.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_library.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/window/window.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/read_back.h"
#include "tests/application/rendering/resource_generator_fixture.h"
#include "tests/support/compiled_shader_library.h"
#include "tests/support/log_capture.h"
#include "tests/support/shader_library_builder.h"

namespace tundra::test {
namespace {

// A window whose sides are not multiples of the kernel's 8 x 8 groups, so the dispatch must round
// up to cover the last columns and rows.
constexpr u32 WIDTH = 68, HEIGHT = 44;

// Targets following the window: the kernel's "pattern" at its size, "half" at half of it.
const char* const RESOURCES = R"(
  pattern = { type = "render_target" depends_on = "back_buffer" format = "R8G8B8A8" }
  half = { type = "render_target" depends_on = "back_buffer" w_scale = 0.5 h_scale = 0.5 format = "R8G8B8A8" }
)";

// A kernel fills "pattern", a fullscreen copy halves it into "half", another copy brings that to
// the back buffer.
const char* const GENERATORS = R"(
  frame = { modifiers = [
    { type = "compute_kernel" shader = "fill" thread_count_x = "pattern" thread_count_y = "pattern"
      thread_count_z = 1 thread_count_divider = [8 8 1] }
    { type = "fullscreen_pass" shader = "copy" input = "pattern" output = "half" }
    { type = "fullscreen_pass" shader = "copy" input = "half" output = "back_buffer" }
  ] }
)";

// What the kernel writes at a pixel: one colour per 2 x 2 block.
void pattern_texel(u32 x, u32 y, u8 out[4]) {
  const u32 bx = x / 2, by = y / 2;
  out[0] = u8(bx * 7);
  out[1] = u8(by * 11);
  out[2] = u8(40 + 100 * ((bx + by) & 1));
  out[3] = 255;
}

// The real render device on the headless GL driver with the shader manager over it, a library
// compiled from the HLSL under tests/data, the global resources made as the render interface makes
// them, and the generators run as the render world runs them.
class ResourceGeneratorGlTest : public TracedTest {
protected:
  void SetUp() override {
    render_globals::init(allocator);
    profiler = allocator.make_new<Profiler>(allocator, nullptr);
    create_thread_profiler(allocator, *profiler);
    window.create("resource generators", WIDTH, HEIGHT);
    device = allocator.make_new<D3DRenderDevice>(nullptr, allocator);
    ASSERT_TRUE(device->initialize(DeviceSettings{0, 0, 1, 0, true})) << log.text();
    ASSERT_EQ(device->create_swap_chain(&window, nullptr, false), 0u);
    shaders = allocator.make_new<ShaderManager>(*device, allocator);

    library = allocator.make_new<ShaderLibrary>(allocator);
    const std::string bytes = compile_shader_library(std::filesystem::path(TEST_DATA_DIR) / "resource_generator",
                                                     {"generators.shaders", "generators.shader_source"}, allocator);
    ASSERT_TRUE(read_stored(bytes, *library, allocator));
    for (u32 i = 0; i < library->_shaders.size(); ++i) {
      library->_shaders[i].programs = &library->_programs[i];
      library->_shaders[i]._passes[0].pass_keys[0] = 1;  // pass 1 in layer configuration 0
    }
    shaders->add_shaders(*library);
    shaders->add_shader_templates(library->_templates);

    set = allocator.make_new<RenderResourceSet>(allocator);
    set->add(IdString32("back_buffer"), &device->back_buffer()->header());
    resources_config = std::make_unique<Config>(allocator, RESOURCES);
    set->load(resources_config->root());
    execute([&](RenderResourceContext& c) { set->create_resources(c); });

    generators = allocator.make_new<ResourceGenerator>(allocator);
    generators_config = std::make_unique<Config>(allocator, GENERATORS);
    execute([&](RenderResourceContext& c) { generators->setup(generators_config->root(), *shaders, c, nullptr, *set); });

    layers = allocator.make_new<LayerConfiguration>(allocator);
    Layer layer;
    layer.key = u64(1) << 55;
    layer.resource_generator = IdString32("frame");
    layers->layers.push_back(layer);
  }

  void TearDown() override {
    if (generators) {
      execute([&](RenderResourceContext& c) { generators->release(c, nullptr); });
      allocator.make_delete(generators);
    }
    if (set) {
      execute([&](RenderResourceContext& c) { set->release_resources(c); });
      set->unload();
      allocator.make_delete(set);
    }
    if (library) {
      shaders->remove_shaders(*library);
      shaders->remove_shader_templates(library->_templates);
      allocator.make_delete(library);
    }
    if (shaders)
      allocator.make_delete(shaders);
    if (layers)
      allocator.make_delete(layers);
    resources_config.reset();
    generators_config.reset();
    if (device)
      allocator.make_delete(device);
    destroy_thread_profiler(allocator);
    allocator.make_delete(profiler);
    render_globals::shutdown();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    TracedTest::TearDown();
  }

  template <class F> void execute(F write) { execute_resources(*device, write); }

  // One frame of the layer configuration's generators, dispatched as the render world does.
  void render_frame() {
    Vector<RenderContext*> contexts(allocator);
    ResourceGeneratorContext context;
    context.device = device;
    context.render_contexts = &contexts;
    context.resource_set = set;
    context.layers = layers;
    run_resource_generators(layers->layers, *generators, context);
    device->dispatch(contexts.size(), contexts.data());
    for (RenderContext* c : contexts)
      device->release_context(c);
  }

  D3DRenderTargetEntry& entry(const char* name) {
    auto* t = static_cast<RenderTarget*>(static_cast<Texture*>(set->lookup(IdString32(name))));
    return *device->resource_manager()->render_target(device->render_target(t, 0)->render_resource_handle);
  }
  // Fills the target with a colour the pattern never has, so a pixel nothing wrote shows.
  void clear(const char* name) {
    const f32 magenta[4] = {1.f, 0.f, 1.f, 1.f};
    device->immediate_context()->clear_render_target_view(entry(name)._render_target_views[0].get(), magenta);
  }
  gpu::Image read(const char* name) {
    gpu::Image image(allocator);
    EXPECT_EQ(device->immediate_context()->read_back(entry(name)._texture->resource(), 0, image), gpu::OK);
    return image;
  }

  LogCapture log;
  Window window{allocator};
  Profiler* profiler = nullptr;
  D3DRenderDevice* device = nullptr;
  ShaderManager* shaders = nullptr;
  ShaderLibrary* library = nullptr;
  RenderResourceSet* set = nullptr;
  ResourceGenerator* generators = nullptr;
  LayerConfiguration* layers = nullptr;
  std::unique_ptr<Config> resources_config, generators_config;
};

// Every pixel of the half-size target and of the back buffer is the pattern's, exactly: the
// kernel's groups cover the target, the copies sample texel for texel, and the source's top row
// stays on top through both.
TEST_F(ResourceGeneratorGlTest, AKernelAndTwoCopiesBringAPatternToTheBackBufferExactly) {
  for (const char* name : {"pattern", "half", "back_buffer"})
    clear(name);
  render_frame();
  struct Case {
    const char* target;
    u32 width, height, step;  // the pattern pixel a target pixel shows: (x, y) x step
  } cases[] = {{"half", WIDTH / 2, HEIGHT / 2, 2}, {"back_buffer", WIDTH, HEIGHT, 1}};
  for (const Case& c : cases) {
    const gpu::Image image = read(c.target);
    ASSERT_EQ(image.width, c.width) << c.target;
    ASSERT_EQ(image.height, c.height) << c.target;
    u32 wrong = 0;
    for (u32 y = 0; y < c.height; ++y)
      for (u32 x = 0; x < c.width; ++x) {
        u8 expected[4];
        pattern_texel(x * c.step, y * c.step, expected);
        const u8* got = image.texel8(x, y);
        if (memcmp(got, expected, 4) != 0 && wrong++ < 5)
          ADD_FAILURE() << c.target << " pixel " << x << "," << y << ": " << u32(got[0]) << " " << u32(got[1]) << " "
                        << u32(got[2]) << " " << u32(got[3]) << ", expected " << u32(expected[0]) << " "
                        << u32(expected[1]) << " " << u32(expected[2]);
      }
    EXPECT_EQ(wrong, 0u) << c.target;
  }
}

}  // namespace
}  // namespace tundra::test
