#pragma once

#include "application/rendering/resource_generator/resource_generator.h"
#include "engine/renderer/render_resource.h"

namespace tundra::resource_generator {

// Hands the display driver's stereo settings to shaders: when they change, rewrites a 16 x 5
// texture of per-eye values ending in the driver's stereo image header and copies it (or, with
// stereo off, an 8 x 4 texture of zeros) into a texture of the global resources. Does nothing
// when the driver gave the device no stereo handle.
class NVStereoParamsModifier : public ModifierBase {
public:
  static constexpr u32 STEREO_WIDTH = 16, STEREO_HEIGHT = 5;
  static constexpr u32 MONO_WIDTH = 8, MONO_HEIGHT = 4;
  static constexpr u32 TEXEL_SIZE = 16;

  explicit NVStereoParamsModifier(Allocator& a);
  ~NVStereoParamsModifier() override;

  // "output" (a string; anything else leaves no name, which set-up then reports as missing),
  // which must name a texture shaped like the mono texture.
  void load(const ConstConfigValue& config, const Services& services);
  // Whether "output" names a texture of the global resources of the stereo texture's form; reported,
  // naming the generator, when not. Needs no render resources.
  bool check_output(const ConstConfigValue& config, const Services& services);
  void run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context);
  void release(RenderResourceContext& resources);

  // Whether a texture can take the copy: the mono texture's format, kind, size and mips.
  bool fits(const RenderResource& output) const;

  Allocator* allocator;
  IdString32 output;
  TextureImage* stereo;
  Vector<char> stereo_data;
  TextureImage* mono;
  Vector<char> mono_data;
  // The values last written, all bits set at first: no query returns that, so the first run writes.
  u32 last[3] = {~0u, ~0u, ~0u};
};

}  // namespace tundra::resource_generator
