#pragma once

#include <vector>

#include "foundation/utility/types.h"

namespace tundra::test {

// Frames of a repeatable 16-bit noise, channels interleaved; each start value its own noise.
inline std::vector<i16> noise(u32 frames, u32 channels, u32 state = 1) {
  std::vector<i16> v(frames * channels);
  for (i16& s : v) {
    state = state * 1664525u + 1013904223u;
    s = i16(state >> 16);
  }
  return v;
}

// A 16-bit sample as the mixer reads it.
inline f32 value(i16 s) { return f32(s) * (1.f / 32768.f); }

}  // namespace tundra::test
