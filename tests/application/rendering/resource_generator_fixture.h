#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "application/rendering/resource_generator/resource_generator.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "tests/engine/renderer/renderer_fixture.h"
#include "tests/support/run_resource_context.h"
#include "tests/support/shader_library_builder.h"

namespace tundra::test {

// The global resources the generators draw with: targets following a 1280 x 720 window ("a" its
// size, "half" half of it), eight plain targets, depth targets, the shadow maps and the stereo
// output texture.
inline const char* const GENERATOR_RESOURCES = R"(
  a = { type = "render_target" depends_on = "back_buffer" }
  half = { type = "render_target" depends_on = "back_buffer" w_scale = 0.5 h_scale = 0.5 }
  t0 = { type = "render_target" format = "R8G8B8A8" width = 8 height = 8 }
  t1 = { type = "render_target" format = "R8G8B8A8" width = 8 height = 8 }
  t2 = { type = "render_target" format = "R8G8B8A8" width = 8 height = 8 }
  t3 = { type = "render_target" format = "R8G8B8A8" width = 8 height = 8 }
  t4 = { type = "render_target" format = "R8G8B8A8" width = 8 height = 8 }
  t5 = { type = "render_target" format = "R8G8B8A8" width = 8 height = 8 }
  t6 = { type = "render_target" format = "R8G8B8A8" width = 8 height = 8 }
  t7 = { type = "render_target" format = "R8G8B8A8" width = 8 height = 8 }
  cube = { type = "render_target" format = "R8G8B8A8" image_type = "image_cube" width = 16 height = 16 }
  depth = { type = "render_target" depends_on = "back_buffer" format = "DEPTH_STENCIL" }
  depth_stencil_buffer = { type = "render_target" depends_on = "back_buffer" format = "DEPTH_STENCIL" }
  shadow_map = { type = "render_target" width = 64 height = 64 format = "SHADOW_MAP" }
  shadow_map_cube = { type = "render_target" image_type = "image_cube" width = 32 height = 32 format = "SHADOW_MAP" }
  stereo = { type = "texture" width = 8 height = 4 format = "R32G32B32A32F" }
  small = { type = "texture" width = 4 height = 4 format = "R32G32B32A32F" }
)";

// Shader templates "copy" (a draw with two input textures and their size variables) and "fill"
// (a kernel), and those `more` adds, drawn in layer configuration 0 with the pass key 1; a global
// resource set made as the render interface makes it, one window, a one-layer configuration and
// the generators, set up with `resource_manager` (none unless a test gives one).
class ResourceGeneratorTest : public ShaderTest {
public:
  static constexpr u64 PASS_KEY = 1;
  static constexpr u64 LAYER_KEY = u64(1) << 55;

protected:
  explicit ResourceGeneratorTest(const std::function<void(ShaderLibraryBuilder&)>& more = nullptr)
      : builder(*allocator.make_new<ShaderLibraryBuilder>(allocator)),
        configuration(*allocator.make_new<LayerConfiguration>(allocator)),
        contexts(allocator) {
    CompiledShader& copy = builder.shader("copy");
    builder.texture(copy, "input_texture0");
    builder.texture(copy, "input_texture1");
    ConstantBufferLayout& sizes = builder.buffer(copy, "c_inputs");
    for (const char* v : {"input_texture0_size", "inv_input_texture0_size", "input_texture1_size",
                          "inv_input_texture1_size"})
      builder.variable(sizes, v, SHADER_VARIABLE_VECTOR2);
    builder.templ("copy", {{"default", {{"copy", ""}}}});
    CompiledShader& fill = builder.shader("fill");
    builder.texture(fill, "input_texture0");
    ConstantBufferLayout& fill_sizes = builder.buffer(fill, "c_inputs");
    for (const char* v : {"input_texture0_size", "inv_input_texture0_size"})
      builder.variable(fill_sizes, v, SHADER_VARIABLE_VECTOR2);
    builder.templ("fill", {{"default", {{"fill", ""}}}});
    if (more)
      more(builder);
    library = &builder.finish();
    // The pass key in the low bits: the shaders draw their passes one after another, as a
    // generator's shaders do.
    for (CompiledShader& s : library->_shaders) {
      s._passes[0].pass_keys[0] = PASS_KEY;
      s.sort_flag = 0;
    }
    manager->add_shaders(*library);
    manager->add_shader_templates(library->_templates);

    device->add_window(0, 1280, 720);
    set = allocator.make_new<RenderResourceSet>(allocator);
    set->add(IdString32("back_buffer"), &device->back_buffer()->header());
    set->load(Config(allocator, GENERATOR_RESOURCES).root());
    execute([&](RenderResourceContext& c) { set->create_resources(c); });

    Layer layer;
    layer.key = LAYER_KEY;
    configuration.layers.push_back(layer);
    generators = allocator.make_new<ResourceGenerator>(allocator);
    device->resource_messages.clear();
  }
  void TearDown() override {
    release();
    allocator.make_delete(generators);
    configs.clear();
    contexts.set_capacity(0);
    execute([&](RenderResourceContext& c) { set->release_resources(c); });
    set->unload();
    allocator.make_delete(set);
    device->remove_window(0);
    manager->remove_shaders(*library);
    manager->remove_shader_templates(library->_templates);
    allocator.make_delete(&configuration);
    allocator.make_delete(&builder);
    ShaderTest::TearDown();
  }

  template <class F> void execute(F write) { run_resource_context(*device, write); }
  // Builds the generators from simplified JSON; the configuration lives as long as the test, as
  // the render configuration lives as long as the render interface.
  void setup(const std::string& text) { setup(text.c_str()); }
  void setup(const char* text) {
    configs.push_back(std::make_unique<Config>(allocator, text));
    const ConstConfigValue root = configs.back()->root();
    execute([&](RenderResourceContext& c) { generators->setup(root, *manager, c, resource_manager, *set); });
  }
  void release() {
    execute([&](RenderResourceContext& c) { generators->release(c, resource_manager); });
  }
  ResourceGeneratorContext context() {
    ResourceGeneratorContext c;
    c.device = device;
    c.render_contexts = &contexts;
    c.resource_set = set;
    c.layers = &configuration;
    return c;
  }
  // Runs the generator under the layer's key and returns the frame's commands in sort order.
  std::vector<RecordedCommand> run(const char* name, ResourceGeneratorContext c) {
    generators->run(IdString32(name), LAYER_KEY, c);
    return dispatch();
  }
  std::vector<RecordedCommand> run(const char* name) { return run(name, context()); }
  std::vector<RecordedCommand> dispatch() {
    device->commands.clear();
    device->dispatch(contexts.size(), contexts.data());
    for (RenderContext* rc : contexts)
      device->release_context(rc);
    contexts.clear();
    return device->commands;
  }
  RenderTarget* instance(const char* name) {
    return device->render_target(static_cast<RenderTarget*>(static_cast<Texture*>(set->lookup(IdString32(name)))), -1);
  }
  Shader* shader(const char* name) const { return manager->shader(IdString32(name)); }

  ShaderLibraryBuilder& builder;
  ShaderLibrary* library = nullptr;
  LayerConfiguration& configuration;
  RenderResourceSet* set = nullptr;
  ResourceGenerator* generators = nullptr;
  Vector<RenderContext*> contexts;
  std::vector<std::unique_ptr<Config>> configs;
  ResourceManager* resource_manager = nullptr;
};

}  // namespace tundra::test
