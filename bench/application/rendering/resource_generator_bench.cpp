// The CPU cost of one frame of a resource generator of eight fullscreen passes and two compute
// kernels, against writing the same commands into a render context by hand: the generator's
// name lookups, shader selection and binding against the same work done directly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "application/rendering/resource_generator/resource_generator.h"
#include "application/rendering/resource_generator/shader_modifiers.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/config/const_config.h"
#include "foundation/config/simplified_json.h"
#include "foundation/memory/memory_globals.h"
#include "bench/support/null_render_device.h"

namespace tundra {
namespace {

using NullDevice = NullRenderDevice;

// Templates "copy" (one input texture and its size variables) and "fill", one pass each, drawn in
// layer configuration 0.
struct Library {
  explicit Library(Allocator& a) : library(a) {
    for (const char* name : {"copy", "fill"}) {
      // The reference is used only within this round of the loop; the next push_back may move the
      // elements.
      CompiledShader& s = library._shaders.push_back(CompiledShader(a));
      s.name = IdString32(name);
      s._passes.resize(1);
      s._passes[0].pass_keys[0] = 1;
      ShaderResource texture;
      texture.name = IdString32("input_texture0");
      texture.kind = SHADER_RESOURCE_TEXTURE;
      s._resources.push_back(texture);
      ShaderResource buffer;
      buffer.name = IdString32("c_inputs");
      buffer.kind = SHADER_RESOURCE_CONSTANT_BUFFER;
      s._resources.push_back(buffer);
      ConstantBufferLayout& layout = s._constant_buffers.push_back(ConstantBufferLayout(a));
      for (const char* v : {"input_texture0_size", "inv_input_texture0_size"}) {
        ShaderVariable variable;
        variable.type = SHADER_VARIABLE_VECTOR2;
        variable.name = IdString32(v);
        layout._variables.push_back(variable);
      }
      // The variables are placed first, which yields the buffer's size; compute then takes the
      // resources and the buffers together and yields the size of an instance's data.
      layout.size = ConstantBufferLayout::layout_variables(layout._variables);
      s.instance_size = ConstantBufferLayout::compute(s._resources, s._constant_buffers);
      ShaderTemplate& t = library._templates.push_back(ShaderTemplate(a));
      t.name = IdString32(name);
      ShaderContext& c = t._contexts.push_back(ShaderContext(a));
      c.name = IdString32("default");
      // The variant names the compiled shader, which has the same name as the template, so a
      // lookup of "copy" or "fill" leads to the shader built above.
      c._variants.push_back(ShaderVariant(a)).compiled_shader = IdString32(name);
    }
  }
  ShaderLibrary library;
};

// Pass i writes target i and reads target (i + 7) % 8, the one before it: pass 0 reads t7, pass 1
// reads t0. No pass therefore reads the target it writes.
std::string generator_config() {
  std::string modifiers;
  for (u32 i = 0; i < 8; ++i) {
    // With one-digit numbers the text takes 72 characters, so it fits; a longer pass description
    // would be cut off by snprintf.
    char pass[160];
    snprintf(pass, sizeof pass, "{ type = \"fullscreen_pass\" shader = \"copy\" output = \"t%u\" input = \"t%u\" } ",
             i, (i + 7) % 8);
    modifiers += pass;
  }
  // The thread counts come from the size of t0 through the divider: 1280 / 8 = 160 and 720 / 8 =
  // 90 groups, and 1 in depth. The by-hand benchmark writes these numbers directly, so a change of
  // size or divider must be made there too.
  for (u32 i = 0; i < 2; ++i)
    modifiers += "{ type = \"compute_kernel\" shader = \"fill\" input = \"t0\" thread_count_x = \"t0\" "
                 "thread_count_y = \"t0\" thread_count_z = 1 thread_count_divider = [8 8 1] } ";
  return "post = { modifiers = [" + modifiers + "] }";
}

// Eight 1280 x 720 targets in a global set, one swap chain, the generators built from the
// configuration above.
struct Frame {
  // The order counts: the render globals come first, the shaders are registered and the targets
  // created before the generators are set up from a configuration that names both.
  Frame()
      : a(*default_allocator()), device(a), library(a), set(a), layers(a), contexts(a) {
    render_globals::init(a);
    manager = a.make_new<ShaderManager>(device, a);
    manager->add_shaders(library.library);
    manager->add_shader_templates(library.library._templates);
    back_buffer.swap_chain = 0;
    back_buffer.image = {texture_format::R8G8B8A8, IMAGE_2D, 1280, 720, 1, 1};
    // The device is given the address of the back buffer, a member that outlives the swap chain's
    // removal in the destructor.
    device.add_swap_chain(0, &back_buffer);
    std::string resources;
    for (u32 i = 0; i < 8; ++i)
      resources += "t" + std::to_string(i) + " = { type = \"render_target\" format = \"R8G8B8A8\" width = 1280 height = 720 } ";
    blob(resources, resources_blob);
    set.load(ConstConfigValue(resources_blob));
    resource_context = device.create_resource_context();
    set.create_resources(*resource_context);
    blob(generator_config(), generators_blob);
    generators = a.make_new<ResourceGenerator>(a);
    generators->setup(ConstConfigValue(generators_blob), *manager, *resource_context, nullptr, set);
    Layer layer;
    layer.key = u64(1) << 55;
    // Ties the layer to the generator called "post" in generator_config; the two names must agree
    // for the layer to run it.
    layer.resource_generator = IdString32("post");
    layers.layers.push_back(layer);
    // The context holds pointers into this Frame, so the object must stay where it was
    // constructed.
    context.device = &device;
    context.render_contexts = &contexts;
    context.resource_set = &set;
    context.layers = &layers;
  }
  // Undoes the setup backwards: generators before the targets they use, targets before their
  // resource context, and the two configuration blobs only once the set and the generators built
  // from them are gone. The render globals are shut down last.
  ~Frame() {
    generators->release(*resource_context, nullptr);
    a.make_delete(generators);
    set.release_resources(*resource_context);
    device.release_resource_context(resource_context);
    set.unload();
    device.remove_swap_chain(0);
    manager->remove_shaders(library.library);
    manager->remove_shader_templates(library.library._templates);
    a.make_delete(manager);
    a.deallocate(resources_blob);
    a.deallocate(generators_blob);
    render_globals::shutdown();
  }
  // Parses the text into a temporary tree and packs that into one block from the allocator. The
  // caller owns the block and must deallocate it; the tree goes away on return.
  void blob(const std::string& text, void*& out) {
    DynamicConfigValue root(a);
    parse_simplified_json(text.data(), text.data() + text.size(), root);
    u32 size;
    out = make_const_config(root, size, a);
  }
  RenderTarget* target(u32 i) {
    return device.render_target(static_cast<RenderTarget*>(static_cast<Texture*>(set.lookup(names[i]))), -1);
  }

  Allocator& a;
  NullDevice device;
  Library library;
  BackBufferWrapper back_buffer;
  RenderResourceSet set;
  LayerConfiguration layers;
  Vector<RenderContext*> contexts;
  ShaderManager* manager;
  RenderResourceContext* resource_context;
  ResourceGenerator* generators;
  ResourceGeneratorContext context;
  void* resources_blob;
  void* generators_blob;
  IdString32 names[8] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
};

void generator_frame(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    run_resource_generators(f.layers.layers, *f.generators, f.context);
    // The run leaves its render context in the shared list. The list is cleared after the release,
    // so that index 0 is the new context in the next frame and not the one given back.
    benchmark::DoNotOptimize(f.contexts[0]->sort_entries().size());
    f.device.release_context(f.contexts[0]);
    f.contexts.clear();
  }
}
BENCHMARK(generator_frame);

// The same commands with everything resolved once: the shaders' entries, the targets and their
// sizes; per frame only the binding and the writing.
void by_hand_frame(benchmark::State& state) {
  Frame f;
  Allocator& a = f.a;
  ShaderInstance copy(a), fill(a);
  f.manager->init_shader_instance(IdString32("copy"), copy);
  f.manager->init_shader_instance(IdString32("fill"), fill);
  Batch draw(a), dispatch(a);
  // The cast holds because the first modifier in generator_config is a fullscreen_pass. Borrowing
  // its batch resources makes the by-hand draws use the same geometry.
  const auto* pass =
      static_cast<const resource_generator::FullscreenPass*>(f.generators->generator(IdString32("post"))->modifiers[0]);
  draw.resources = pass->batch.resources;
  draw.primitive_count = 1;
  draw.vertex_count = 3;
  draw.copy_constants = true;
  dispatch.group_count[0] = 160;
  dispatch.group_count[1] = 90;
  dispatch.group_count[2] = 1;
  const Matrix4x4 identity = binder_math::identity();
  const IdString32 slot("input_texture0"), size("input_texture0_size"), inverse("inv_input_texture0_size");
  // Fills an instance's data for one pass. The matrices are identities because neither shader
  // declares a matrix variable. The texture is bound by copying its 4-byte handle to the offset of
  // the matching resource.
  auto bind = [&](ShaderInstanceEntry e, RenderTarget* input, bool inverse_size) {
    e.shader->_binder.execute(*e.data, identity, identity, identity, nullptr, nullptr);
    for (const ShaderResource& r : e.data->shader->_resources)
      if (r.name == slot)
        memcpy(e.data->data + r.offset, &input->render_resource_handle, 4);
    const f32 s[2] = {f32(input->image.width), f32(input->image.height)};
    // The fullscreen passes also get the inverse size, for 1280 x 720 about (0.00078, 0.00139);
    // the kernels are bound with the size alone.
    if (inverse_size) {
      const f32 inv[2] = {1.f / s[0], 1.f / s[1]};
      e.shader->_binder.set_vector2(*e.data, inverse, inv);
    }
    e.shader->_binder.set_vector2(*e.data, size, s);
  };
  RenderTarget* targets[8];
  for (u32 i = 0; i < 8; ++i)
    targets[i] = f.target(i);
  for (auto _ : state) {
    RenderContext* rc = f.device.alloc_context();
    rc->set_layer_configuration(&f.layers, &f.set);
    const u64 key = u64(1) << 55;
    for (u32 i = 0; i < 8; ++i) {
      // Numbers the modifiers from 1 at bit 46: the passes take 1 to 8 and the kernels below go on
      // with 9 and 10, which keeps them after the passes in key order. The numbers stay far below
      // bit 55, where the layer's key lies.
      const u64 k = key | (u64(i + 1) << 46);
      const ShaderInstanceEntry e = copy.pass(0);
      bind(e, targets[(i + 7) % 8], true);
      rc->begin_state_scope(k);
      // Only slot 0 gets a target. The other seven are set to null explicitly, so that a pass does
      // not depend on what was bound before it.
      for (u32 s = 0; s < 8; ++s)
        rc->set_render_target(s, s == 0 ? targets[i] : nullptr, 0);
      rc->set_depth_stencil_target(nullptr, 0);
      rc->end_state_scope();
      rc->render(draw, e, k);
    }
    for (u32 i = 0; i < 2; ++i) {
      const u64 k = key | (u64(i + 9) << 46);
      const ShaderInstanceEntry e = fill.pass(0);
      bind(e, targets[0], false);
      rc->begin_state_scope(k);
      // The last pass left t7 in slot 0; the kernels write to no render target, so all eight slots
      // are emptied.
      for (u32 s = 0; s < 8; ++s)
        rc->set_render_target(s, nullptr, 0);
      rc->end_state_scope();
      rc->render(dispatch, e, k);
    }
    benchmark::DoNotOptimize(rc->sort_entries().size());
    f.device.release_context(rc);
  }
  // The instances are released here, while the Frame and its shader manager still exist.
  copy.release();
  fill.release();
}
BENCHMARK(by_hand_frame);

}  // namespace
}  // namespace tundra
