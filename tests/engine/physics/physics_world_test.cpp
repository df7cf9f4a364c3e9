#include "engine/physics/physics_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/physics/actor_resource.h"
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

Matrix4x4 at(f32 x, f32 y, f32 z) { return Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}}; }

// A pose turned by `angle` about the x axis, at (x, y, z).
Matrix4x4 turned_x(f32 angle, f32 x, f32 y, f32 z) {
  const f32 c = std::cos(angle), s = std::sin(angle);
  return Matrix4x4{{1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, x, y, z, 1}};
}

// Every shape of these tests is of type 1 and collides with type 1.
ShapeProperties solid() {
  ShapeProperties s;
  s.is = 1;
  s.collides_with = 1;
  return s;
}

MaterialProperties material(f32 friction, f32 restitution, u32 combine = COMBINE_AVERAGE) {
  MaterialProperties m;
  m.dynamic_friction = m.static_friction = friction;
  m.restitution = restitution;
  m.friction_combine_mode = m.restitution_combine_mode = combine;
  return m;
}

// Actors on a world of the fixture; each test makes its own world.
class PhysicsActorTest : public PhysicsWorldTest {
protected:
  void TearDown() override {
    if (world)
      sdk.destroy_world(world);
    PhysicsWorldTest::TearDown();
  }

  // A moving actor of one shape, undamped unless asked.
  ActorDesc moving(f32 linear_damping = 0.0f) {
    ActorDesc d(allocator);
    d.actor.flags = ActorProperties::DYNAMIC;
    d.actor.linear_damping = linear_damping;
    d.actor.angular_damping = 0.0f;
    return d;
  }

  // A static ground box whose top is at z = 0, tilted by `angle` about x.
  Actor* ground(f32 angle = 0.0f, const MaterialProperties& m = material(0.5f, 0.0f)) {
    ActorDesc d(allocator);
    d.add_box(Vector3{50, 50, 1}, m, solid());
    const f32 c = std::cos(angle), s = std::sin(angle);
    // The box's centre one unit below the surface, along the tilted normal.
    return world->create_actor(d, turned_x(angle, 0, s * 1.0f, -c * 1.0f), nullptr);
  }

  void run(f32 seconds) {
    const u32 updates = u32(std::lround(seconds * 60.0f));
    for (u32 i = 0; i < updates; ++i)
      world->update(1.0f / 60.0f);
  }

  PhysicsWorld* world = sdk.create_world(lines);
};

// A root node at the origin.
void add_root(SceneGraph& graph) {
  graph.local.push_back(at(0, 0, 0));
  graph.world.push_back(at(0, 0, 0));
  graph.parents.push_back(SceneGraph::ROOT);
  graph.names.push_back(IdString32());
}

f32 z_of(const Actor* a) { return a->actor->global_pose().v[14]; }

// Boxes, a sphere and a capsule dropped on the ground rest at their half heights.
TEST_F(PhysicsActorTest, ShapesRestAtTheirHalfHeights) {
  ground();
  struct Case {
    u32 type;
    Vector3 size;
    f32 half_height;
  };
  const Case cases[] = {
      {SHAPE_BOX, {0.5f, 0.5f, 0.5f}, 0.5f},
      {SHAPE_BOX, {1.0f, 0.4f, 0.25f}, 0.25f},
      {SHAPE_SPHERE, {0.3f, 0, 0}, 0.3f},
      {SHAPE_CAPSULE, {0.2f, 1.0f, 0}, 0.2f},  // lying: its axis is y
  };
  std::vector<Actor*> actors;
  f32 x = -20.0f;
  for (const Case& c : cases) {
    ActorDesc d = moving(0.1f);
    ShapeDesc& s = d.shapes.push_back(ShapeDesc());
    s.type = c.type;
    s.geometry[0] = c.size.x;
    s.geometry[1] = c.size.y;
    s.geometry[2] = c.size.z;
    s.material = material(0.5f, 0.0f);
    s.shape = solid();
    actors.push_back(world->create_actor(d, at(x, 0, c.half_height + 0.5f), nullptr));
    x += 5.0f;
  }
  run(3.0f);
  for (size_t i = 0; i < actors.size(); ++i)
    EXPECT_NEAR(z_of(actors[i]), cases[i].half_height, 0.001f) << "case " << i;
}

// A ball without damping falls as the sum of its sub-steps: v += g h, then z += v h.
TEST_F(PhysicsActorTest, FreeFallFollowsTheSubSteps) {
  ActorDesc d = moving();
  d.add_sphere(0.1f, material(0.5f, 0.0f), solid());
  Actor* ball = world->create_actor(d, at(0, 0, 100), nullptr);
  run(1.0f);
  const f64 h = physics::Scene::SUB_STEP;
  f64 v = 0.0, z = 100.0;
  for (u64 i = 0; i < world->scene()->sub_steps(); ++i) {
    v += physics::Scene::GRAVITY_Z * h;
    z += v * h;
  }
  EXPECT_NEAR(z_of(ball), z, 1e-4 * 100);
  EXPECT_NEAR(ball->actor->linear_velocity().z, v, 1e-4);
}

// Damping is a rate per second: the speed falls as e^(-d t).
TEST_F(PhysicsActorTest, DampingIsARatePerSecond) {
  for (f32 damping : {0.5f, 2.0f}) {
    ActorDesc d = moving(damping);
    d.actor.flags |= ActorProperties::DISABLE_GRAVITY;
    d.add_sphere(0.1f, material(0.5f, 0.0f), solid());
    Actor* ball = world->create_actor(d, at(0, 0, 10), nullptr);
    ball->actor->set_linear_velocity(Vector3{10, 0, 0});
    const u64 before = world->scene()->sub_steps();
    run(1.0f);
    const f64 t = f64(world->scene()->sub_steps() - before) * physics::Scene::SUB_STEP;
    EXPECT_NEAR(ball->actor->linear_velocity().x, 10.0 * std::exp(-damping * t), 0.01 * 10.0 * std::exp(-damping * t));
    world->destroy_actor(ball);
  }
}

// A box on a 30 degree incline slides at g (sin - mu cos) or stays where friction holds it.
TEST_F(PhysicsActorTest, BoxesSlideDownInclinesByTheirFriction) {
  const f32 angle = f32(30.0 * 3.14159265358979 / 180.0);
  for (const f32 mu : {0.3f, 0.5f, 0.7f}) {
    if (world)
      sdk.destroy_world(world);
    world = sdk.create_world(lines);
    ground(angle, material(mu, 0.0f));
    ActorDesc d = moving();
    d.add_box(Vector3{0.5f, 0.5f, 0.5f}, material(mu, 0.0f), solid());
    const f32 c = std::cos(angle), s = std::sin(angle);
    Actor* box = world->create_actor(d, turned_x(angle, 0, -0.5f * s, 0.5f * c), nullptr);
    run(0.5f);
    const Vector3 v0 = box->actor->linear_velocity();
    const u64 before = world->scene()->sub_steps();
    run(1.0f);
    const f64 t = f64(world->scene()->sub_steps() - before) * physics::Scene::SUB_STEP;
    const Vector3 v1 = box->actor->linear_velocity();
    const f64 along = std::sqrt(f64(v1.y) * v1.y + f64(v1.z) * v1.z) - std::sqrt(f64(v0.y) * v0.y + f64(v0.z) * v0.z);
    const f64 expected = 9.82 * (std::sin(angle) - mu * std::cos(angle));
    if (expected > 0)
      EXPECT_NEAR(along / t, expected, 0.03 * expected) << "mu " << mu;
    else
      EXPECT_NEAR(std::sqrt(f64(v1.y) * v1.y + f64(v1.z) * v1.z), 0.0, 0.01) << "mu " << mu;
  }
}

// A ball dropped from h bounces to e^2 h.
TEST_F(PhysicsActorTest, BallsBounceToTheirRestitution) {
  for (const f32 e : {0.2f, 0.5f, 0.8f}) {
    if (world)
      sdk.destroy_world(world);
    world = sdk.create_world(lines);
    ground(0.0f, material(0.5f, e));
    ActorDesc d = moving();
    d.add_sphere(0.1f, material(0.5f, e), solid());
    const f32 h = 2.0f;
    Actor* ball = world->create_actor(d, at(0, 0, h + 0.1f), nullptr);
    f32 apex = 0.0f;
    bool bounced = false;
    for (u32 i = 0; i < 480; ++i) {
      world->update(1.0f / 240.0f);
      const f32 vz = ball->actor->linear_velocity().z;
      if (vz > 0.0f)
        bounced = true;
      if (bounced && vz <= 0.0f)
        break;
      if (bounced)
        apex = std::max(apex, z_of(ball) - 0.1f);
    }
    EXPECT_NEAR(apex, e * e * h, 0.05f * e * e * h) << "e " << e;
  }
}

TEST_F(PhysicsActorTest, KinematicActorsFollowTheirNodesAndCarryWhatRestsOnThem) {
  SceneGraph graph(allocator);
  add_root(graph);
  ActorDesc d = moving();
  d.actor.flags |= ActorProperties::KINEMATIC;
  d.add_box(Vector3{2, 2, 0.5f}, material(1.0f, 0.0f), solid());
  Actor* platform = world->create_actor(d, at(0, 0, 0), nullptr);
  platform->node = graph.node(0);
  ASSERT_EQ(world->kinematic_actors().size(), 1u);
  EXPECT_TRUE(world->dynamic_actors().empty());
  ActorDesc b = moving(0.1f);
  b.add_box(Vector3{0.25f, 0.25f, 0.25f}, material(1.0f, 0.0f), solid());
  Actor* box = world->create_actor(b, at(0, 0, 0.8f), nullptr);
  run(1.0f);
  // The platform moves 1 m along x over a second.
  for (u32 i = 1; i <= 60; ++i) {
    graph.world[0] = at(f32(i) / 60.0f, 0, 0);
    world->update(1.0f / 60.0f);
  }
  EXPECT_NEAR(platform->actor->global_pose().v[12], 1.0f, 1e-5f);
  EXPECT_NEAR(box->actor->global_pose().v[12], 1.0f, 0.1f);
  EXPECT_NEAR(z_of(box), 0.75f, 0.01f);

  world->clear_kinematic(platform);
  EXPECT_TRUE(world->kinematic_actors().empty());
  EXPECT_EQ(world->dynamic_actors().size(), 2u);
  world->set_kinematic(platform);
  EXPECT_EQ(world->kinematic_actors().size(), 1u);
  EXPECT_EQ(world->dynamic_actors().size(), 1u);
  EXPECT_EQ(world->dynamic_actors()[0], box);
  EXPECT_EQ(box->dynamic_index, 0);
}

TEST_F(PhysicsActorTest, MovingActorsAreMirroredToTheirNodes) {
  SceneGraph graph(allocator);
  add_root(graph);
  ActorDesc d = moving();
  d.add_sphere(0.5f, material(0.5f, 0.0f), solid());
  Actor* ball = world->create_actor(d, at(0, 0, 5), nullptr);
  Actor* unmirrored = world->create_actor(d, at(3, 0, 5), nullptr);
  ball->node = graph.node(0);
  world->update(1.0f / 60.0f);
  EXPECT_EQ(graph.local[0].v[14], z_of(ball));
  EXPECT_LT(z_of(unmirrored), 5.0f);
}

TEST_F(PhysicsActorTest, SameMaterialValuesShareOneMaterial) {
  const u16 a = world->material_index(material(0.5f, 0.1f));
  const u16 b = world->material_index(material(0.5f, 0.2f));
  MaterialProperties denser = material(0.5f, 0.1f);
  denser.density = 2.0f;
  const u16 c = world->material_index(denser);
  EXPECT_EQ(world->material_index(material(0.5f, 0.1f)), a);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(world->scene()->material_count(), 3u);
}

TEST_F(PhysicsActorTest, DestroyingAStaticActorCountsAsAStaticChange) {
  Actor* floor = ground();
  ActorDesc d = moving();
  d.add_sphere(0.5f, material(0.5f, 0.0f), solid());
  Actor* ball = world->create_actor(d, at(0, 0, 5), nullptr);
  world->destroy_actor(ball);
  EXPECT_EQ(world->static_changes(), 0u);
  world->destroy_actor(floor);
  EXPECT_EQ(world->static_changes(), 1u);
  EXPECT_EQ(world->scene()->actor_count(), 0u);
}

// Two shapes collide when the types one is meet the types the other collides with, either way.
TEST_F(PhysicsActorTest, MasksDecideWhatCollides) {
  const struct {
    u64 is_a, with_a, is_b, with_b;
    bool collide;
  } cases[] = {
      {1, 1, 1, 1, true},   {1, 2, 2, 4, true},  {1, 0, 0, 1, true}, {1, 2, 4, 8, false},
      {0, 0, 1, 1, false}, {1ull << 63, 0, 0, 1ull << 63, true},
  };
  for (const auto& c : cases) {
    if (world)
      sdk.destroy_world(world);
    world = sdk.create_world(lines);
    ShapeProperties a{0, c.is_a, c.with_a}, b{0, c.is_b, c.with_b};
    ActorDesc floor(allocator);
    floor.add_box(Vector3{5, 5, 0.5f}, material(0.5f, 0.0f), a);
    world->create_actor(floor, at(0, 0, -0.5f), nullptr);
    ActorDesc d = moving();
    d.add_sphere(0.5f, material(0.5f, 0.0f), b);
    Actor* ball = world->create_actor(d, at(0, 0, 1), nullptr);
    run(1.0f);
    EXPECT_EQ(z_of(ball) > 0.4f, c.collide) << c.is_a << " " << c.with_a << " " << c.is_b << " " << c.with_b;
  }
}

TEST_F(PhysicsActorTest, DisabledPairsPassThroughEachOther) {
  Actor* floor = ground();
  ActorDesc d = moving();
  d.add_sphere(0.5f, material(0.5f, 0.0f), solid());
  Actor* ball = world->create_actor(d, at(0, 0, 1), nullptr);
  world->disable_collision_pair(floor, ball);
  run(1.0f);
  EXPECT_LT(z_of(ball), -1.0f);
  // Destroying one of a pair leaves the other whole.
  world->destroy_actor(floor);
  run(0.1f);
}

TEST_F(PhysicsActorTest, InvalidDescriptionsAreFatalAndMakeNothing) {
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  struct Case {
    const char* message;
    void (*edit)(ActorDesc&, Matrix4x4&);
  };
  const Case cases[] = {
      {"Unknown shape", [](ActorDesc& d, Matrix4x4&) { d.shapes[0].type = 7; }},
      {"Assertion failed: shape->isValid()\n", [](ActorDesc& d, Matrix4x4&) { d.shapes[0].geometry[0] = -1.0f; }},
      {"Assertion failed: shape->isValid()\n",
       [](ActorDesc& d, Matrix4x4&) { d.shapes[0].geometry[0] = std::numeric_limits<f32>::quiet_NaN(); }},
      {"Assertion failed: shape->isValid()\n",
       [](ActorDesc& d, Matrix4x4&) { d.shapes[0].local_pose.v[12] = std::numeric_limits<f32>::infinity(); }},
      {"Assertion failed: body.isValid()\n", [](ActorDesc& d, Matrix4x4&) { d.actor.mass = -1.0f; }},
      {"Assertion failed: body.isValid()\n",
       [](ActorDesc& d, Matrix4x4&) { d.actor.linear_damping = std::numeric_limits<f32>::quiet_NaN(); }},
      {"Assertion failed: actor.isValid()\ninvalid NxActorDesc",
       [](ActorDesc&, Matrix4x4& p) { p.v[14] = std::numeric_limits<f32>::quiet_NaN(); }},
      {"Assertion failed: actor.isValid()\ninvalid NxActorDesc", [](ActorDesc& d, Matrix4x4&) { d.shapes.clear(); }},
  };
  (void)nan;
  for (const Case& c : cases) {
    ActorDesc d = moving();
    d.add_sphere(0.5f, material(0.5f, 0.0f), solid());
    Matrix4x4 pose = at(0, 0, 1);
    c.edit(d, pose);
    EXPECT_FATAL(world->create_actor(d, pose, nullptr), c.message);
    EXPECT_EQ(world->scene()->actor_count(), 0u);
    EXPECT_TRUE(world->dynamic_actors().empty());
  }
}

// The same actions give the same bits.
TEST_F(PhysicsActorTest, TwoWorldsFedTheSameActionsAgreeBitForBit) {
  PhysicsWorld* worlds[2] = {world, sdk.create_world(lines)};
  std::vector<Actor*> actors[2];
  for (u32 w = 0; w < 2; ++w) {
    world = worlds[w];
    ground();
    for (u32 i = 0; i < 20; ++i) {
      ActorDesc d = moving(0.1f);
      d.add_box(Vector3{0.3f, 0.3f, 0.3f}, material(0.5f, 0.3f), solid());
      actors[w].push_back(world->create_actor(d, at(f32(i % 3) * 0.2f, f32(i % 2) * 0.1f, 0.5f + f32(i) * 0.7f), nullptr));
    }
  }
  for (u32 u = 0; u < 1000; ++u) {
    worlds[0]->update(1.0f / 60.0f);
    worlds[1]->update(1.0f / 60.0f);
  }
  for (size_t i = 0; i < actors[0].size(); ++i) {
    const Matrix4x4 a = actors[0][i]->actor->global_pose(), b = actors[1][i]->actor->global_pose();
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << i;
  }
  sdk.destroy_world(worlds[1]);
  world = worlds[0];
}

}  // namespace
}  // namespace tundra::test
