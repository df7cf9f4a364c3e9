#include "application/world/collision_grid.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_sdk.h"
#include "engine/physics/physics_world.h"
#include "engine/renderer/line_object.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"
#include "tests/support/traced_test.h"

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

// A physics world to cast into, on the test's allocator, with the profiler sampling times in.
class CollisionGridSampleTest : public test::TracedTest {
protected:
  CollisionGridSampleTest() {
    if (!thread_allocator())
      create_thread_allocator();
    registry = allocator.make_new<ThreadRegistry>("main");
    profiler = allocator.make_new<Profiler>(allocator, registry);
    create_thread_profiler(allocator, *profiler);
    sdk = new PhysicsSDK(nullptr, allocator);
    lines = allocator.make_new<LineObjectManager>(allocator);
    world = sdk->create_world(*lines);
  }
  void TearDown() override {
    sdk->destroy_world(world);
    delete sdk;
    allocator.make_delete(lines);
    destroy_thread_profiler(allocator);
    allocator.make_delete(profiler);
    allocator.make_delete(registry);
    TracedTest::TearDown();
  }

  // A box of those half extents centred at (x, y, z), static or moving.
  void box(f32 x, f32 y, f32 z, Vector3 half, bool dynamic = false) {
    ActorDesc d(allocator);
    if (dynamic)
      d.actor.flags = ActorProperties::DYNAMIC;
    ShapeProperties shape;
    shape.is = 1;
    shape.collides_with = 1;
    d.add_box(half, MaterialProperties(), shape);
    world->create_actor(d, Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}}, nullptr);
  }

  ThreadRegistry* registry;
  Profiler* profiler;
  PhysicsSDK* sdk;
  LineObjectManager* lines;
  PhysicsWorld* world;
};

TEST_F(CollisionGridSampleTest, EachPointTakesTheClosestHitBelowItsStart) {
  // x below 0: a slab with its top at z 2; x above 0 and y below 0: one with its top at z 1 (so
  // rows and columns cannot be swapped unnoticed); a moving box under (3, 3) with its top at
  // 3.9; above the rays' start at 10, a slab they never reach. The sample points are whole
  // numbers from -5 to 5, and no edge lies on one.
  box(-3.0f, 0.0f, 1.5f, {2.5f, 6.0f, 0.5f});
  box(3.0f, -3.0f, 0.5f, {2.5f, 2.5f, 0.5f});
  box(3.0f, 3.0f, 3.5f, {0.4f, 0.4f, 0.4f}, true);
  box(0.0f, 0.0f, 20.0f, {10.0f, 10.0f, 1.0f});
  alignas(8) u8 block[CollisionGrid::bytes(11)];
  CollisionGrid& grid = *reinterpret_cast<CollisionGrid*>(block);
  CollisionGrid::init(grid, 0, 0, 10, 11);
  CollisionGrid::sample(grid, world, 10.0f);
  for (u32 i = 0; i < 11; ++i) {
    for (u32 j = 0; j < 11; ++j) {
      const f32 x = -5.0f + f32(j), y = -5.0f + f32(i);
      f32 want = -FLT_MAX;
      if (x < 0)
        want = 2.0f;
      else if (x > 0 && y < 0)
        want = 1.0f;
      else if (x == 3 && y == 3)
        want = 3.9f;
      const f32 got = grid.heights()[i * 11 + j];
      if (want == -FLT_MAX)
        EXPECT_EQ(got, -FLT_MAX) << "row " << i << " column " << j;
      else
        EXPECT_NEAR(got, want, 1e-4f) << "row " << i << " column " << j;
    }
  }
}

TEST_F(CollisionGridSampleTest, EmptySpaceKeepsEveryPointAboveNoGround) {
  alignas(8) u8 block[CollisionGrid::bytes(4)];
  CollisionGrid& grid = *reinterpret_cast<CollisionGrid*>(block);
  CollisionGrid::init(grid, 100, -50, 3, 4);
  CollisionGrid::sample(grid, world, 0.0f);
  for (u32 i = 0; i < 16; ++i)
    EXPECT_EQ(grid.heights()[i], -FLT_MAX) << i;
}

}  // namespace
}  // namespace tundra
