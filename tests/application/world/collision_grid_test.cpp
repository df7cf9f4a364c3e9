#include "application/world/collision_grid.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace tundra {
namespace {

TEST(CollisionGridTest, InitSpansTheSizeWithItsOutermostPointsOnTheEdges) {
  alignas(8) u8 block[CollisionGrid::bytes(11)];
  CollisionGrid& grid = *reinterpret_cast<CollisionGrid*>(block);
  CollisionGrid::init(grid, 0, 0, 10, 11);
  EXPECT_EQ(grid.x0, -5.0f);
  EXPECT_EQ(grid.y0, -5.0f);
  EXPECT_EQ(grid.cell, 1.0f);
  EXPECT_EQ(grid.n, 11u);
  EXPECT_EQ(grid.heights(), reinterpret_cast<f32*>(block + sizeof(CollisionGrid)));
  for (u32 i = 0; i < 11 * 11; ++i)
    EXPECT_EQ(grid.heights()[i], -FLT_MAX);
}

TEST(CollisionGridTest, HeightIsBilinearWithTheNormalOfItsSlope) {
  alignas(8) u8 block[CollisionGrid::bytes(3)];
  CollisionGrid& grid = *reinterpret_cast<CollisionGrid*>(block);
  CollisionGrid::init(grid, 1, 1, 2, 3);
  EXPECT_EQ(CollisionGrid::height_at(grid, 0.5f, 0.5f).height, -FLT_MAX);  // nothing sampled yet
  // Row i (y) and column j (x) at index i x n + j: a plane rising 0.5 along x and 2 along y.
  for (u32 row = 0; row < 3; ++row)
    for (u32 column = 0; column < 3; ++column)
      grid.heights()[row * 3 + column] = 0.5f * f32(column) + 2.0f * f32(row);
  const CollisionGrid::Height h = CollisionGrid::height_at(grid, 0.5f, 1.25f);
  EXPECT_FLOAT_EQ(h.height, 0.25f + 2.5f);
  const f32 length = std::sqrt(0.25f + 4.0f + 1.0f);
  EXPECT_FLOAT_EQ(h.normal.x, -0.5f / length);
  EXPECT_FLOAT_EQ(h.normal.y, -2.0f / length);
  EXPECT_FLOAT_EQ(h.normal.z, 1.0f / length);

  struct Outside {
    f32 x, y;
  } outside[] = {{2.0f, 1.0f}, {1.0f, 2.5f}, {-1.5f, 1.0f}, {1.0f, 1e30f}, {NAN, 1.0f}};
  for (const Outside& o : outside)
    EXPECT_EQ(CollisionGrid::height_at(grid, o.x, o.y).height, -FLT_MAX) << o.x << ", " << o.y;

  // A cell with a corner above no ground has none, even on its filled edge.
  grid.heights()[8] = -FLT_MAX;
  EXPECT_EQ(CollisionGrid::height_at(grid, 1.0f, 1.5f).height, -FLT_MAX);
  EXPECT_FLOAT_EQ(CollisionGrid::height_at(grid, 0.5f, 1.5f).height, 0.25f + 3.0f);
}

}  // namespace
}  // namespace tundra
