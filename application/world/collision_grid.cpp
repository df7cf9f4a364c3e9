/*
 * Builds a square field of ground heights from downward raycasts and answers height and normal
 * queries from it without touching the physics world again. init must run first, because it stores
 * the address through which sample and height_at reach the heights.
 */
#include "application/world/collision_grid.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "engine/physics/physics_queries.h"
#include "engine/physics/physics_world.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"

namespace tundra {

f32* CollisionGrid::heights() const {
  f32* h;
  memcpy(&h, heights_address, sizeof h);
  return h;
}

void CollisionGrid::init(CollisionGrid& grid, f32 cx, f32 cy, f32 size, u32 n) {
  grid.x0 = cx - size * 0.5f;
  grid.y0 = cy - size * 0.5f;
  grid.n = n;
  // n points leave n - 1 gaps: a size of 10 with n = 11 gives cells of 1. With n = 1 this would
  // divide by zero.
  grid.cell = size / f32(n - 1);
  f32* h = reinterpret_cast<f32*>(reinterpret_cast<u8*>(&grid) + sizeof(CollisionGrid));
  memcpy(grid.heights_address, &h, sizeof h);
  for (u64 i = 0; i < u64(n) * n; ++i)
    h[i] = -FLT_MAX;
}

void CollisionGrid::sample(CollisionGrid& grid, PhysicsWorld* world, f32 z) {
  ProfilerScope scope("CollisionGrid::sample");
  TempAllocator ta;
  RaycastQuery query(ta);
  Ray ray;
  ray.direction = {0.0f, 0.0f, -1.0f};
  ray.length = FLT_MAX;
  QueryFilter filter;
  filter.shape_types = QueryFilter::ALL;
  filter.is = 0;
  filter.collides_with = ~u64(0);
  const u32 n = grid.n;
  f32* h = grid.heights();
  for (u32 i = 0; i < n; ++i) {
    for (u32 j = 0; j < n; ++j) {
      ray.origin = {grid.x0 + f32(j) * grid.cell, grid.y0 + f32(i) * grid.cell, z};
      // One query serves all the rays, so an earlier hit must not carry over to a ray that misses.
      query.hit = false;
      world->raycast_closest(ray, filter, nullptr, query);
      h[i * n + j] = query.hit ? query.position.z : -FLT_MAX;
    }
  }
}

CollisionGrid::Height CollisionGrid::height_at(const CollisionGrid& grid, f32 x, f32 y) {
  const Height none = {-FLT_MAX, {0.0f, 0.0f, 1.0f}};
  const f32 c = grid.cell;
  const f32 u = (x - grid.x0) / c;
  const f32 v = (y - grid.y0) / c;
  // Truncated toward zero, as cells are counted: a NaN or infinite spot is outside too.
  const f32 last = f32(grid.n) - 1.0f;
  if (!(u > -1.0f && u < last && v > -1.0f && v < last))
    return none;
  // Here i counts columns and j rows, the other way round from sample.
  const u32 i = u32(i32(u));
  const u32 j = u32(i32(v));
  const u32 n = grid.n;
  const f32* h = grid.heights();
  // The bound below n - 1 keeps i + 1 and j + 1 on the grid: with n = 11, u = 9.9 reads columns 9
  // and 10.
  const f32 h00 = h[j * n + i], h10 = h[j * n + i + 1], h01 = h[(j + 1) * n + i], h11 = h[(j + 1) * n + i + 1];
  // A corner above no ground would blend -FLT_MAX into the height and the slopes, giving huge or
  // undefined values: such a cell has no ground.
  if (h00 == -FLT_MAX || h10 == -FLT_MAX || h01 == -FLT_MAX || h11 == -FLT_MAX)
    return none;
  const f32 fx = (x - grid.x0 - f32(i) * c) / c;
  const f32 fy = (y - grid.y0 - f32(j) * c) / c;
  Height r;
  // The four weights add up to 1: fx = 0.25 and fy = 0.5 give 0.375, 0.125, 0.375 and 0.125.
  r.height = (1 - fx) * (1 - fy) * h00 + fx * (1 - fy) * h10 + (1 - fx) * fy * h01 + fx * fy * h11;
  const f32 sx = ((h10 - h00) * (1 - fy) + (h11 - h01) * fy) / c;
  const f32 sy = ((h01 - h00) * (1 - fx) + (h11 - h10) * fx) / c;
  const f32 length = std::sqrt(sx * sx + sy * sy + 1.0f);
  // A surface with slopes sx and sy has the normal (-sx, -sy, 1) before scaling: sx = 1, sy = 0
  // gives about (-0.707, 0, 0.707).
  r.normal = {-sx / length, -sy / length, 1.0f / length};
  return r;
}

}  // namespace tundra
