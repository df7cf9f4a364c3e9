#pragma once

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

}  // namespace tundra::test
