#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The cubic Hermite segment from p1 (u = 0) to p2 (u = 1) with the tangents (p2 - p0) / 2 and
// (p3 - p1) / 2, on N components. Both the curve fitter and the key-stream evaluator use this one
// formula, so playback reproduces the fitted curve bit for bit.
template <int N>
inline void catmull_rom(const f32* p0, const f32* p1, const f32* p2, const f32* p3, f32 u, f32* out) {
  const f32 u2 = u * u;
  const f32 u3 = u2 * u;
  const f32 h00 = 2.0f * u3 - 3.0f * u2 + 1.0f;
  const f32 h10 = u3 - 2.0f * u2 + u;
  const f32 h01 = 3.0f * u2 - 2.0f * u3;
  const f32 h11 = u3 - u2;
  for (int i = 0; i < N; ++i)
    out[i] = p1[i] * h00 + (p2[i] - p0[i]) * 0.5f * h10 + (p3[i] - p1[i]) * 0.5f * h11 + p2[i] * h01;
}

}  // namespace tundra
