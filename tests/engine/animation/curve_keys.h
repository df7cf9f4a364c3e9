#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "engine/animation/animation_processing.h"

namespace tundra::test {

inline const Quaternion IDENTITY = {0, 0, 0, 1};

struct PKey {
  f32 t;
  Vector3 v;
};
struct RKey {
  f32 t;
  Quaternion q;
};

// Appends a track of these keys (in the given order, marked sorted) with an empty parameter
// channel.
inline void add_track(AnimationCurves& c, Allocator& a, const char* name, const std::vector<PKey>& p,
                      const std::vector<RKey>& r) {
  c._names.push_back(String(a, name));
  const u32 n = c._names.size();
  c._positions.resize(n);
  c._rotations.resize(n);
  c._parameters.resize(n);
  for (const PKey& k : p)
    c._positions.back().insert_at(c._positions.back().size(), k.t, k.v);
  for (const RKey& k : r)
    c._rotations.back().insert_at(c._rotations.back().size(), k.t, k.q);
  c._positions.back().mark_sorted();
  c._rotations.back().mark_sorted();
}

// Sampled curves of `tracks` tracks from smooth functions at 30 Hz over `seconds`, positions
// within the packable range [-10, 10], rotations of unit length; `rate` scales how fast they move.
inline void generated_curves(AnimationCurves& sampled, u32 tracks, f32 seconds, Allocator& a, f32 rate = 1.0f) {
  for (u32 i = 0; i < tracks; ++i) {
    sampled._names.push_back(String(a, ("bone" + std::to_string(i)).c_str()));
    sampled._positions.resize(i + 1);
    sampled._rotations.resize(i + 1);
    sampled._parameters.resize(i + 1);
    for (int k = 0; k <= int(seconds * 30); ++k) {
      const f32 t = f32(k) / 30.0f, f = (1.0f + f32(i % 5)) * rate;
      sampled._positions[i].insert_at(u32(k), t,
                                      Vector3{std::sin(f * t) * 3, std::cos(2 * t) * f, std::sin(0.5f * t + f) * 5});
      const f32 angle = f * t * 0.7f;
      Quaternion q = {std::sin(angle) * 0.6f, std::sin(angle) * 0.8f * std::cos(t), std::sin(angle) * 0.8f * std::sin(t),
                      std::cos(angle)};
      const f32 n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
      sampled._rotations[i].insert_at(u32(k), t, Quaternion{q.x / n, q.y / n, q.z / n, q.w / n});
    }
    sampled._positions[i].mark_sorted();
    sampled._rotations[i].mark_sorted();
  }
}

}  // namespace tundra::test
