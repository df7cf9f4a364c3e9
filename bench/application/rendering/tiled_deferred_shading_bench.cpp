// The CPU cost of one frame of the tiled deferred-shading modifier for 16, 64 and 256 visible
// lights, against writing the same values and the same dispatch into a render context by hand:
// the modifier's per-run lookups of the output and the light arrays, its gathering through
// scratch arrays and its world walk, against writing each light's values straight into offsets
// resolved once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "application/rendering/resource_generator/tiled_deferred_shading.h"
#include "bench/support/light_world.h"
#include "bench/support/null_render_device.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "foundation/config/const_config.h"
#include "foundation/config/simplified_json.h"
#include "foundation/memory/memory_globals.h"
#include "tests/application/rendering/tiled_kernels.h"

namespace tundra {
namespace {

using namespace resource_generator;

constexpr u32 MAX_LIGHTS = 256;

const char* const RESOURCES = R"(
  tiled_output = { type = "render_target" width = 1280 height = 720 format = "HDR_ACCUMULATION" }
)";
const char* const GENERATORS = R"(
  lighting = { modifiers = [{ type = "tiled_deferred_shading" shader = "tiled" output = "tiled_output" }] }
)";

// The modifier's world: `count` omni lights on nodes spread in front of the camera, every one
// visible.
struct Frame : LightingFrame {
  explicit Frame(u32 count) : LightingFrame(*default_allocator()) {
    kernels = a.make_new<test::TiledKernels>(a, *manager, 1, MAX_LIGHTS);
    load_resources(RESOURCES);
    setup_generators(GENERATORS, nullptr);
    std::vector<Matrix4x4> nodes(count, binder_math::identity());
    for (u32 i = 0; i < count; ++i) {
      nodes[i].v[12] = f32(i % 16) - 8.f;
      nodes[i].v[13] = 20.f + f32(i / 16);
      nodes[i].v[14] = f32(i % 5) - 2.f;
    }
    scene.build(nodes, count,
                [count](Light& l, u32 i) {
                  l.node = i32(i);
                  l.values.color = {1.f, f32(i) / f32(count), 0.5f};
                },
                *resource_context);
  }
  ~Frame() {
    release_generators(nullptr);
    release_resources();
    a.make_delete(kernels);
  }

  test::TiledKernels* kernels;
};

void tiled_shading_frame(benchmark::State& state) {
  Frame f(u32(state.range(0)));
  for (auto _ : state)
    f.run();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(tiled_shading_frame)->Arg(16)->Arg(64)->Arg(256);

// The same values and dispatch with the shader's entry, the output and the array offsets
// resolved once; per frame only the walk over the lights and the writing.
void tiled_shading_by_hand(benchmark::State& state) {
  Frame f(u32(state.range(0)));
  const CSTiledDeferredShading& modifier = f.modifier<CSTiledDeferredShading>();
  const ShaderInstanceEntry entry = modifier.instance.pass(0);
  u8* count_at = nullptr;
  u8* arrays[3] = {};  // positions, colours, screen spheres
  const char* names[3] = {"light_positions", "light_colors", "light_screen_spheres"};
  const VariableLocation count = ShaderInstance::find_variable("Lights", "n_lights", *entry.data);
  count_at = count.values + count.offset;
  for (u32 i = 0; i < 3; ++i) {
    const VariableLocation at = ShaderInstance::find_variable("Lights", names[i], *entry.data);
    arrays[i] = at.values + at.offset;
  }
  Batch batch(f.a);
  batch.group_count[0] = 80;
  batch.group_count[1] = 45;
  batch.group_count[2] = 1;
  for (auto _ : state) {
    RenderContext* rc = f.device.alloc_context();
    rc->set_layer_configuration(&f.layers, &f.set);
    const Vector<CullEntry>& visible = f.scene.world.visible_lights();
    const f32 n = f32(visible.size());
    memcpy(count_at, &n, 4);
    for (u32 i = 0; i < visible.size(); ++i) {
      const auto& light = *static_cast<const RenderLight*>(f.scene.world.object_at(visible[i].owner_handle));
      const Matrix4x4& world = light.world_matrix();
      memcpy(arrays[0] + 16 * i, &world.v[12], 12);
      memcpy(arrays[1] + 16 * i, &light.values.color, 12);
      f32 sphere[3];
      CSTiledDeferredShading::screen_sphere({world.v[12], world.v[13], world.v[14]}, f.camera.view,
                                            f.camera.projection, sphere);
      memcpy(arrays[2] + 16 * i, sphere, 12);
    }
    rc->render(batch, entry, (u64(1) << 55) | (u64(1) << 46));
    benchmark::DoNotOptimize(rc->sort_entries().size());
    f.device.release_context(rc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(tiled_shading_by_hand)->Arg(16)->Arg(64)->Arg(256);

}  // namespace
}  // namespace tundra
