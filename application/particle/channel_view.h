#pragma once

#include <cstring>

#include "foundation/math/math_types.h"

namespace tundra {

// The channel block of a compiled cloud record (its bytes 4 to 27): the channel count, the
// particle stride and one size byte per channel (16 for a vector3 channel, 4 for a float channel).
struct CloudChannels {
  static constexpr u32 MAX_CHANNELS = 16;
  u32 count;
  u32 stride;
  u8 sizes[MAX_CHANNELS];
};
static_assert(sizeof(CloudChannels) == 24);

// One element of a vector3 channel: 16 bytes, 16-byte aligned in the particle data.
struct alignas(16) Float4 {
  f32 x, y, z, w;
};

// Row r of a transform (0 to 2 the axes, 3 the translation) with w = 0.
inline Float4 row(const Matrix4x4& m, u32 r) { return {m.v[4 * r], m.v[4 * r + 1], m.v[4 * r + 2], 0.0f}; }
// x·X + y·Y + z·Z (+ T when `point`) for the rows of a transform, w = 0.
inline Float4 transform(const Matrix4x4& m, f32 x, f32 y, f32 z, bool point) {
  const f32* v = m.v;
  const f32 t = point ? 1.0f : 0.0f;
  return {x * v[0] + y * v[4] + z * v[8] + t * v[12], x * v[1] + y * v[5] + z * v[9] + t * v[13],
          x * v[2] + y * v[6] + z * v[10] + t * v[14], 0.0f};
}

// A view of a cloud instance's particles: channel after channel, each an array of capacity
// elements; channel k begins at capacity times its offset (the sizes of the channels before it).
// The live particles are elements 0 to count - 1 of every channel. Owns nothing.
struct ChannelView {
  u8* data;
  u32 count;
  u32 capacity;
  const CloudChannels* channels;

  f32* floats(u32 offset) const { return reinterpret_cast<f32*>(data + u64(capacity) * offset); }
  Float4* vectors(u32 offset) const { return reinterpret_cast<Float4*>(data + u64(capacity) * offset); }
  u8* bytes(u32 offset) const { return data + u64(capacity) * offset; }

  // Removes particle i (below count): the last particle moves into its slot in every channel and
  // the count drops by one. The order of particles is not kept.
  void kill(u32 i) {
    --count;
    u8* channel = data;
    for (u32 k = 0; k < channels->count; ++k) {
      const u32 size = channels->sizes[k];
      memcpy(channel + u64(i) * size, channel + u64(count) * size, size);
      channel += u64(capacity) * size;
    }
  }
};

}  // namespace tundra
