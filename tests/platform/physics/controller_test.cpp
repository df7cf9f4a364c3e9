#include "platform/physics/controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/physics/report.h"
#include "platform/physics/scene.h"
#include "tests/platform/physics/physics_test_sdk.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

// Keeps the controller hits; the scene's other reports are not looked at here.
class HitReport : public physics::Report {
public:
  void on_wake(physics::Actor* const*, u32) override {}
  void on_sleep(physics::Actor* const*, u32) override {}
  void on_lost(physics::Actor* const*, u32) override {}
  void on_contact(const physics::ContactPair&, u32) override {}
  void on_trigger(physics::Actor*, physics::Actor*, u32) override {}
  void on_controller_hit(const physics::ControllerHit& hit) override { hits.push_back(hit); }
  std::vector<physics::ControllerHit> hits;
};

// A scene of an Sdk, with its report; everything is released before the allocator's check.
class ControllerTest : public TracedTest {
protected:
  ControllerTest() {
    scene = sdk.create_scene();
    scene->set_report(&report);
    material = scene->create_material(physics::Material{0.5f, 0.5f, 0.0f});
  }
  void TearDown() override {
    sdk.release_scene(scene);
    TracedTest::TearDown();
  }

  // A box of half extents `half` at (x, y, z) of the actor flags, of type 1 colliding with 1.
  physics::Actor* box(Vector3 half, Vector3 at, u32 flags) { return make_box(*scene, material, half, at, flags); }

  // An upright capsule of radius 0.5 and height 1 whose foot is a skin above the ground at z = 0.
  physics::Controller* walker(f64 x, f64 y) {
    physics::ControllerDescriptor d;
    d.position[0] = x;
    d.position[1] = y;
    d.position[2] = 0.1 + 0.5 + 0.5;
    d.is = d.collides_with = 1;
    const char* error = nullptr;
    physics::Controller* c = scene->create_controller(d, &error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }

  TestPhysicsAllocator physics_allocator{allocator};
  TestPhysicsOutput output;
  physics::Sdk sdk{physics_allocator, output};
  physics::Scene* scene;
  HitReport report;
  u16 material;
};

// A controller reports every actor its move meets, once a move, whatever the actor is: the static
// ground it walks on and the static wall it walks into, a kinematic block, a moving box, and
// another controller; each with where it met it and the motion that did.
TEST_F(ControllerTest, MovesReportEveryActorTheyMeet) {
  physics::Actor* ground = box({50, 50, 1}, {0, 0, -1}, 0);
  const struct {
    const char* what;
    u32 flags;
  } cases[] = {
      {"static", 0},
      {"kinematic", physics::ACTOR_DYNAMIC | physics::ACTOR_KINEMATIC},
      {"moving", physics::ACTOR_DYNAMIC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A wall whose face is at x = 2, across the walk along x.
    physics::Actor* wall = box({1, 5, 1}, {3, 0, 1}, c.flags);
    physics::Controller* m = walker(0, 0);
    report.hits.clear();
    // Down onto the ground: the ground is met, nothing else.
    ASSERT_TRUE(m->move(Vector3{0, 0, -0.1f}, 0.001f));
    ASSERT_EQ(report.hits.size(), 1u);
    EXPECT_EQ(report.hits[0].actor, ground);
    EXPECT_EQ(report.hits[0].controller, m);
    EXPECT_NEAR(report.hits[0].normal.z, 1.0f, 0.01f);
    // Into the wall: stopped a skin short of its face, the wall met once, and the ground.
    report.hits.clear();
    ASSERT_TRUE(m->move(Vector3{3, 0, -0.1f}, 0.001f));
    f64 centre[3];
    m->position(centre);
    EXPECT_NEAR(centre[0], 2.0 - 0.5 - 0.1, 0.01);
    u32 walls = 0, grounds = 0;
    for (const physics::ControllerHit& h : report.hits) {
      EXPECT_EQ(h.other, nullptr);
      if (h.actor == wall) {
        ++walls;
        EXPECT_NEAR(h.normal.x, -1.0f, 0.01f);
        EXPECT_NEAR(h.position[0], 2.0, 0.01);
        EXPECT_NEAR(h.direction.x, 1.0f, 0.01f);
        EXPECT_NEAR(h.length, 3.0f, 0.01f);
      }
      grounds += h.actor == ground;
    }
    EXPECT_EQ(walls, 1u);
    EXPECT_EQ(grounds, 1u);
    EXPECT_EQ(report.hits.size(), 2u);
    scene->release_controller(m);
    scene->release_actor(wall);
  }
  // Another controller is reported as a controller, with no actor.
  physics::Controller* m = walker(0, 0);
  physics::Controller* other = walker(2, 0);
  report.hits.clear();
  ASSERT_TRUE(m->move(Vector3{1, 0, 0}, 0.001f));
  ASSERT_EQ(report.hits.size(), 1u);
  EXPECT_EQ(report.hits[0].other, other);
  EXPECT_EQ(report.hits[0].actor, nullptr);
}

}  // namespace
}  // namespace tundra::test
