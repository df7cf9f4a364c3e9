#pragma once

#include <cstring>
#include <filesystem>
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
#include "engine/renderer/shader_library_io.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/window/window.h"
#include "tests/support/compiled_shader_library.h"
#include "tests/support/run_resource_context.h"

namespace tundra::test {

// Resource generators on the real render device over GL (run headless: SDL_VIDEODRIVER=offscreen):
// a window of the given size with its swap chain, the shader manager over the device with the
// library of tests/data/resource_generator ("fill", "copy"), the global resources and generators
// made from simplified JSON as the render interface makes them, and one layer running the named
// generator. For the tests and the benchmarks alike; the object's allocator must get everything
// back.
class GlGenerators {
public:
  GlGenerators(Allocator& a, u32 width, u32 height) : a(a), window(a) {
    render_globals::init(a);
    profiler = a.make_new<Profiler>(a, nullptr);
    create_thread_profiler(a, *profiler);
    window.create("resource generators", width, height);
    device = a.make_new<D3DRenderDevice>(nullptr, a);
  }
  ~GlGenerators() noexcept(false) {
    if (generators)
      execute([&](RenderResourceContext& c) { generators->release(c, nullptr); });
    if (set) {
      execute([&](RenderResourceContext& c) { set->release_resources(c); });
      set->unload();
    }
    a.make_delete(generators);
    a.make_delete(set);
    a.make_delete(layers);
    if (library) {
      shaders->remove_shaders(*library);
      shaders->remove_shader_templates(library->_templates);
    }
    a.make_delete(library);
    a.make_delete(shaders);
    a.make_delete(device);
    for (void* b : {resources_blob, generators_blob})
      if (b)
        a.deallocate(b);
    destroy_thread_profiler(a);
    a.make_delete(profiler);
    render_globals::shutdown();
  }
  GlGenerators(const GlGenerators&) = delete;
  GlGenerators& operator=(const GlGenerators&) = delete;

  // False when the device could not be made (reported).
  bool start(const char* resources, const char* generator_config, const char* generator) {
    if (!open())
      return false;
    compile();
    add_library();
    resources_blob = blob(resources);
    generators_blob = blob(generator_config);
    load(ConstConfigValue(resources_blob), ConstConfigValue(generators_blob));
    layers = a.make_new<LayerConfiguration>(a);
    Layer layer;
    layer.key = u64(1) << 55;
    layer.resource_generator = IdString32(generator);
    layers->layers.push_back(layer);
    return true;
  }

  // The steps of `start`, for a caller with a library and configuration of its own.
  // The device with its swap chain and the shader manager; false when the device could not be made.
  bool open() {
    if (!device->initialize(DeviceSettings{0, 0, 1, 0, true}))
      return false;
    device->create_swap_chain(&window, nullptr, false);
    shaders = a.make_new<ShaderManager>(*device, a);
    return true;
  }
  // Hands `library` (owned from now on, its programs set) to the shader manager.
  void add_library() {
    shaders->add_shaders(*library);
    shaders->add_shader_templates(library->_templates);
  }
  // The global resources with the back buffer, then the generators, which get what they load from
  // `resource_manager`; both configurations must outlive the object.
  void load(const ConstConfigValue& resources, const ConstConfigValue& generator_config,
            ResourceManager* resource_manager = nullptr) {
    set = a.make_new<RenderResourceSet>(a);
    set->add(IdString32("back_buffer"), &device->back_buffer()->header());
    set->load(resources);
    execute([&](RenderResourceContext& c) { set->create_resources(c); });
    generators = a.make_new<ResourceGenerator>(a);
    execute([&](RenderResourceContext& c) {
      generators->setup(generator_config, *shaders, c, resource_manager, *set);
    });
  }

  // One frame of the layer's generator, dispatched as the render world does. The GPU may still
  // be working when it returns.
  void render_frame() {
    Vector<RenderContext*> contexts(a);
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

  // The device's entry of a global render target's instance.
  D3DRenderTargetEntry& entry(const char* name) {
    auto* t = static_cast<RenderTarget*>(static_cast<Texture*>(set->lookup(IdString32(name))));
    return *device->resource_manager()->render_target(device->render_target(t, 0)->render_resource_handle);
  }

  template <class F> void execute(F write) { run_resource_context(*device, write); }

  Allocator& a;
  Window window;
  Profiler* profiler = nullptr;
  D3DRenderDevice* device = nullptr;
  ShaderManager* shaders = nullptr;
  ShaderLibrary* library = nullptr;
  RenderResourceSet* set = nullptr;
  ResourceGenerator* generators = nullptr;
  LayerConfiguration* layers = nullptr;

private:
  void* blob(const char* text) {
    DynamicConfigValue root(a);
    parse_simplified_json(text, text + strlen(text), root);
    u32 size;
    return make_const_config(root, size, a);
  }

  void compile() {
    const std::string bytes = compile_shader_library(std::filesystem::path(TEST_DATA_DIR) / "resource_generator",
                                                     {"generators.shaders", "generators.shader_source"}, a);
    library = a.make_new<ShaderLibrary>(a);
    InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), a), a);
    serialize(archive, *library, "generators");
    for (u32 i = 0; i < library->_shaders.size(); ++i) {
      library->_shaders[i].programs = &library->_programs[i];
      library->_shaders[i]._passes[0].pass_keys[0] = 1;  // pass 1 in layer configuration 0
    }
  }

  void* resources_blob = nullptr;
  void* generators_blob = nullptr;
};

}  // namespace tundra::test
