#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/physics/bullet/scene_internal.h"
#include "platform/physics/scene.h"
#include "tests/platform/physics/physics_test_sdk.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

// Keeps the warnings; anything else is fatal, as for the other tests.
class WarningOutput : public TestPhysicsOutput {
public:
  void report_error(i32 code, const char* message, const char* file, i32 line) override {
    if (code == physics::DEBUG_WARNING)
      warnings.push_back(message);
    TestPhysicsOutput::report_error(code, message, file, line);
  }
  std::vector<std::string> warnings;
};

// A scene whose pair bound is small enough for a pile of a few dozen boxes to pass it.
class PairBoundTest : public TracedTest {
protected:
  PairBoundTest() {
    scene = sdk.create_scene();
    material = scene->create_material(physics::Material{0.5f, 0.5f, 0.0f});
    internal().filter.bound = BOUND;
  }
  void TearDown() override {
    sdk.release_scene(scene);
    TracedTest::TearDown();
  }
  physics::BulletScene& internal() { return *static_cast<physics::BulletScene*>(scene); }
  i32 pairs() { return internal().broadphase->getOverlappingPairCache()->getNumOverlappingPairs(); }

  physics::Actor* box(Vector3 half, Vector3 at, u32 flags) { return make_box(*scene, material, half, at, flags); }
  f32 height(const physics::Actor* a) { return a->global_pose().v[14]; }
  void run(f32 seconds) {
    for (f32 t = 0.0f; t < seconds; t += 1.0f / 60.0f)
      scene->simulate(1.0f / 60.0f);
  }

  static constexpr i32 BOUND = 64;
  TestPhysicsAllocator physics_allocator{allocator};
  WarningOutput output;
  physics::Sdk sdk{physics_allocator, output};
  physics::Scene* scene;
  u16 material;
};

// Forty boxes at one point would make 780 pairs: the scene holds its bound, warns once naming it,
// keeps the pairs it made (a box resting on the ground before the pile stays on it), and pairs
// again once the pile is gone (a box dropped then lands on the ground).
TEST_F(PairBoundTest, APileAtOnePointStopsAtTheBoundAndPairingComesBackWhenItGoes) {
  box(Vector3{500, 500, 1}, Vector3{0, 0, -1}, 0);
  physics::Actor* resting = box(Vector3{0.5f, 0.5f, 0.5f}, Vector3{100, 0, 0.5f}, physics::ACTOR_DYNAMIC);
  run(0.5f);
  const f32 rest = height(resting);
  EXPECT_NEAR(rest, 0.5f, 0.01f);

  std::vector<physics::Actor*> pile;
  for (i32 i = 0; i < 40; ++i)
    pile.push_back(box(Vector3{0.5f, 0.5f, 0.5f}, Vector3{0, 0, 5}, physics::ACTOR_DYNAMIC));
  run(2.0f);
  EXPECT_LE(pairs(), BOUND);
  EXPECT_GT(internal().filter.refused, 0u);
  ASSERT_EQ(output.warnings.size(), 1u);
  EXPECT_NE(output.warnings[0].find("64 pairs"), std::string::npos) << output.warnings[0];
  EXPECT_NEAR(height(resting), rest, 0.01f);

  for (physics::Actor* a : pile)
    scene->release_actor(a);
  physics::Actor* dropped = box(Vector3{0.5f, 0.5f, 0.5f}, Vector3{-100, 0, 2}, physics::ACTOR_DYNAMIC);
  run(2.0f);
  EXPECT_NEAR(height(dropped), 0.5f, 0.01f);
  EXPECT_EQ(output.warnings.size(), 1u);
}

// Bullet uses its blocks without looking: one the allocator cannot give ends with a report naming
// the size, not a null handed back.
TEST(PhysicsAllocatorFailure, ABlockNotGivenIsAFatalReportNamingItsSize) {
  class Refusing : public physics::UserAllocator {
  public:
    void* malloc(size_t) override { return nullptr; }
    void* realloc(void*, size_t) override { return nullptr; }
    void free(void*) override {}
  } refusing;
  TestPhysicsOutput output;
  physics::Sdk sdk{refusing, output};
  const std::string message = fatal_message([] { btAlignedAlloc(5000, 16); });
  EXPECT_NE(message.find("the physics allocator gave no block of 5000 bytes"), std::string::npos) << message;
}

}  // namespace
}  // namespace tundra::test
