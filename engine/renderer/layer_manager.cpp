#include "engine/renderer/layer_manager.h"

#include <cstring>

#include "engine/renderer/render_globals.h"
#include "foundation/config/const_config.h"
#include "foundation/error/error.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {

namespace {

// An id without text: the configuration blob the text lives in may be reloaded and freed while
// the layers stay.
IdString32 id_of(const char* text) { return IdString32(IdString32(text).id()); }

const char* layer_name_text(const ConstConfigValue& layer) {
  const ConstConfigValue name = layer["name"];
  return name.is_string() ? name.to_string() : "";
}

// A sort text that is no mode is reported, and known becomes false.
u32 sort_mode(const ConstConfigValue& layer, bool& known) {
  const ConstConfigValue sort = layer["sort"];
  if (!sort.is_string() || sort.to_string()[0] == 0)
    return Layer::NOTHING;
  static const char* const NAMES[] = {"FRONT_BACK", "BACK_FRONT", "NOTHING"};
  for (u32 i = 0; i < 3; ++i)
    if (strcmp(sort.to_string(), NAMES[i]) == 0)
      return i;
  XERROR("Layer %s has an unknown sort mode %s", layer_name_text(layer), sort.to_string());
  known = false;
  return Layer::NOTHING;
}

// False at the first malformed thing, which is reported.
bool parse_layers(const ConstConfigValue& layers, Vector<Layer>& out) {
  if (!XCHECK(layers.is_array()))
    return false;
  for (u32 i = 0; i < layers.size(); ++i) {
    const ConstConfigValue l = layers[i32(i)];
    Layer layer;
    const ConstConfigValue name = l["name"];
    if (!XCHECK(name.is_string()))
      return false;
    layer.name = id_of(name.to_string());
    const ConstConfigValue generator = l["resource_generator"];
    layer.resource_generator = generator.is_string() ? id_of(generator.to_string()) : IdString32(0u);

    const ConstConfigValue targets = l["render_targets"];
    if (!XCHECK(targets.is_string()))
      return false;
    // Names separated by single spaces; at most seven, so the last slot stays free.
    const char* text = targets.to_string();
    u32 n_rts = 0;
    while (*text) {
      const char* space = strchr(text, ' ');
      const u32 length = u32(space ? space - text : strlen(text));
      if (length) {
        if (!XCHECK(n_rts < MAX_RENDER_TARGETS - 1))
          return false;
        TempAllocator scratch;
        layer.render_targets[n_rts++] = id_of(String(scratch, text, length).c_str());
      }
      text += length + (space ? 1 : 0);
    }

    const ConstConfigValue depth = l["depth_stencil_target"];
    if (!XCHECK(depth.is_string()))
      return false;
    layer.depth_stencil_target = id_of(depth.to_string());
    bool known_sort = true;
    layer.sort_mode = sort_mode(l, known_sort);
    if (!known_sort)
      return false;
    layer.key = u64(i + 1) << 55;
    out.push_back(layer);
  }
  return true;
}

}  // namespace

void LayerManager::load(const ConstConfigValue& layer_configs) {
  if (!XCHECK(layer_configs.is_object()))
    return;
  // Shader passes keep sort keys for four configurations; a fifth would draw nothing.
  if (layer_configs.member_count() > MAX_LAYER_CONFIGURATIONS) {
    XERROR("%u layer configurations, but at most %u can be used", layer_configs.member_count(),
           MAX_LAYER_CONFIGURATIONS);
    return;
  }
  // Read whole before anything is replaced: where the reporter returns from a malformed
  // configuration's report, the configurations in use stay.
  SortMap<IdString32, LayerConfiguration> read(*_allocator);
  for (u32 i = 0; i < layer_configs.member_count(); ++i) {
    LayerConfiguration configuration(*_allocator);
    configuration.name = id_of(layer_configs.member_key(i));
    if (!parse_layers(layer_configs.member_value(i), configuration.layers))
      return;
    read.insert(configuration.name, configuration);
  }
  read.sort();
  for (u32 i = 0; i < read.size(); ++i)
    read.entry(i).value.index = i;
  _layer_configurations = read;
}

const LayerConfiguration& LayerManager::layer_configuration(IdString32 name) const {
  XASSERT(_layer_configurations.has(name));
  return _layer_configurations[name];
}

namespace texture_channels {

void load(const ConstConfigValue& channels) {
  if (!XCHECK(channels.is_array()))
    return;
  TempAllocator scratch;
  Vector<const char*> names(scratch);
  for (u32 i = 0; i < channels.size(); ++i) {
    const ConstConfigValue c = channels[i32(i)];
    if (!XCHECK(c.is_string()))
      return;
    names.push_back(c.to_string());
  }
  render_globals::set_texture_channels(names.data(), names.size());
}

i32 find(IdString32 channel) {
  const Vector<IdString32>& channels = render_globals::texture_channels();
  for (u32 i = 0; i < channels.size(); ++i)
    if (channels[i] == channel)
      return i32(i);
  return -1;
}

i32 index(IdString32 channel) {
  const i32 i = find(channel);
  if (i < 0)
    XERROR("Trying to lookup unknown texture channel!");
  return i;
}

}  // namespace texture_channels

}  // namespace tundra
