#pragma once

#include "foundation/math/math_types.h"

namespace tundra {

class PhysicsWorld;

// A square height field that particles collide against: n x n sample points spaced `cell` apart
// from the corner (x0, y0), the heights stored right behind the record in rows of constant y
// (height of row i, column j at index i x n + j, for the point (x0 + j x cell, y0 + i x cell)).
// -FLT_MAX stands for a point above no ground.
//
// The record lies in place inside a particle simulator's state, which is only 4-byte aligned, so
// the address of the heights is kept as bytes.
struct CollisionGrid {
  f32 x0;
  f32 y0;
  f32 cell;
  u32 n;
  u8 heights_address[8];

  // The bytes a grid of n points per side takes with its heights.
  static constexpr u64 bytes(u32 n) { return 24 + 4 * u64(n) * n; }

  f32* heights() const;

  struct Height {
    f32 height;
    Vector3 normal;
  };

  // Centres the grid on (cx, cy) with `size` across and n >= 2 points per side (the outermost on
  // its edges), points its heights at the memory behind it and sets every height to -FLT_MAX.
  static void init(CollisionGrid& grid, f32 cx, f32 cy, f32 size, u32 n);
  // Casts a ray straight down from height z through every point, row by row, into the static and
  // dynamic shapes of the world: a point whose ray hits takes the z of its closest hit, one whose
  // ray hits nothing keeps -FLT_MAX.
  static void sample(CollisionGrid& grid, PhysicsWorld* world, f32 z);
  // The height under (x, y), bilinear within its cell, and the surface normal there. Outside the
  // grid, and in a cell with a corner above no ground, the height is -FLT_MAX (normal +z).
  static Height height_at(const CollisionGrid& grid, f32 x, f32 y);
};
static_assert(sizeof(CollisionGrid) == 24 && alignof(CollisionGrid) == 4);

}  // namespace tundra
