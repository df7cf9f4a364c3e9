#pragma once

#include "foundation/collection/sort_map.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class ConstConfigValue;

constexpr u32 MAX_RENDER_TARGETS = 8;
// Shader passes keep one sort key per configuration index, so no more configurations can draw.
constexpr u32 MAX_LAYER_CONFIGURATIONS = 4;

// One layer of a configuration: what it draws into and how its batches are ordered. Its place in
// the configuration is the top of every sort key drawn in it.
struct Layer {
  enum SortMode : u32 { FRONT_BACK = 0, BACK_FRONT = 1, NOTHING = 2 };

  IdString32 name;
  u32 sort_mode = NOTHING;
  u64 key = 0;  // (position + 1) << 55
  IdString32 render_targets[MAX_RENDER_TARGETS];  // unused slots hold id 0
  IdString32 depth_stencil_target;
  IdString32 resource_generator;  // id 0 for none
};

// The ordered layers a viewport renders, and the configuration's index among all configurations
// (its position in name-id order), which selects the sort keys of shader passes.
struct LayerConfiguration {
  explicit LayerConfiguration(Allocator& a) : layers(a) {}

  IdString32 name;
  Vector<Layer> layers;
  u32 index = 0;
};

// The render configuration's layer configurations, by name.
class LayerManager {
public:
  explicit LayerManager(Allocator& a) : _allocator(&a), _layer_configurations(a) {}

  // Replaces every configuration by those of the "layer_configs" object: each member is a
  // configuration, an array of layer objects with "name", "render_targets" (names separated by
  // single spaces, at most seven), "depth_stencil_target", optional "sort" ("FRONT_BACK",
  // "BACK_FRONT" or "NOTHING", the default) and optional "resource_generator". More than four
  // configurations, or an unknown "sort", is fatal.
  void load(const ConstConfigValue& layer_configs);

  // Fatal when absent.
  const LayerConfiguration& layer_configuration(IdString32 name) const;
  u32 size() const { return _layer_configurations.size(); }
  // Every configuration, in name-id order.
  const SortMap<IdString32, LayerConfiguration>& configurations() const { return _layer_configurations; }

private:
  Allocator* _allocator;
  SortMap<IdString32, LayerConfiguration> _layer_configurations;
};

namespace texture_channels {
// Fills the global texture-channel table (render_globals) from an array of channel names; a
// channel's index is its texture slot.
void load(const ConstConfigValue& texture_channels);
// The channel's index in the table. A name that is not there is the fatal error "Trying to
// lookup unknown texture channel!"; where the reporter returns, -1, which callers take as no
// channel.
i32 index(IdString32 channel);
// The channel's index, or -1 without a report: for names that come from outside the data.
i32 find(IdString32 channel);
}  // namespace texture_channels

}  // namespace tundra
