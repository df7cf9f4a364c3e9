#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// 16 floats stored row by row: element (r, c) at index 4r + c. Row vectors, translation in
// elements 12 to 14.
struct Matrix4x4 {
  f32 v[16];
};

// A point or direction in three dimensions.
struct Vector3 {
  f32 x, y, z;
};

// A rotation, components in the order x, y, z, w.
struct Quaternion {
  f32 x, y, z, w;
};

}  // namespace tundra
