#include <memory>

#include "application/rendering/resource_generator/tiled_deferred_shading.h"
#include "tests/application/rendering/tiled_kernels.h"
#include "world_fixture.h"

namespace tundra::test {
namespace {

// The world's layer "lighting" runs a generator whose one modifier shades the world's lights in
// tiles of the back buffer.
class TiledLightsTest : public WorldTest {
protected:
  TiledLightsTest()
      : kernels(*allocator.make_new<TiledKernels>(allocator, *manager, PASS_KEY)),
        lighting_layers(*allocator.make_new<LayerManager>(allocator)),
        generators(*allocator.make_new<ResourceGenerator>(allocator)),
        generator_config(std::make_unique<Config>(allocator, R"(
          lights = { modifiers = [{ type = "tiled_deferred_shading" shader = "tiled" output = "back_buffer" }] }
        )")) {
    lighting_layers.load(Config(allocator, R"(
      layer_configs = {
        default = [{ name = "lighting" render_targets = "back_buffer" depth_stencil_target = "back_buffer"
                     resource_generator = "lights" }]
      })")["layer_configs"]);
    run([&](RenderResourceContext& rc) { generators.setup(generator_config->root(), *manager, rc, nullptr, globals); });
  }
  void TearDown() override {
    run([&](RenderResourceContext& rc) { generators.release(rc, nullptr); });
    allocator.make_delete(&generators);
    generator_config.reset();  // the configuration outlives the generators, not the allocator check
    allocator.make_delete(&lighting_layers);
    allocator.make_delete(&kernels);
    WorldTest::TearDown();
  }

  std::vector<RecordedCommand> render_lighting() {
    device->commands.clear();
    RenderWorld::RenderParameters p;
    p.device = device;
    p.camera = camera_handle;
    p.global_resources = &globals;
    p.layers = &lighting_layers;
    p.shaders = manager;
    p.resource_generator = &generators;
    world.render(p);
    return device->commands;
  }
  const ShaderData& kernel_data() {
    const auto& modifier = *static_cast<const resource_generator::CSTiledDeferredShading*>(
        generators.generator(IdString32("lights"))->modifiers[0]);
    return *modifier.instance.pass(0).data;
  }

  TiledKernels& kernels;
  LayerManager& lighting_layers;
  ResourceGenerator& generators;
  std::unique_ptr<Config> generator_config;
};

// The kernel sees the lights the camera's culling kept, in the world's drawing order, each with
// its own node's position and its own colour; one group per 16 x 16 tile of the 64 x 32 window.
TEST_F(TiledLightsTest, TheKernelShadesTheLightsTheCameraSees) {
  SceneGraph& graph = make_scene_graph({translation(0, 50, 0), translation(0, -50, 0), translation(3, 20, 1)});
  const Vector3 colors[] = {{0, 0, 2}, {1, 1, 1}, {1, 0.5f, 0}};
  for (u32 i = 0; i < 3; ++i) {
    Light& l = lights.emplace_back();
    l.node = i32(i);
    l.scene_graph = graph.state.handle;
    l.values.color = colors[i];
    l.values.falloff_end = 5.f;
    make<RenderLight>(l.state, l);
  }
  apply();
  const std::vector<RecordedCommand> commands = render_lighting();

  // The layer's first modifier, in the one pass of the kernel.
  const u64 key = (u64(1) << 55) | (u64(1) << resource_generator::MODIFIER_SHIFT) | PASS_KEY;
  const RecordedCommand* dispatch = nullptr;
  for (const RecordedCommand& c : commands)
    if (u64(c.entry.key) == key)
      dispatch = &c;
  ASSERT_NE(dispatch, nullptr);
  const auto b = dispatch->messages[0].as<BatchPayload>();
  EXPECT_EQ((std::vector<u32>{b.group_count[0], b.group_count[1], b.group_count[2]}), (std::vector<u32>{4, 2, 1}));

  // The light behind the camera is culled; the two others in the world's order.
  const Vector<CullEntry>& visible = world.visible_lights();
  ASSERT_EQ(visible.size(), 2u);
  const f32* f = TiledKernels::lights(kernel_data());
  EXPECT_EQ(f[0], 2.f);
  for (u32 i = 0; i < 2; ++i) {
    u32 node = 3;
    for (u32 n = 0; n < 3; ++n)
      if (visible[i].owner_handle == index_of(lights[n].state.handle))
        node = n;
    ASSERT_TRUE(node == 0 || node == 2) << "light " << i << " is of node " << node;
    const Matrix4x4& at = graph.world[node];
    EXPECT_EQ((std::vector<f32>{f[4 + 4 * i], f[5 + 4 * i], f[6 + 4 * i]}),
              (std::vector<f32>{at.v[12], at.v[13], at.v[14]}))
        << "light " << i;
    EXPECT_EQ((std::vector<f32>{f[20 + 4 * i], f[21 + 4 * i], f[22 + 4 * i]}),
              (std::vector<f32>{colors[node].x, colors[node].y, colors[node].z}))
        << "light " << i;
  }
}

}  // namespace
}  // namespace tundra::test
