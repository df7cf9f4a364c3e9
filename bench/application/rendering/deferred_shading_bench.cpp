// The CPU cost of one frame of the deferred-shading modifier for 16, 64 and 256 plain lights
// (omni and spot in turn), against writing the same commands into a render context by hand: the
// modifier's per-run shader binding, variable lookups and light walk against the minimal work of
// binding each light's values and drawing its proxy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>

#include "application/rendering/resource_generator/deferred_shading.h"
#include "application/world/render_world.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_manager.h"
#include "engine/scene/scene_graph.h"
#include "foundation/config/const_config.h"
#include "foundation/config/simplified_json.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/thread_registry.h"
#include "bench/support/light_world.h"
#include "bench/support/null_render_device.h"
#include "tests/support/light_proxies.h"
#include "tests/support/shader_library_builder.h"

namespace tundra {
namespace {

using namespace resource_generator;

// The order matters: deferred_shading_by_hand resolves the first five names into offsets[t][0] to
// offsets[t][4] and writes position, colour, falloff, proxy scale and spot angle by those indices.
// The last two names are declared in the buffer but not written by hand.
const char* const LIGHT_VARIABLES[] = {"light_position",    "light_color",          "light_falloff_end",
                                       "light_proxy_scale", "light_spot_angle_end", "world_to_shadow_map",
                                       "light_vector_to_shadow_map"};
// Runs parallel to LIGHT_VARIABLES: entry i is the type of name i, so both arrays must be
// reordered together and keep the seven entries that light_library walks.
const u32 LIGHT_VARIABLE_TYPES[] = {SHADER_VARIABLE_VECTOR3, SHADER_VARIABLE_VECTOR3, SHADER_VARIABLE_SCALAR,
                                    SHADER_VARIABLE_VECTOR3, SHADER_VARIABLE_SCALAR,  SHADER_VARIABLE_MATRIX,
                                    SHADER_VARIABLE_VECTOR3};

// Light templates, plain and shadowed, each with a per-object buffer and a "Light" buffer, one
// pass drawn in layer configuration 0.
ShaderLibrary& light_library(test::ShaderLibraryBuilder& b) {
  for (const char* name : {"omni_light", "omni_light:SHADOW_MAPPING", "spot_light", "spot_light:SHADOW_MAPPING"}) {
    CompiledShader& s = b.shader(name);
    // c_object is declared before Light, which puts Light at index 1 of the shader's constant
    // buffers. The by-hand benchmark reads its offsets from that index.
    b.variable(b.buffer(s, "c_object"), "world_view_proj", SHADER_VARIABLE_MATRIX);
    ConstantBufferLayout& light = b.buffer(s, "Light");
    for (u32 i = 0; i < 7; ++i)
      b.variable(light, LIGHT_VARIABLES[i], LIGHT_VARIABLE_TYPES[i]);
    b.templ(name, {{"default", {{name, ""}}}});
  }
  ShaderLibrary& library = b.finish();
  for (CompiledShader& s : library._shaders)
    s._passes[0].pass_keys[0] = 1;
  return library;
}

const char* const RESOURCES = R"(
  light_accumulation = { type = "render_target" width = 1280 height = 720 format = "HDR_ACCUMULATION" }
  depth_stencil_buffer = { type = "render_target" width = 1280 height = 720 format = "DEPTH_STENCIL" }
  shadow_map = { type = "render_target" width = 1024 height = 1024 format = "SHADOW_MAP" }
  shadow_map_cube = { type = "render_target" image_type = "image_cube" width = 512 height = 512 format = "SHADOW_MAP" }
)";
const char* const GENERATORS = R"(
  lighting = { modifiers = [{ type = "deferred_shading" output = "light_accumulation" proxy_geometry = "proxies"
    light_types = [{ type = "omni" proxy_mesh = "omni" shader = "omni_light" }
                   { type = "spot" proxy_mesh = "spot" shader = "spot_light" }] }] }
)";

// Called from Frame's initializer list, so that the thread allocator exists before the
// ThreadRegistry is constructed. A second Frame on the same thread finds the allocator already
// there and skips the creation.
const char* registry_name() {
  if (!thread_allocator())
    create_thread_allocator();
  return "main";
}

// The modifier's world: `count` plain lights on one node, every one visible, and the light
// proxies of the tests.
struct Frame : LightingFrame {
  // Members are initialized in the order of their declaration: the library is built by the
  // builder, the loader takes the registry and the resource manager takes the loader. Moving a
  // member in the struct would break that chain.
  explicit Frame(u32 count)
      : LightingFrame(*default_allocator()),
        registry(registry_name()),
        builder(a),
        library(light_library(builder)),
        loader(registry, nullptr, a),
        resources(loader, a) {
    // Shaders, render targets and the "proxies" unit go in before setup_generators, because the
    // generator configuration refers to them by name.
    manager->add_shaders(library);
    manager->add_shader_templates(library._templates);
    load_resources(RESOURCES);
    resources.register_type(unit_resource::TYPE, unit_resource::callbacks(nullptr));
    test::light_proxies::put(resources, "proxies", a, *resource_context);
    setup_generators(GENERATORS, &resources);

    // Elements 12 to 14 of the matrix hold the translation, so the single node, and every light on
    // it, sits at (0, 10, 0).
    Matrix4x4 place = binder_math::identity();
    place.v[13] = 10.f;
    scene.build({place}, count,
                [](Light& l, u32 i) {
                  l.node = 0;
                  // Even lights get type 0 and odd ones type 1, so 16 lights make 8 omni and 8
                  // spot. The numbers match the order of light_types in GENERATORS and of the
                  // instances in the by-hand benchmark.
                  l.values.type = i % 2;
                  l.values.spot_angle_end = 1.f;
                },
                *resource_context);
  }
  // Releases in the reverse of the setup: the generators let go first, then the proxies and render
  // targets they were set up with, then the shaders. The members are destroyed only after this
  // body, so the library and the resource manager are still valid here.
  ~Frame() {
    release_generators(&resources);
    test::light_proxies::take(resources, "proxies", a, *resource_context);
    release_resources();
    manager->remove_shaders(library);
    manager->remove_shader_templates(library._templates);
  }

  ThreadRegistry registry;
  test::ShaderLibraryBuilder builder;
  ShaderLibrary& library;
  ResourceLoader loader;
  ResourceManager resources;
};

void deferred_shading_frame(benchmark::State& state) {
  Frame f(u32(state.range(0)));
  for (auto _ : state)
    f.run();
  // An item is one light, which makes the reported rates comparable between the three light
  // counts.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(deferred_shading_frame)->Arg(16)->Arg(64)->Arg(256);

// The same commands with the shaders' entries and variable offsets resolved once; per frame only
// the walk over the lights, their values and the writing.
void deferred_shading_by_hand(benchmark::State& state) {
  Frame f(u32(state.range(0)));
  Allocator& a = f.a;
  const DeferredShading& modifier = f.modifier<DeferredShading>();
  ShaderInstance instances[2] = {ShaderInstance(a), ShaderInstance(a)};
  f.manager->init_shader_instance(IdString32("omni_light"), instances[0]);
  f.manager->init_shader_instance(IdString32("spot_light"), instances[1]);
  u32 offsets[2][5];
  for (u32 t = 0; t < 2; ++t) {
    const ShaderData& data = *instances[t].pass(0).data;
    const ConstantBufferLayout& light = data.shader->_constant_buffers[1];
    // Each offset is the buffer's place in the instance data plus the variable's place in the
    // buffer, so it can be added straight to entry.data->data. All five names must be in the
    // layout, since an offset is assigned only on a match.
    for (u32 v = 0; v < 5; ++v)
      for (const ShaderVariable& variable : light._variables)
        if (variable.name == IdString32(LIGHT_VARIABLES[v]))
          offsets[t][v] = light.data_offset + variable.offset;
  }
  RenderTarget* output =
      f.device.render_target(static_cast<RenderTarget*>(static_cast<Texture*>(f.set.lookup(IdString32("light_accumulation")))), -1);
  for (auto _ : state) {
    RenderContext* rc = f.device.alloc_context();
    rc->set_layer_configuration(&f.layers, &f.set);
    // The state scope uses the bare key and the lights add their number from 1 upwards at bit 36,
    // so the target's key is lower than that of any draw. 256 lights reach 2^44, still clear of
    // the field at bit 46.
    const u64 key = (u64(1) << 55) | (u64(1) << 46);
    rc->begin_state_scope(key);
    rc->set_render_target(0, output, 0);
    rc->end_state_scope();
    u64 pass = 1;
    for (const CullEntry& e : f.scene.world.visible_lights()) {
      const auto& light = *static_cast<const RenderLight*>(f.scene.world.object_at(e.owner_handle));
      // Indexes the instances, the offsets and the modifier's light types, so it must be 0 or 1.
      const u32 t = light.values.type;
      const ShaderInstanceEntry entry = instances[t].pass(0);
      const Matrix4x4& world = light.world_matrix();
      entry.shader->_binder.execute(*entry.data, world, f.camera.view, f.camera.projection, nullptr, nullptr);
      const f32 falloff = light.values.falloff_end, half = light.values.spot_angle_end / 2.f;
      // A spot's proxy is as long as its falloff and as wide as the cone at its far end. With a
      // falloff of 10 and an angle of 1, the half angle is 0.5 and the scale about (10.9, 10,
      // 10.9); an omni light gives (20, 20, 20).
      const f32 radius = t ? 2.f * falloff * tanf(half) : 2.f * falloff;
      const f32 scale[3] = {radius, t ? falloff : 2.f * falloff, radius};
      const f32 angle = 1.f - cosf(half);
      u8* d = entry.data->data;
      // Lights of one type share one block of instance data, so the five values are written before
      // this light's render call and overwritten by the next light of that type.
      memcpy(d + offsets[t][0], &world.v[12], 12);
      memcpy(d + offsets[t][1], &light.values.color, 12);
      memcpy(d + offsets[t][2], &falloff, 4);
      memcpy(d + offsets[t][3], scale, 12);
      memcpy(d + offsets[t][4], &angle, 4);
      rc->render(modifier.light_types[t].batch, entry, key | (pass++ << 36));
    }
    benchmark::DoNotOptimize(rc->sort_entries().size());
    f.device.release_context(rc);
  }
  for (ShaderInstance& i : instances)
    i.release();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(deferred_shading_by_hand)->Arg(16)->Arg(64)->Arg(256);

}  // namespace
}  // namespace tundra
