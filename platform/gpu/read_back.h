#pragma once

#include "foundation/collection/vector.h"
#include "foundation/utility/types.h"

namespace tundra::gpu {

// A read-back image: rows top to bottom, four channels a texel, as bytes (RGBA8) or floats.
struct Image {
  enum Kind : u32 { RGBA8, RGBA32F };

  explicit Image(Allocator& allocator, Kind k = RGBA8) : kind(k), pixels(allocator) {}

  Kind kind;
  u32 width = 0;
  u32 height = 0;
  Vector<u8> pixels;  // width x height x 4 bytes (RGBA8) or floats (RGBA32F)

  u32 texel_bytes() const { return kind == RGBA8 ? 4 : 16; }
  const u8* texel8(u32 x, u32 y) const { return pixels.data() + (y * width + x) * 4; }
  const f32* texelf(u32 x, u32 y) const {
    return reinterpret_cast<const f32*>(pixels.data()) + (y * width + x) * 4;
  }
};

}  // namespace tundra::gpu
