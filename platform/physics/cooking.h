#pragma once

#include "foundation/collection/vector.h"

namespace tundra::physics {

// The cooked form of meshes and convex hulls (little-endian):
//   u32 magic, u32 version, u32 vertex count V, u32 triangle count T,
//   V x 3 f32 positions, T x 3 u32 indices.
// A convex hull's triangles are its faces, wound outward.
constexpr u32 COOKED_MESH_MAGIC = 0x4D485054;
constexpr u32 COOKED_CONVEX_MAGIC = 0x43485054;
constexpr u32 COOKED_VERSION = 1;
constexpr u32 COOKED_HEADER_SIZE = 16;
// A hull with more vertices is refused.
constexpr u32 MAX_HULL_VERTICES = 256;

// Geometry to cook: positions as 3 f32 at a stride, indices of 2 or 4 bytes, three a triangle.
struct CookingSource {
  const void* positions = nullptr;
  u32 position_stride = 12;  // bytes
  u32 vertex_count = 0;
  const void* indices = nullptr;
  u32 index_size = 4;  // bytes
  u32 index_count = 0;
};

// Append the cooked triangle mesh, or the cooked hull of the positions, to out. False, with what
// is wrong in *error and out unchanged, for geometry that cannot be cooked: no triangles, indices
// not in threes or past the vertices, positions that are not finite; for a hull also one that
// is flat or has more than MAX_HULL_VERTICES vertices.
bool cook_triangle_mesh(const CookingSource& source, Vector<u8>& out, const char** error);
bool cook_convex_mesh(const CookingSource& source, Vector<u8>& out, const char** error);

// Cooked bytes, checked. Positions and indices point into the bytes (read them unaligned).
struct CookedMesh {
  u32 vertex_count = 0;
  u32 triangle_count = 0;
  const u8* positions = nullptr;
  const u8* indices = nullptr;
};

// Checks cooked bytes of the kind magic names whole: the header, the size the counts give (no
// more, no less), at least 3 vertices (4 for a hull) and one triangle, indices below the vertex
// count, finite positions, and for a hull a positive volume. False with *error otherwise.
bool read_cooked(const void* bytes, u64 size, u32 magic, CookedMesh& out, const char** error);

}  // namespace tundra::physics
