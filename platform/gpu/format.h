#pragma once

#include "platform/gpu/gpu.h"

namespace tundra::gpu {

// What the layer knows of a format, apart from how GL names it.
struct FormatInfo {
  Format format;
  // The typeless format whose storage this format's data lives in; views may take any format of
  // the same family. The format itself where it has no family.
  Format family;
  u32 bytes;             // per texel, or per 4x4 block when compressed
  u32 components;        // as a vertex attribute
  bool compressed;
  bool typeless;
  bool srgb;
  bool depth;
  bool stencil;
  bool integer;
  // The binds a texture of this format may take (typeless formats: any its family takes).
  u32 texture_binds;
};

// Null for a format the layer does not support.
const FormatInfo* format_info(Format format);
// Whether a view in `view` may read a resource made in `resource`.
bool view_compatible(Format resource, Format view);

}  // namespace tundra::gpu
