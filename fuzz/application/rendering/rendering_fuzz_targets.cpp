#include "fuzz/application/rendering/rendering_fuzz_targets.h"

#include <string>

#include "application/rendering/render_config_check.h"
#include "application/rendering/shader_library_resource.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/viewport.h"
#include "foundation/config/const_config.h"
#include "foundation/config/simplified_json.h"
#include "foundation/error/error.h"
#include "foundation/memory/temp_allocator.h"
#include "fuzz/support/fuzz_compile.h"

namespace tundra {

namespace {

using namespace fuzz;

// Larger inputs say nothing new and slow every run.
constexpr size_t LARGEST_RENDERING_INPUT = 1u << 18;

// The texture-channel table of the render globals, for one input, unless the process has them (a
// replaying test process may).
struct GlobalsScope {
  explicit GlobalsScope(Allocator& a) : own(render_globals::material_editor() == nullptr) {
    if (own)
      render_globals::init(a);
  }
  ~GlobalsScope() {
    if (own)
      render_globals::shutdown();
  }
  GlobalsScope(const GlobalsScope&) = delete;
  GlobalsScope& operator=(const GlobalsScope&) = delete;
  bool own;
};

// The layer configurations as the set-up leaves them: in name-id order, indexed by position, each
// layer keyed by its position and naming at most seven targets.
void check_layers(const LayerManager& layers) {
  const auto& configurations = layers.configurations();
  if (configurations.size() > MAX_LAYER_CONFIGURATIONS)
    finding("layers", "more configurations than shader passes have keys for");
  for (u32 i = 0; i < configurations.size(); ++i) {
    const LayerConfiguration& c = configurations.entry(i).value;
    if (c.index != i || (i > 0 && configurations.entry(i - 1).key.id() > configurations.entry(i).key.id()))
      finding("layers", "configurations out of name-id order");
    for (u32 l = 0; l < c.layers.size(); ++l) {
      if (c.layers[l].key != u64(l + 1) << 55)
        finding("layers", "a layer's key is not its position's");
      if (c.layers[l].render_targets[MAX_RENDER_TARGETS - 1].id() != 0)
        finding("layers", "a layer names eight render targets");
    }
    if (!layers.configurations().has(configurations.entry(i).key))
      finding("layers", "a configuration is not found by its name");
  }
}

// What the set-up makes of an accepted configuration without a device, read as the set-up reads
// it.
void apply(const ConstConfigValue& config, Allocator& a) {
  render_globals::set_render_settings(config["render_settings"]);
  render_globals::set_render_caps(config["win_caps"]);
  texture_channels::load(config["texture_channels"]);
  // As the render interface has it: the device's back buffer is a global resource.
  RenderTarget back_buffer(RenderResource::BACK_BUFFER);
  RenderResourceSet global(a);
  global.add(IdString32("back_buffer"), &back_buffer.header());
  global.load(config["global_resources"]);
  global.unload();
  LayerManager layers(a);
  layers.load(config["layer_configs"]);
  check_layers(layers);
  const ConstConfigValue libraries = config["shader_libraries"];
  XASSERT(libraries.is_array());
  for (u32 i = 0; libraries.is_array() && i < libraries.size(); ++i)
    XASSERT(libraries[i32(i)].is_string());
  // The generators' modifiers need a device and a shader manager: their form alone.
  XASSERT(config["resource_generators"].is_object());
  const ConstConfigValue viewports = config["viewports"];
  XASSERT(viewports.is_object());
  for (u32 i = 0; viewports.is_object() && i < viewports.member_count(); ++i) {
    ViewportTemplate viewport(a);
    viewport.load(viewports.member_value(i));
    layers.layer_configuration(viewport.layer_config);
    viewport.unload();
  }
}

}  // namespace

int fuzz_shader_library_source(const uint8_t* data, size_t size) {
  if (size > LARGEST_RENDERING_INPUT)
    return 0;
  ensure_memory_globals();
  const uint8_t* at = data;
  const uint8_t* end = data + size;
  const ScratchTree tree("shader_library_source");
  write_part(tree.sources + "/fuzz/x.shaders", next_part(at, end));
  for (const char* name : {"lib", "common"}) {
    const bool present = at < end;
    const std::string part = next_part(at, end);
    if (present)
      write_part(tree.sources + "/fuzz/" + name + ".shader_source", part);
  }
  in_both_modes({""}, [&](Allocator& a) {
    compile_source(tree, "fuzz/x.shaders", shader_library_resource::compile, a,
                   [&](CompileOutput& out, DataCompileParams&) {
                     if (void* library = load_compiled(shader_library_resource::load, out, a))
                       shader_library_resource::unload(nullptr, library, a, nullptr);
                   });
  });
  return 0;
}

int fuzz_render_config(const uint8_t* data, size_t size) {
  if (size > LARGEST_RENDERING_INPUT)
    return 0;
  ensure_memory_globals();
  // A text that is no simplified JSON never compiles into a configuration.
  TraceAllocator* parsed = new TraceAllocator(nullptr, backing(), false);
  void* blob = nullptr;
  {
    DynamicConfigValue root(*parsed);
    ErrorModeScope throwing(ERROR_MODE_THROW);
    try {
      const char* text = reinterpret_cast<const char*>(data);
      parse_simplified_json(text, text + size, root);
      u32 blob_size = 0;
      blob = make_const_config(root, blob_size, *parsed);
    } catch (const std::runtime_error&) {
    }
  }
  if (blob) {
    const ConstConfigValue config(blob);
    // The layer parse alone, on whatever the text holds.
    const ConstConfigValue layer_configs = config["layer_configs"];
    in_both_modes({"Assertion failed: layer_configs.is_object()\n", "Assertion failed: layers.is_array()\n",
                   "Assertion failed: name.is_string()\n", "Assertion failed: targets.is_string()\n",
                   "Assertion failed: depth.is_string()\n", "Assertion failed: n_rts < MAX_RENDER_TARGETS - 1\n",
                   // "Layer <name> has an unknown sort mode", "<count> layer configurations, but ..."
                   "Layer ", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
                  [&](Allocator& a) {
                    LayerManager layers(a);
                    layers.load(layer_configs);
                    check_layers(layers);
                  });
    // What the check accepts, with every shader library available and with none, applies whole.
    for (const bool libraries : {true, false}) {
      TempAllocator ta;
      String reason(ta);
      const auto available = [](void* all, const char*) { return all != nullptr; };
      if (!check_render_config(config, available, libraries ? blob : nullptr, reason))
        continue;
      if (!libraries && !config["shader_libraries"].is_nil() && config["shader_libraries"].size() > 0)
        finding("check", "a configuration whose shader libraries are missing was accepted");
      in_both_modes({}, [&](Allocator& a) {
        GlobalsScope globals(a);
        apply(config, a);
      });
    }
    parsed->deallocate(blob);
  }
  if (parsed->allocations() != 0)
    finding("leak", "the parse left blocks behind");
  delete parsed;
  return 0;
}

}  // namespace tundra
