#pragma once

#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"

namespace tundra {

// Two sphere indices: first comes before second along the sweep axis.
struct SpherePair {
  i32 first;
  i32 second;
};

// Among equal spheres of the given radius, appends to pairs every unordered pair whose centres
// differ by less than twice the radius on each of the three axes (their bounding cubes overlap),
// each once, by sorting the centres along the sweep axis (0 x, 1 y, 2 z) and sweeping. Pairs come
// in sorted order of their first member, then of their second; pairs is not cleared. Centres
// that are not finite are reported and left out; a radius that is negative or NaN gives no pairs.
// The calling thread must have its profiler.
void sphere_prune(const Vector<Vector3>& centres, f32 radius, i32 sweep_axis, Vector<SpherePair>& pairs);

}  // namespace tundra
