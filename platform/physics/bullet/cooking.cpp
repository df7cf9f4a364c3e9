/*
 * Turns a triangle soup into a flat block of bytes and reads such a block back without copying it.
 * A block is a header of four 32-bit words (magic, version, vertex count, triangle count), then 12
 * bytes of position per vertex, then three 32-bit indices per triangle, in the machine's own byte
 * order. Both cooking functions check their source first and append to the output only once
 * nothing more can fail. The convex one replaces the source's triangles with those of a computed
 * hull, and holds them to the same closedness and volume tests that reading applies later. Errors
 * are fixed strings, written only when a function returns false.
 */
#include "platform/physics/cooking.h"

#include <LinearMath/btConvexHullComputer.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tundra::physics {

namespace {

// Copies through memcpy because the bytes may sit at any alignment, where reading through a cast
// pointer would be undefined.
u32 read_u32(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

void position(const u8* positions, u32 stride, u32 i, f32 out[3]) { memcpy(out, positions + u64(i) * stride, 12); }

u32 source_index(const CookingSource& s, u32 i) {
  const u8* p = static_cast<const u8*>(s.indices) + u64(i) * s.index_size;
  if (s.index_size == 2) {
    u16 v;
    memcpy(&v, p, 2);
    return v;
  }
  return read_u32(p);
}

// What both kinds of cooking require of their source.
bool check_source(const CookingSource& s, const char** error) {
  if (s.index_size != 2 && s.index_size != 4) {
    *error = "indices are neither 16 nor 32 bits";
    return false;
  }
  if (s.index_count == 0) {
    *error = "no triangles";
    return false;
  }
  if (s.index_count % 3 != 0) {
    *error = "indices not in threes";
    return false;
  }
  // With no vertices at all, the first index already fails here, so a source that passes has at
  // least one vertex.
  for (u32 i = 0; i < s.index_count; ++i) {
    if (source_index(s, i) >= s.vertex_count) {
      *error = "index past the vertices";
      return false;
    }
  }
  const u8* positions = static_cast<const u8*>(s.positions);
  // Covers vertices that no triangle uses too: the hull is computed from all the positions, and a
  // mesh stores them all.
  for (u32 i = 0; i < s.vertex_count; ++i) {
    f32 p[3];
    position(positions, s.position_stride, i, p);
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
      *error = "position not finite";
      return false;
    }
  }
  return true;
}

void append(Vector<u8>& out, const void* bytes, u32 size) {
  const u32 at = out.size();
  out.resize(at + size);
  memcpy(out.data() + at, bytes, size);
}

void append_header(Vector<u8>& out, u32 magic, u32 vertex_count, u32 triangle_count) {
  const u32 header[4] = {magic, COOKED_VERSION, vertex_count, triangle_count};
  append(out, header, sizeof(header));
}

// Six times the signed volume that the triangles bound, and the largest extent of the positions
// (both in double). The sum runs about the first triangle's first corner, as the mass properties
// do: the volume of triangles that do not close depends on that point.
f64 signed_volume6(const u8* positions, u32 stride, u32 vertex_count, const u8* indices, u32 triangle_count,
                   f64& extent) {
  // Needs at least one triangle and indices already known to be in range, as both are read here
  // unchecked.
  f32 origin[3];
  position(positions, stride, read_u32(indices), origin);
  f64 lo[3] = {origin[0], origin[1], origin[2]}, hi[3] = {origin[0], origin[1], origin[2]};
  for (u32 i = 0; i < vertex_count; ++i) {
    f32 p[3];
    position(positions, stride, i, p);
    for (u32 k = 0; k < 3; ++k) {
      lo[k] = p[k] < lo[k] ? p[k] : lo[k];
      hi[k] = p[k] > hi[k] ? p[k] : hi[k];
    }
  }
  extent = 0.0;
  for (u32 k = 0; k < 3; ++k)
    extent = hi[k] - lo[k] > extent ? hi[k] - lo[k] : extent;
  f64 sum = 0.0;
  for (u32 t = 0; t < triangle_count; ++t) {
    f64 v[3][3];
    for (u32 c = 0; c < 3; ++c) {
      f32 p[3];
      position(positions, stride, read_u32(indices + 12u * t + 4u * c), p);
      for (u32 k = 0; k < 3; ++k)
        v[c][k] = f64(p[k]) - origin[k];
    }
    // The determinant of the three corners is six times the volume of the tetrahedron they form
    // with the origin. Corners at (1,0,0), (0,1,0) and (0,0,1) from it give 1, for a volume of
    // 1/6. Triangles wound counterclockwise seen from outside add up to a positive sum, and inward
    // ones to a negative.
    sum += v[0][0] * (v[1][1] * v[2][2] - v[1][2] * v[2][1]) - v[0][1] * (v[1][0] * v[2][2] - v[1][2] * v[2][0]) +
           v[0][2] * (v[1][0] * v[2][1] - v[1][1] * v[2][0]);
  }
  return sum;
}

// A hull thinner than this fraction of its size is flat.
constexpr f64 FLAT_FRACTION = 1e-6;

bool has_volume(f64 volume6, f64 extent) {
  // Scaling by the cube of the extent makes the test independent of units: at an extent of 10 the
  // volume must exceed 0.001. A negative volume fails as well, so the winding matters to callers.
  return volume6 > 0.0 && volume6 / 6.0 > FLAT_FRACTION * extent * extent * extent;
}

// Whether the triangles close up as a triangulated sphere does: 2V - 4 of them, no corner
// repeated in a triangle, and every edge met once in each direction.
bool is_closed(const u8* indices, u32 vertex_count, u32 triangle_count) {
  // Must come before the edges are filled in: it bounds the triangle count to what the fixed array
  // holds. A tetrahedron has 4 vertices, so 2 * 4 - 4 = 4 triangles and 12 directed edges.
  if (vertex_count < 4 || vertex_count > MAX_HULL_VERTICES || triangle_count != 2 * vertex_count - 4)
    return false;
  u64 edges[3 * (2 * MAX_HULL_VERTICES - 4)];
  const u32 count = 3 * triangle_count;
  for (u32 t = 0; t < triangle_count; ++t) {
    const u32 v[3] = {read_u32(indices + 12 * t), read_u32(indices + 12 * t + 4), read_u32(indices + 12 * t + 8)};
    if (v[0] == v[1] || v[1] == v[2] || v[2] == v[0])
      return false;
    // Each directed edge becomes one sortable key, its start in the high half and its end in the
    // low: 2 to 5 is 2 << 32 | 5.
    for (u32 k = 0; k < 3; ++k)
      edges[3 * t + k] = u64(v[k]) << 32 | v[(k + 1) % 3];
  }
  // Sorting puts equal edges side by side and lets the reverse of each be found by binary search.
  std::sort(edges, edges + count);
  for (u32 i = 0; i < count; ++i) {
    if (i > 0 && edges[i] == edges[i - 1])
      return false;
    // Swapping the halves turns the edge round, 2 to 5 into 5 to 2. If that key is absent, no
    // neighbour shares the edge and the surface has a hole there.
    const u64 reverse = edges[i] << 32 | edges[i] >> 32;
    if (!std::binary_search(edges, edges + count, reverse))
      return false;
  }
  return true;
}

}  // namespace

bool cook_triangle_mesh(const CookingSource& source, Vector<u8>& out, const char** error) {
  if (!check_source(source, error))
    return false;
  const u32 triangle_count = source.index_count / 3;
  out.set_capacity(out.size() + COOKED_HEADER_SIZE + 12u * source.vertex_count + 12u * triangle_count);
  append_header(out, COOKED_MESH_MAGIC, source.vertex_count, triangle_count);
  const u8* positions = static_cast<const u8*>(source.positions);
  // Tightly packed positions go in one copy; any other stride is taken vertex by vertex to drop
  // the bytes between.
  if (source.position_stride == 12) {
    append(out, positions, 12u * source.vertex_count);
  } else {
    for (u32 i = 0; i < source.vertex_count; ++i)
      append(out, positions + u64(i) * source.position_stride, 12);
  }
  // Cooked indices are 32-bit whatever the source had, so 16-bit ones are widened one at a time.
  if (source.index_size == 4) {
    append(out, source.indices, 4u * source.index_count);
  } else {
    const u32 at = out.size();
    out.resize(at + 4u * source.index_count);
    for (u32 i = 0; i < source.index_count; ++i) {
      const u32 index = source_index(source, i);
      memcpy(out.data() + at + 4u * i, &index, 4);
    }
  }
  return true;
}

bool cook_convex_mesh(const CookingSource& source, Vector<u8>& out, const char** error) {
  if (!check_source(source, error))
    return false;
  if (source.vertex_count < 4) {
    *error = "convex is flat";
    return false;
  }
  btConvexHullComputer hull;
  // The last two arguments are the shrink distance and its clamp: at zero the hull is not pulled
  // inward.
  hull.compute(static_cast<const f32*>(source.positions), i32(source.position_stride), i32(source.vertex_count),
               0.0f, 0.0f);
  if (hull.vertices.size() > i32(MAX_HULL_VERTICES)) {
    *error = "convex too complex";
    return false;
  }
  if (hull.vertices.size() < 4 || hull.faces.size() < 4) {
    *error = "convex is flat";
    return false;
  }
  // Faces as fans about their first vertex.
  Vector<u32> indices(out.allocator());
  for (i32 f = 0; f < hull.faces.size(); ++f) {
    // For a face 0, 1, 2, 3 the first edge is 0 to 1. The walk starts at 1 to 2 and emits (0, 1,
    // 2), then (0, 2, 3), and stops at the edge leading back to 0. A face of n corners gives n - 2
    // triangles, so a cube's six faces give 12, the 2 * 8 - 4 that is_closed expects.
    const btConvexHullComputer::Edge* first = &hull.edges[hull.faces[f]];
    const btConvexHullComputer::Edge* edge = first->getNextEdgeOfFace();
    const u32 a = u32(first->getSourceVertex());
    while (edge->getTargetVertex() != first->getSourceVertex()) {
      indices.push_back(a);
      indices.push_back(u32(edge->getSourceVertex()));
      indices.push_back(u32(edge->getTargetVertex()));
      edge = edge->getNextEdgeOfFace();
    }
  }
  const u32 vertex_count = u32(hull.vertices.size());
  const u32 triangle_count = indices.size() / 3;
  // The computer works on a grid of its own: its vertices are snapped to it. The source's own
  // positions keep the hull exact.
  Vector<f32> positions(out.allocator());
  // Filled in the order of the hull's vertices, which the indices refer to, not in that of the
  // source.
  positions.resize(3 * vertex_count);
  const u8* source_positions = static_cast<const u8*>(source.positions);
  for (u32 i = 0; i < vertex_count; ++i)
    position(source_positions, source.position_stride, u32(hull.original_vertex_index[i32(i)]), &positions[3 * i]);
  f64 extent = 0.0;
  const f64 volume6 = signed_volume6(reinterpret_cast<const u8*>(positions.data()), 12, vertex_count,
                                     reinterpret_cast<const u8*>(indices.data()), triangle_count, extent);
  if (volume6 < 0.0) {
    // Faces came wound inward: turn every triangle.
    for (u32 t = 0; t < triangle_count; ++t) {
      // Swapping two corners flips the triangle's winding and so its share of the volume. Without
      // this, read_cooked would refuse the hull for its negative volume.
      const u32 b = indices[3 * t + 1];
      indices[3 * t + 1] = indices[3 * t + 2];
      indices[3 * t + 2] = b;
    }
  }
  // volume6 still holds the value from before any turning, hence the change of sign here.
  if (!is_closed(reinterpret_cast<const u8*>(indices.data()), vertex_count, triangle_count) ||
      !has_volume(volume6 < 0.0 ? -volume6 : volume6, extent)) {
    *error = "convex is flat";
    return false;
  }
  append_header(out, COOKED_CONVEX_MAGIC, vertex_count, triangle_count);
  append(out, positions.data(), 12u * vertex_count);
  append(out, indices.data(), 12u * triangle_count);
  return true;
}

// On success the result points into the caller's bytes, which must outlive it. On failure it is
// left untouched.
bool read_cooked(const void* data, u64 size, u32 magic, CookedMesh& out, const char** error) {
  const u8* bytes = static_cast<const u8*>(data);
  if (!bytes || size < COOKED_HEADER_SIZE) {
    *error = "shorter than its header";
    return false;
  }
  // The message names the kind that was asked for, not the one found.
  if (read_u32(bytes) != magic) {
    *error = magic == COOKED_MESH_MAGIC ? "not a cooked triangle mesh" : "not a cooked convex mesh";
    return false;
  }
  if (read_u32(bytes + 4) != COOKED_VERSION) {
    *error = "unknown cooked version";
    return false;
  }
  const u32 vertex_count = read_u32(bytes + 8);
  const u32 triangle_count = read_u32(bytes + 12);
  // Summed in 64 bits, since 536870912 vertices alone take 6442450944 bytes, which would wrap in
  // 32. An exact match here is what keeps every later read inside the data.
  if (u64(COOKED_HEADER_SIZE) + 12ull * vertex_count + 12ull * triangle_count != size) {
    *error = "size does not match its counts";
    return false;
  }
  const bool convex = magic == COOKED_CONVEX_MAGIC;
  if (vertex_count < (convex ? 4u : 3u) || triangle_count < 1) {
    *error = "too few vertices or triangles";
    return false;
  }
  const u8* positions = bytes + COOKED_HEADER_SIZE;
  const u8* indices = positions + 12ull * vertex_count;
  for (u64 i = 0; i < 3ull * vertex_count; ++i) {
    f32 v;
    memcpy(&v, positions + 4 * i, 4);
    if (!std::isfinite(v)) {
      *error = "position not finite";
      return false;
    }
  }
  // Must precede the convex tests, which look positions up by these indices without checking them.
  for (u64 i = 0; i < 3ull * triangle_count; ++i) {
    if (read_u32(indices + 4 * i) >= vertex_count) {
      *error = "index past the vertices";
      return false;
    }
  }
  if (convex) {
    // A hull is a closed surface: its volume and inertia are those of the solid it bounds.
    if (vertex_count > MAX_HULL_VERTICES) {
      *error = "convex too complex";
      return false;
    }
    if (!is_closed(indices, vertex_count, triangle_count)) {
      *error = "convex not closed";
      return false;
    }
    f64 extent = 0.0;
    // The sign counts here: a closed hull wound inward has a negative volume and is refused too.
    if (!has_volume(signed_volume6(positions, 12, vertex_count, indices, triangle_count, extent), extent)) {
      *error = "convex without volume";
      return false;
    }
  }
  out.vertex_count = vertex_count;
  out.triangle_count = triangle_count;
  out.positions = positions;
  out.indices = indices;
  return true;
}

}  // namespace tundra::physics
