#include "engine/physics/physics_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/physics/physics_sdk.h"
#include "engine/renderer/line_object.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"
#include "platform/physics/scene.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

// An SDK and the line objects of one World; every world made here is destroyed before the SDK,
// whose destruction checks that Bullet gave back all its memory.
class PhysicsWorldTest : public TracedTest {
protected:
  PhysicsWorldTest() {
    if (!thread_allocator())
      create_thread_allocator();
    registry = allocator.make_new<ThreadRegistry>("main");
    profiler = allocator.make_new<Profiler>(allocator, registry);
    create_thread_profiler(allocator, *profiler);
  }
  void TearDown() override {
    delete _sdk;
    allocator.make_delete(&lines);
    destroy_thread_profiler(allocator);
    allocator.make_delete(profiler);
    allocator.make_delete(registry);
    TracedTest::TearDown();
  }

  // Updates time themselves into the calling thread's profiler.
  ThreadRegistry* registry;
  Profiler* profiler;

  PhysicsSDK* _sdk = new PhysicsSDK(nullptr, allocator);
  PhysicsSDK& sdk = *_sdk;
  LineObjectManager& lines = *allocator.make_new<LineObjectManager>(allocator);
};

TEST_F(PhysicsWorldTest, WorldsAreMadeAndDestroyedThroughTheSdk) {
  PhysicsWorld* a = sdk.create_world(lines);
  PhysicsWorld* b = sdk.create_world(lines);
  EXPECT_EQ(sdk._world_count, 2u);
  EXPECT_EQ(sdk.sdk().scene_count(), 2u);
  EXPECT_EQ(lines.size(), 4u);  // shape lines and ray lines of each
  const Vector3 g = a->scene()->gravity();
  EXPECT_EQ(g.x, 0.0f);
  EXPECT_EQ(g.y, 0.0f);
  EXPECT_EQ(g.z, -9.82f);
  EXPECT_EQ(a->static_changes(), 0u);
  EXPECT_TRUE(a->dynamic_actors().empty());
  EXPECT_TRUE(a->kinematic_actors().empty());

  sdk.destroy_world(a);
  EXPECT_EQ(sdk._world_count, 1u);
  EXPECT_EQ(sdk.sdk().scene_count(), 1u);
  EXPECT_EQ(lines.size(), 2u);
  b->update(1.0f / 60.0f);
  sdk.destroy_world(b);
  EXPECT_EQ(sdk._world_count, 0u);
  EXPECT_EQ(sdk.sdk().scene_count(), 0u);
  EXPECT_EQ(lines.size(), 0u);
  EXPECT_EQ(sdk.physics_allocator().trace().allocations(), 0u);
}

// Updates advance the scene in whole sub-steps of 1/240 s, at most four an update; the part of
// a sub-step left over waits for the next update, time beyond four sub-steps is dropped.
TEST_F(PhysicsWorldTest, UpdatesRunWholeSubStepsAndCarryTheRest) {
  const f64 h = physics::Scene::SUB_STEP;
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  const struct {
    std::vector<f32> steps;
    std::vector<u32> sub_steps;
  } cases[] = {
      {{f32(4 * h + h / 2)}, {4}},
      {{f32(h / 2), f32(h / 2 + h / 8)}, {0, 1}},
      {{f32(2.5 * h), f32(0.6 * h)}, {2, 1}},
      {{f32(24.25 * h), f32(h / 2)}, {4, 0}},  // the 20 sub-steps beyond the fourth are dropped
      {{0.0f, f32(h)}, {0, 1}},
      {{f32(h / 2), -1.0f, nan, std::numeric_limits<f32>::infinity(), f32(h / 2 + h / 8)}, {0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    PhysicsWorld* world = sdk.create_world(lines);
    physics::Scene* scene = world->scene();
    u64 total = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "case of " << c.steps.size() << " steps, step " << i);
      const u32 before = u32(scene->sub_steps());
      world->update(c.steps[i]);
      EXPECT_EQ(scene->sub_steps() - before, c.sub_steps[i]);
      total += c.sub_steps[i];
      EXPECT_GE(scene->carried(), 0.0);
      EXPECT_LT(scene->carried(), h);
    }
    EXPECT_EQ(scene->sub_steps(), total);
    sdk.destroy_world(world);
  }
}

TEST_F(PhysicsWorldTest, BadStepsAreReportedAndChangeNothing) {
  LogCapture log;
  PhysicsWorld* world = sdk.create_world(lines);
  world->update(f32(physics::Scene::SUB_STEP / 2));
  const f64 carried = world->scene()->carried();
  world->update(std::numeric_limits<f32>::quiet_NaN());
  world->update(-0.5f);
  EXPECT_EQ(world->scene()->carried(), carried);
  EXPECT_NE(log.text().find("Scene::simulate: a negative or non-finite step is not simulated"), std::string::npos);
  sdk.destroy_world(world);
}

// Shape lines are drawn afresh each update: what an earlier update drew never stays behind.
TEST_F(PhysicsWorldTest, ShapeLinesAreEmptiedEveryUpdate) {
  PhysicsWorld* world = sdk.create_world(lines);
  world->debug_lines().add_line(0xFFFFFFFF, Vector3{0, 0, 0}, Vector3{1, 0, 0});
  world->update(1.0f / 60.0f);
  EXPECT_TRUE(world->debug_lines().lines.empty());
  world->dispatch_line_objects();  // no drawer yet: nothing is sent, nothing breaks
  sdk.destroy_world(world);
}

}  // namespace
}  // namespace tundra::test
