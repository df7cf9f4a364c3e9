#include "engine/physics/physics_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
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

Vector3 position(const Actor* a) {
  const Matrix4x4 m = a->actor->global_pose();
  return Vector3{m.v[12], m.v[13], m.v[14]};
}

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
  // The incline's and the box's friction and combine modes; the larger mode combines them.
  const struct {
    f32 ground;
    u32 ground_mode;
    f32 box;
    u32 box_mode;
    f32 mu;
  } cases[] = {
      {0.3f, COMBINE_AVERAGE, 0.3f, COMBINE_AVERAGE, 0.3f},
      {0.5f, COMBINE_AVERAGE, 0.5f, COMBINE_AVERAGE, 0.5f},
      {0.7f, COMBINE_AVERAGE, 0.7f, COMBINE_AVERAGE, 0.7f},
      {0.1f, COMBINE_AVERAGE, 0.5f, COMBINE_AVERAGE, 0.3f},
      {0.3f, COMBINE_MIN, 0.9f, COMBINE_AVERAGE, 0.3f},
      {0.5f, COMBINE_MULTIPLY, 0.6f, COMBINE_MIN, 0.3f},
      {0.3f, COMBINE_MAX, 0.7f, COMBINE_MULTIPLY, 0.7f},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "mu " << k.ground << " and " << k.box << ", modes " << k.ground_mode << " and "
                                    << k.box_mode);
    if (world)
      sdk.destroy_world(world);
    world = sdk.create_world(lines);
    ground(angle, material(k.ground, 0.0f, k.ground_mode));
    ActorDesc d = moving();
    d.add_box(Vector3{0.5f, 0.5f, 0.5f}, material(k.box, 0.0f, k.box_mode), solid());
    const f32 c = std::cos(angle), s = std::sin(angle);
    Actor* box = world->create_actor(d, turned_x(angle, 0, -0.5f * s, 0.5f * c), nullptr);
    run(0.5f);
    const Vector3 v0 = box->actor->linear_velocity();
    const u64 before = world->scene()->sub_steps();
    run(1.0f);
    const f64 t = f64(world->scene()->sub_steps() - before) * physics::Scene::SUB_STEP;
    const Vector3 v1 = box->actor->linear_velocity();
    const f64 along = std::sqrt(f64(v1.y) * v1.y + f64(v1.z) * v1.z) - std::sqrt(f64(v0.y) * v0.y + f64(v0.z) * v0.z);
    const f64 expected = 9.82 * (std::sin(angle) - k.mu * std::cos(angle));
    if (expected > 0)
      EXPECT_NEAR(along / t, expected, 0.03 * expected);
    else
      EXPECT_NEAR(std::sqrt(f64(v1.y) * v1.y + f64(v1.z) * v1.z), 0.0, 0.01);
  }
}

// A ball falls 10 m in sqrt(2 h / g), to within a sub-step.
TEST_F(PhysicsActorTest, BallsFallTenMetresInTheirTime) {
  ActorDesc d = moving();
  d.add_sphere(0.1f, material(0.5f, 0.0f), solid());
  Actor* ball = world->create_actor(d, at(0, 0, 100), nullptr);
  const f64 h = physics::Scene::SUB_STEP;
  u32 steps = 0;
  while (z_of(ball) > 90.0f && steps < 1000) {
    world->update(f32(h));
    ++steps;
  }
  EXPECT_NEAR(f64(steps) * h, std::sqrt(2.0 * 10.0 / 9.82), h);
}

// A sweeping 0.1 m ball at 500 m/s stops at a 5 cm wall; without sweeping it passes through.
TEST_F(PhysicsActorTest, SweepingBallsStopAtThinWalls) {
  for (const bool sweep : {true, false}) {
    if (world)
      sdk.destroy_world(world);
    world = sdk.create_world(lines);
    ActorDesc wall(allocator);
    wall.add_box(Vector3{0.025f, 5, 5}, material(0.5f, 0.0f), solid());
    world->create_actor(wall, at(10.0f, 0, 0), nullptr);
    ActorDesc d = moving();
    d.actor.flags |= ActorProperties::DISABLE_GRAVITY;
    ShapeProperties shape = solid();
    shape.flags = sweep ? u32(ShapeProperties::SWEEP) : 0u;
    d.add_sphere(0.05f, material(0.5f, 0.0f), shape);
    Actor* ball = world->create_actor(d, at(0, 0, 0), nullptr);
    ball->actor->set_linear_velocity(Vector3{500, 0, 0});
    f32 furthest = 0.0f;
    for (u32 i = 0; i < 30; ++i) {
      world->update(1.0f / 60.0f);
      furthest = std::max(furthest, position(ball).x);
    }
    if (sweep)
      EXPECT_LT(furthest, 10.0f - 0.025f);
    else
      EXPECT_GT(furthest, 10.0f + 0.025f);
  }
}

// A box dropped on the ground comes to rest and sleeps within 2 s; it is no longer copied to its
// node then.
TEST_F(PhysicsActorTest, RestingBodiesSleepWithinTwoSeconds) {
  ground();
  SceneGraph graph(allocator);
  add_root(graph);
  ActorDesc d = moving();
  d.add_box(Vector3{0.5f, 0.5f, 0.5f}, material(0.5f, 0.0f), solid());
  Actor* box = world->create_actor(d, at(0, 0, 1.0f), nullptr);
  box->node = graph.node(0);
  run(2.0f);
  EXPECT_TRUE(box->actor->is_sleeping());
  graph.world[0] = at(7, 7, 7);
  world->update(1.0f / 60.0f);
  EXPECT_EQ(graph.world[0].v[12], 7.0f);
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
  // Kinematic again, it carries the box back (the box slips a little on the way).
  for (u32 i = 1; i <= 60; ++i) {
    graph.world[0] = at(1.0f - f32(i) / 60.0f, 0, 0);
    world->update(1.0f / 60.0f);
  }
  EXPECT_NEAR(platform->actor->global_pose().v[12], 0.0f, 1e-5f);
  EXPECT_NEAR(box->actor->global_pose().v[12], 0.0f, 0.2f);
  EXPECT_NEAR(z_of(box), 0.75f, 0.01f);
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
  EXPECT_EQ(graph.world[0].v[14], z_of(ball));
  EXPECT_LT(z_of(unmirrored), 5.0f);
}

// A moving actor's node under a parent ends where the actor is in the world, also when the
// parent moved in the same update.
TEST_F(PhysicsActorTest, MovingActorsPutNodesUnderParentsWhereTheyAre) {
  SceneGraph graph(allocator);
  add_root(graph);
  graph.local.push_back(at(0, 0, 0));
  graph.world.push_back(at(0, 0, 0));
  graph.parents.push_back(0);
  graph.names.push_back(IdString32());
  graph.node(0).set_local_pose(turned_x(0.3f, 2, 0, 1));
  graph.update_world(nullptr);
  ActorDesc d = moving();
  d.add_sphere(0.5f, material(0.5f, 0.0f), solid());
  Actor* ball = world->create_actor(d, at(0, 0, 5), nullptr);
  ball->node = graph.node(1);
  for (u32 i = 0; i < 10; ++i) {
    graph.node(0).set_local_pose(turned_x(0.3f + 0.1f * f32(i), 2, f32(i), 1));
    world->update(1.0f / 60.0f);
    graph.update_world(nullptr);
    const Matrix4x4 pose = ball->actor->global_pose();
    for (u32 k = 0; k < 16; ++k)
      EXPECT_NEAR(graph.world[1].v[k], pose.v[k], 1e-4f) << i << " " << k;
  }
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
      {"Assertion failed: valid_shape(s)\n", [](ActorDesc& d, Matrix4x4&) { d.shapes[0].geometry[0] = -1.0f; }},
      {"Assertion failed: valid_shape(s)\n",
       [](ActorDesc& d, Matrix4x4&) { d.shapes[0].geometry[0] = std::numeric_limits<f32>::quiet_NaN(); }},
      {"Assertion failed: valid_shape(s)\n",
       [](ActorDesc& d, Matrix4x4&) { d.shapes[0].local_pose.v[12] = std::numeric_limits<f32>::infinity(); }},
      {"Assertion failed: !physics_rules::actor_template(props)\n", [](ActorDesc& d, Matrix4x4&) { d.actor.mass = -1.0f; }},
      {"Assertion failed: !physics_rules::actor_template(props)\n",
       [](ActorDesc& d, Matrix4x4&) { d.actor.linear_damping = std::numeric_limits<f32>::quiet_NaN(); }},
      {"Assertion failed: !desc.shapes.empty() && finite_pose(pose)\ninvalid NxActorDesc",
       [](ActorDesc&, Matrix4x4& p) { p.v[14] = std::numeric_limits<f32>::quiet_NaN(); }},
      {"Assertion failed: !desc.shapes.empty() && finite_pose(pose)\ninvalid NxActorDesc", [](ActorDesc& d, Matrix4x4&) { d.shapes.clear(); }},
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

// Per-shape flags: triggers and shapes without collision neither collide nor weigh; shapes
// without response do not collide but weigh; the others are solid. Each ball is a solid sphere
// of radius 0.3 at the actor's origin and a sphere of radius 0.4 0.5 below it with the flag.
TEST_F(PhysicsActorTest, ShapeFlagsDecideWhatCollidesAndWeighs) {
  const f32 pi = 3.14159265f;
  const f32 solid_mass = 4.0f / 3.0f * pi * 0.027f, flagged_mass = 4.0f / 3.0f * pi * 0.064f;
  const struct {
    u32 flags;
    bool collides, weighs;
  } cases[] = {
      {0, true, true},
      {ShapeProperties::SWEEP | ShapeProperties::DISABLE_RAYCASTING | ShapeProperties::DISABLE_SCENE_QUERIES |
           ShapeProperties::SMOOTH_MESH_COLLISION, true, true},
      {ShapeProperties::TRIGGER, false, false},
      {ShapeProperties::DISABLE_COLLISION, false, false},
      {ShapeProperties::DISABLE_RESPONSE, false, true},
  };
  ground();
  std::vector<Actor*> balls;
  f32 x = -10.0f;
  for (const auto& c : cases) {
    ActorDesc d = moving();
    ShapeProperties flagged = solid();
    flagged.flags = c.flags;
    d.add_sphere(0.4f, material(0.5f, 0.0f), flagged);
    d.shapes[0].local_pose = at(0, 0, -0.5f);
    d.add_sphere(0.3f, material(0.5f, 0.0f), ShapeProperties{});  // collides with nothing
    balls.push_back(world->create_actor(d, at(x, 0, 1.0f), nullptr));
    x += 3.0f;
  }
  run(1.0f);
  for (size_t i = 0; i < balls.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "flags " << cases[i].flags);
    EXPECT_NEAR(balls[i]->actor->mass(), solid_mass + (cases[i].weighs ? flagged_mass : 0.0f), 1e-4f);
    if (cases[i].collides)
      EXPECT_NEAR(z_of(balls[i]), 0.9f, 0.01f);  // resting on the flagged sphere
    else
      EXPECT_LT(z_of(balls[i]), -1.0f);
    // Every shape is drawn where it is, the flagged one too.
    const physics::ShapeView v = balls[i]->actor->shape(cases[i].collides ? 0 : 1);
    EXPECT_EQ(v.geometry[0], 0.4f);
    EXPECT_NEAR(v.pose.v[14], z_of(balls[i]) - 0.5f, 1e-4f);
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

// No step leaves a moving actor beyond the range the simulation holds (1e6 m along each axis) or
// where it is no number: a sphere resting against another and set off at 1e30 m/s, and ones flying
// at 1e7 m/s along each axis, are dropped where the sub-step found them, each handed over once,
// and every actor stays finite and within the range.
TEST_F(PhysicsActorTest, NoStepLeavesAnActorBeyondTheRange) {
  auto ball = [&](const Matrix4x4& pose) {
    ActorDesc d = moving();
    d.actor.flags |= ActorProperties::DISABLE_GRAVITY;
    d.add_sphere(0.5f, material(0.5f, 0.0f), solid());
    return world->create_actor(d, pose, nullptr);
  };
  Actor* hit = ball(at(0, 0, 10));
  Actor* neighbour = ball(at(1, 0, 10));
  Actor* flying = ball(at(0, 50, 10));
  Actor* flying_y = ball(at(0, -50, 10));
  Actor* flying_z = ball(at(50, 50, 10));
  run(0.5f);
  hit->actor->set_linear_velocity(Vector3{1e30f, 0, 0});
  flying->actor->set_linear_velocity(Vector3{1e7f, 0, 0});
  flying_y->actor->set_linear_velocity(Vector3{0, -1e7f, 0});
  flying_z->actor->set_linear_velocity(Vector3{0, 0, 1e7f});
  Vector<Actor*> lost(allocator);
  for (u32 i = 0; i < 12; ++i) {
    world->update(1.0f / 60.0f);
    world->take_lost_actors(lost);
    for (const Actor* a : {hit, neighbour, flying, flying_y, flying_z}) {
      const Matrix4x4 m = a->actor->global_pose();
      for (u32 k = 12; k < 15; ++k)
        ASSERT_TRUE(std::fabs(m.v[k]) <= 1e6f) << "update " << i << ": " << m.v[k];
    }
  }
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(std::count(lost.begin(), lost.end(), hit), 1);
  for (const Actor* a : {flying, flying_y, flying_z})
    EXPECT_EQ(std::count(lost.begin(), lost.end(), a), 1);
  EXPECT_GT(position(flying).x, 9e5f);
  EXPECT_LT(position(flying_y).y, -9e5f);
  EXPECT_GT(position(flying_z).z, 9e5f);
  // Dropped where the sub-step found them, at rest.
  EXPECT_NEAR(position(hit).x, 0.0f, 0.01f);
  for (const Actor* a : lost) {
    const Vector3 v = a->actor->linear_velocity();
    EXPECT_EQ(v.x * v.x + v.y * v.y + v.z * v.z, 0.0f);
  }
}

// Moving actors whose bounds, swept over a sub-step, reach 1e6 m are dropped from the simulation:
// each is handed over once, after the update that dropped it, unless it was destroyed before;
// the world goes on simulating the others.
TEST_F(PhysicsActorTest, DroppedActorsAreHandedOverOnce) {
  auto ball = [&](f32 radius, const Matrix4x4& pose) {
    ActorDesc d = moving();
    d.add_sphere(radius, material(0.5f, 0.0f), solid());
    return world->create_actor(d, pose, nullptr);
  };
  Actor* huge = ball(6e5f, at(-1e7f, 0, 0));
  Actor* fast = ball(0.5f, at(0, 0, 10));
  Actor* gone = ball(0.5f, at(0, 20, 10));
  Actor* falling = ball(0.5f, at(20, 0, 10));
  fast->actor->set_linear_velocity(Vector3{3e8f, 0, 0});
  gone->actor->set_linear_velocity(Vector3{0, -3e8f, 0});
  world->update(1.0f / 60.0f);
  world->destroy_actor(gone);
  Vector<Actor*> lost(allocator);
  world->take_lost_actors(lost);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0], huge);
  EXPECT_EQ(lost[1], fast);
  const f32 fast_z = z_of(fast);
  run(0.5f);
  lost.clear();
  world->take_lost_actors(lost);
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(z_of(fast), fast_z);
  EXPECT_LT(z_of(falling), 10.0f - 0.5f * 9.82f * 0.25f);
}

// Joints between a box and the world, set up in world terms.
class PhysicsJointTest : public PhysicsActorTest {
protected:
  // A box of `mass` kg and half extents `half` at `pose`, its own gravity as asked.
  Actor* box(const Matrix4x4& pose, f32 mass = 1.0f, bool gravity = true, Vector3 half = {0.25f, 0.25f, 0.25f}) {
    ActorDesc d = moving();
    d.actor.mass = mass;
    d.actor.minimum_inertia_fraction = 0.0f;
    if (!gravity)
      d.actor.flags |= ActorProperties::DISABLE_GRAVITY;
    d.add_box(half, material(0.5f, 0.0f), solid());
    return world->create_actor(d, pose, nullptr);
  }

  // A joint description of `type` on the world axis and anchor.
  static JointDesc world_joint(u32 type, Vector3 axis, Vector3 anchor) {
    JointDesc d;
    d.type = type;
    d.flags = JointDesc::USE_GLOBAL_AXIS | JointDesc::USE_GLOBAL_ANCHOR;
    d.global_axis = axis;
    d.global_anchor = anchor;
    return d;
  }
};

f32 distance(Vector3 a, Vector3 b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// The angle a in [low, high] where f(a) = 0, f rising through it, by bisection.
template <class F> f32 root(F f, f64 low, f64 high) {
  for (u32 i = 0; i < 60; ++i) {
    const f64 mid = (low + high) / 2;
    (f(mid) < 0 ? low : high) = mid;
  }
  return f32(low);
}

// The actor's turn about the world y axis (its x axis tipping down is positive).
f32 angle_about_y(const Actor* a) {
  const Matrix4x4 m = a->actor->global_pose();
  return std::atan2(-m.v[2], m.v[0]);
}

// A bar hinged at one end falls against its limits, or is first flung upwards against the low one
// at 20 rad/s (a twelfth of a radian each sub-step); the angle is that of the second end's normal
// from the first's, about the axis (right-handed). With the bar the first end and the world the
// second, the bar turned by a reads -a: its limits hold it between -high and -low.
TEST_F(PhysicsJointTest, HingesHoldTheirLimits) {
  const struct {
    f32 low, high, rest, spin;
    bool bar_first;
  } cases[] = {{-0.3f, 0.4f, 0.4f, 0.0f, false},
               {-0.3f, 1.2f, 1.2f, 0.0f, false},
               {-0.3f, 0.4f, 0.4f, -20.0f, false},
               {-0.4f, 0.3f, 0.4f, 0.0f, true},
               {-1.2f, 0.3f, 1.2f, 0.0f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << " " << c.high << (c.bar_first ? ", bar first" : ""));
    Actor* bar = box(at(0.5f, 0, 5), 1.0f, true, Vector3{0.5f, 0.05f, 0.05f});
    bar->actor->set_angular_velocity(Vector3{0, c.spin, 0});
    JointDesc d = world_joint(JOINT_REVOLUTE, Vector3{0, 1, 0}, Vector3{0, 0, 5});
    d.revolute.limit_low = c.low;
    d.revolute.limit_high = c.high;
    Joint* hinge = c.bar_first ? world->create_joint(d, bar, nullptr) : world->create_joint(d, nullptr, bar);
    // The bar's own turn (its x axis tipping down positive) between these.
    const f32 low = c.bar_first ? -c.high : c.low, high = c.bar_first ? -c.low : c.high;
    f32 lowest = 0.0f, highest = 0.0f;
    for (u32 i = 0; i < 120; ++i) {
      world->update(1.0f / 60.0f);
      lowest = std::min(lowest, angle_about_y(bar));
      highest = std::max(highest, angle_about_y(bar));
      EXPECT_NEAR(distance(position(bar), Vector3{0.5f * std::cos(angle_about_y(bar)), 0,
                                                  5.0f - 0.5f * std::sin(angle_about_y(bar))}),
                  0.0f, 0.01f);
    }
    // A limit acts before it is passed: even the flung bar stops at it, and the bar comes to
    // rest held at the high one.
    EXPECT_GE(lowest, low - 0.01f);
    EXPECT_LE(highest, high + 0.01f);
    EXPECT_NEAR(angle_about_y(bar), c.rest, 0.01f);
    world->destroy_joint(hinge);
    world->destroy_actor(bar);
  }
}

// A hinge's spring holds a bar out against gravity, its target an angle as the limits measure
// it: 1 kg whose centre is 0.5 m from the hinge, on a spring of 10 N m per radian, rests where
// k (a - target) = m g L cos a, or at a limit that comes first.
TEST_F(PhysicsJointTest, HingeSpringsRestWhereTheirTorqueMeetsGravitys) {
  const f32 k = 10.0f;
  const struct {
    f32 target, high;
  } cases[] = {{0.0f, FLT_MAX}, {-0.2f, FLT_MAX}, {0.3f, FLT_MAX}, {0.0f, 0.3f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target << ", high limit " << c.high);
    const f32 balance = root([&](f64 a) { return k * (a - c.target) - 9.82 * 0.5 * std::cos(a); }, -0.5, 1.5);
    Actor* bar = box(at(0.5f, 0, 5), 1.0f, true, Vector3{0.5f, 0.05f, 0.05f});
    JointDesc d = world_joint(JOINT_REVOLUTE, Vector3{0, 1, 0}, Vector3{0, 0, 5});
    d.revolute.spring = {k, 2.0f, c.target};
    if (c.high < FLT_MAX) {
      d.revolute.limit_low = -1.0f;
      d.revolute.limit_high = c.high;
    }
    Joint* hinge = world->create_joint(d, nullptr, bar);
    run(5.0f);
    EXPECT_NEAR(angle_about_y(bar), std::min(balance, c.high), 0.01f);
    world->destroy_joint(hinge);
    world->destroy_actor(bar);
  }
}

// A motor drives its hinge to the motor's speed.
TEST_F(PhysicsJointTest, MotorsReachTheirVelocity) {
  Actor* wheel = box(at(0, 0, 5), 1.0f, false);
  JointDesc d = world_joint(JOINT_REVOLUTE, Vector3{0, 0, 1}, Vector3{0, 0, 5});
  d.revolute.motor = {3.0f, 50.0f};
  world->create_joint(d, nullptr, wheel);
  run(1.0f);
  const Vector3 w = wheel->actor->angular_velocity();
  EXPECT_NEAR(w.z, 3.0f, 0.03f);
  EXPECT_NEAR(w.x, 0.0f, 1e-3f);
  EXPECT_NEAR(w.y, 0.0f, 1e-3f);
}

// What each kind leaves free: a box pushed along and across the axis (x), spun about it, and
// pulled down by gravity across it.
TEST_F(PhysicsJointTest, EachKindLeavesItsDegreesFree) {
  const struct {
    u32 type;
    bool along, across, spins;
  } cases[] = {
      {JOINT_PRISMATIC, true, false, false},
      {JOINT_CYLINDRICAL, true, false, true},
      {JOINT_FIXED, false, false, false},
      {JOINT_POINT_IN_PLANE, false, true, true},  // the plane across x
      {JOINT_POINT_ON_LINE, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    Actor* b = box(at(0, 0, 5));
    world->create_joint(world_joint(c.type, Vector3{1, 0, 0}, Vector3{0, 0, 5}), nullptr, b);
    b->actor->set_linear_velocity(Vector3{2, 0, 0});
    b->actor->set_angular_velocity(Vector3{1, 0, 0});
    run(1.0f);
    const Vector3 p = position(b);
    if (c.along)
      EXPECT_NEAR(p.x, 2.0f, 0.05f);
    else
      EXPECT_NEAR(p.x, 0.0f, 1e-3f);
    EXPECT_NEAR(p.y, 0.0f, 1e-3f);
    if (c.across)
      EXPECT_LT(p.z, 1.0f);  // free fall
    else
      EXPECT_NEAR(p.z, 5.0f, 1e-3f);
    const f32 spin = b->actor->angular_velocity().x;
    if (c.spins)
      EXPECT_NEAR(spin, 1.0f, 0.05f);
    else
      EXPECT_NEAR(spin, 0.0f, 1e-3f);
    world->destroy_actor(b);
  }
  EXPECT_EQ(world->scene()->joint_count(), 5u);  // broken, kept until destroyed
}

// Distance joints keep the anchors' distance within their limits.
TEST_F(PhysicsJointTest, DistanceJointsKeepTheirLimits) {
  // Falling from 1 m below the anchor, held at 2 m.
  Actor* hanging = box(at(0, 0, 9));
  JointDesc d(JointDesc{});
  d.type = JOINT_DISTANCE;
  d.anchor_1 = Vector3{0, 0, 10};
  d.distance.max_distance = 2.0f;
  world->create_joint(d, nullptr, hanging);
  // Thrown at the anchor from 2 m without gravity, held off at 1 m.
  Actor* thrown = box(at(5, 0, 8), 1.0f, false);
  d.anchor_1 = Vector3{5, 0, 10};
  d.distance = DistanceJointData{};
  d.distance.min_distance = 1.0f;
  world->create_joint(d, nullptr, thrown);
  thrown->actor->set_linear_velocity(Vector3{0, 0, 3});
  f32 longest = 0.0f, shortest = 10.0f;
  for (u32 i = 0; i < 120; ++i) {
    world->update(1.0f / 60.0f);
    longest = std::max(longest, distance(position(hanging), Vector3{0, 0, 10}));
    shortest = std::min(shortest, distance(position(thrown), Vector3{5, 0, 10}));
  }
  EXPECT_NEAR(longest, 2.0f, 0.01f);
  EXPECT_NEAR(distance(position(hanging), Vector3{0, 0, 10}), 2.0f, 0.01f);
  EXPECT_NEAR(shortest, 1.0f, 0.01f);
}

// A distance joint's spring pulls towards its target distance: a 1 kg box hung on a spring of
// 100 N/m, damped near critically, settles m g / k beyond the target.
TEST_F(PhysicsJointTest, DistanceSpringsPullTowardsTheirTarget) {
  Actor* b = box(at(0, 0, 7));
  JointDesc d;
  d.type = JOINT_DISTANCE;
  d.anchor_1 = Vector3{0, 0, 10};
  d.distance.spring = {100.0f, 20.0f, 2.0f};
  Joint* j = world->create_joint(d, nullptr, b);
  run(4.0f);
  EXPECT_NEAR(distance(position(b), Vector3{0, 0, 10}), 2.0f + 9.82f / 100.0f, 0.005f);
  world->destroy_joint(j);
  run(0.5f);
  EXPECT_LT(position(b).z, 7.0f);  // let go
}

// A spherical joint keeps its axis within the swing cone and its twist within the twist limits.
TEST_F(PhysicsJointTest, SphericalJointsHoldConeAndTwist) {
  // Two boxes hanging 1 m below their anchors on the axis -z: one pushed sideways, one spun
  // about the axis (turning about -z is a positive twist).
  Actor* swung = box(at(0, 0, 4));
  Actor* spun = box(at(5, 0, 4));
  for (Actor* b : {swung, spun}) {
    const Vector3 p = position(b);
    JointDesc d = world_joint(JOINT_SPHERICAL, Vector3{0, 0, -1}, Vector3{p.x, 0, 5});
    d.spherical.swing_limit = 0.5f;
    d.spherical.twist_low = -0.2f;
    d.spherical.twist_high = 0.6f;
    world->create_joint(d, nullptr, b);
  }
  swung->actor->set_linear_velocity(Vector3{4, 0, 0});
  spun->actor->set_angular_velocity(Vector3{0, 0, -8});
  f32 swing = 0.0f, twist = 0.0f;
  for (u32 i = 0; i < 120; ++i) {
    world->update(1.0f / 60.0f);
    const Vector3 p = position(swung);
    swing = std::max(swing, std::acos(std::min(1.0f, (5.0f - p.z) / distance(p, Vector3{0, 0, 5}))));
    const Matrix4x4 m = spun->actor->global_pose();
    twist = std::max(twist, -std::atan2(m.v[1], m.v[0]));
  }
  // Limits act before they are passed.
  EXPECT_NEAR(swing, 0.5f, 0.01f);
  EXPECT_NEAR(twist, 0.6f, 0.01f);
}

// The swing is measured from the swing axis, given in the joint's space (x the normal, z the
// axis): 1 kg boxes hung 1 m below their anchors on the axis -z, normal +x, with a swing cone of
// 0.3. With the swing axis along the joint's axis they hang straight down; with it tilted by
// 0.8 rad towards the normal, hanging straight down is outside the cone, and they come to rest on
// the cone's edge nearest to it, 0.5 rad off the vertical towards +x; a swing spring of 50 N m per
// radian without a cone holds the box short of the tilt, where its torque meets gravity's:
// k (0.8 - a) = m g L sin a.
TEST_F(PhysicsJointTest, SphericalJointsSwingAboutTheirSwingAxis) {
  const f32 tilt = 0.8f, cone = 0.3f, k = 50.0f;
  const f32 sprung = root([&](f64 a) { return 9.82 * std::sin(a) - k * (tilt - a); }, 0.0, tilt);
  const struct {
    Vector3 swing_axis;
    bool limited, spring;
    f32 rest;  // the angle off the vertical towards +x
  } cases[] = {
      {{0, 0, 1}, true, false, 0.0f},
      {{std::sin(tilt), 0, std::cos(tilt)}, true, false, tilt - cone},
      {{std::sin(tilt), 0, std::cos(tilt)}, false, true, sprung},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "swing axis " << c.swing_axis.x << "," << c.swing_axis.z);
    Actor* b = box(at(0, 0, 4));
    JointDesc d = world_joint(JOINT_SPHERICAL, Vector3{0, 0, -1}, Vector3{0, 0, 5});
    d.spherical.swing_axis = c.swing_axis;
    if (c.limited)
      d.spherical.swing_limit = cone;
    if (c.spring)
      d.spherical.swing_spring = {k, 8.0f, 0.0f};
    Joint* j = world->create_joint(d, nullptr, b);
    run(4.0f);
    const Vector3 p = position(b);
    EXPECT_NEAR(p.x, std::sin(c.rest), 0.01f);
    EXPECT_NEAR(p.y, 0.0f, 0.01f);
    EXPECT_NEAR(p.z, 5.0f - std::cos(c.rest), 0.01f);
    world->destroy_joint(j);
    world->destroy_actor(b);
  }
}

// A swing spring holds a box out on a horizontal axis against gravity: 1 kg at 1 m from the
// anchor on a spring of 20 N m per radian rests where the spring's torque meets gravity's,
// k a = m g L cos a, solved here by bisection.
TEST_F(PhysicsJointTest, SwingSpringsRestWhereTheirTorqueMeetsGravitys) {
  const f32 k = 20.0f;
  const f32 rest = root([&](f64 a) { return k * a - 9.82 * std::cos(a); }, 0.0, 1.5);
  Actor* b = box(at(1, 0, 5));
  JointDesc d = world_joint(JOINT_SPHERICAL, Vector3{1, 0, 0}, Vector3{0, 0, 5});
  d.spherical.swing_spring = {k, 3.0f, 0.0f};
  world->create_joint(d, nullptr, b);
  run(5.0f);
  const Vector3 p = position(b);
  EXPECT_NEAR(std::atan2(5.0f - p.z, p.x), rest, 0.01f);
  EXPECT_NEAR(distance(p, Vector3{0, 0, 5}), 1.0f, 0.005f);
}

// A twist spring turns a box hung on the axis -z to its target twist (turning about -z is a
// positive twist), where gravity has no say.
TEST_F(PhysicsJointTest, TwistSpringsTurnToTheirTarget) {
  Actor* b = box(at(0, 0, 4));
  JointDesc d = world_joint(JOINT_SPHERICAL, Vector3{0, 0, -1}, Vector3{0, 0, 5});
  d.spherical.twist_spring = {2.0f, 0.3f, 0.5f};
  world->create_joint(d, nullptr, b);
  run(4.0f);
  const Matrix4x4 m = b->actor->global_pose();
  EXPECT_NEAR(-std::atan2(m.v[1], m.v[0]), 0.5f, 0.01f);
  EXPECT_NEAR(position(b).z, 4.0f, 0.005f);
}

// A spring between two moving bodies turns them both, opposite ways: boxes alike and weightless,
// one above the other, joined on the vertical by a twist spring or a hinge's spring with a target
// of 0.5 rad, each turn half of it about the axis, and their angular momentum stays zero.
TEST_F(PhysicsJointTest, SpringsBetweenTwoBodiesTurnThemOppositeWays) {
  const f32 target = 0.5f;
  const f32 inertia = 1.0f * (0.25f * 0.25f + 0.25f * 0.25f) * 4.0f / 12.0f;  // about z, 1 kg
  for (const u32 type : {u32(JOINT_SPHERICAL), u32(JOINT_REVOLUTE)}) {
    SCOPED_TRACE(testing::Message() << "joint type " << type);
    Actor* upper = box(at(0, 0, 5), 1.0f, false);
    Actor* lower = box(at(0, 0, 4), 1.0f, false);
    JointDesc d = world_joint(type, Vector3{0, 0, -1}, Vector3{0, 0, 4.5f});
    const JointSpring spring{2.0f, 0.3f, target};
    if (type == JOINT_SPHERICAL)
      d.spherical.twist_spring = spring;
    else
      d.revolute.spring = spring;
    Joint* j = world->create_joint(d, upper, lower);
    const auto turn = [](const Actor* a) {
      const Matrix4x4 m = a->actor->global_pose();
      return std::atan2(m.v[1], m.v[0]);
    };
    f32 largest_momentum = 0.0f;
    for (u32 i = 0; i < 240; ++i) {
      world->update(1.0f / 60.0f);
      const f32 momentum = inertia * (upper->actor->angular_velocity().z + lower->actor->angular_velocity().z);
      largest_momentum = std::max(largest_momentum, std::fabs(momentum));
    }
    EXPECT_NEAR(std::fabs(turn(upper) - turn(lower)), target, 0.01f);
    EXPECT_NEAR(turn(upper), -turn(lower), 0.01f);
    EXPECT_NEAR(std::fabs(turn(upper)), target / 2, 0.01f);
    EXPECT_LT(largest_momentum, 1e-3f);
    world->destroy_joint(j);
    world->destroy_actor(upper);
    world->destroy_actor(lower);
  }
}

// A joint spring lets the anchors part and pulls them towards its target distance: a 1 kg box
// hung on a spherical joint with a spring of 100 N/m, damped near critically, settles m g / k
// beyond the target below its anchor; without the spring the anchors stay together.
TEST_F(PhysicsJointTest, SphericalJointSpringsLetTheAnchorsPart) {
  for (const f32 target : {0.0f, 0.5f}) {
    Actor* b = box(at(0, 0, 4));
    JointDesc d = world_joint(JOINT_SPHERICAL, Vector3{0, 0, -1}, Vector3{0, 0, 5});
    d.spherical.joint_spring = {100.0f, 20.0f, target};
    Joint* j = world->create_joint(d, nullptr, b);
    run(4.0f);
    EXPECT_NEAR(position(b).z, 4.0f - target - 9.82f / 100.0f, 0.005f) << target;
    EXPECT_NEAR(position(b).x, 0.0f, 0.005f);
    world->destroy_joint(j);
    world->destroy_actor(b);
  }
  Actor* b = box(at(0, 0, 4));
  world->create_joint(world_joint(JOINT_SPHERICAL, Vector3{0, 0, -1}, Vector3{0, 0, 5}), nullptr, b);
  run(1.0f);
  EXPECT_NEAR(position(b).z, 4.0f, 0.005f);
}

// Breaking: a 10 kg body hung from the world holds with a maximum force of twice its weight and
// breaks within the first update at half of it; it stays broken and lets go.
TEST_F(PhysicsJointTest, JointsBreakBeyondTheirMaximumForce) {
  const f32 weight = 10.0f * 9.82f;
  for (const f32 times : {2.0f, 0.5f}) {
    Actor* b = box(at(0, 0, 4), 10.0f);
    JointDesc d = world_joint(JOINT_SPHERICAL, Vector3{0, 0, -1}, Vector3{0, 0, 5});
    d.max_force = times * weight;
    Joint* j = world->create_joint(d, nullptr, b);
    world->update(1.0f / 60.0f);
    EXPECT_EQ(j->joint->is_broken(), times < 1.0f) << times;
    run(1.0f);
    EXPECT_EQ(j->joint->is_broken(), times < 1.0f) << times;
    if (times > 1.0f) {
      EXPECT_NEAR(j->joint->force().z, weight, 0.01f * weight);  // holding the body up
    }
    EXPECT_EQ(position(b).z < 0.0f, times < 1.0f) << times;
    world->destroy_joint(j);
    world->destroy_actor(b);
  }
}

// An actor destroyed under a joint breaks it and leaves it nothing to read; the joint stays
// until destroyed.
TEST_F(PhysicsJointTest, DestroyingAJointedActorBreaksTheJoint) {
  Actor* a = box(at(0, 0, 5));
  Actor* b = box(at(1, 0, 5));
  JointDesc d = world_joint(JOINT_FIXED, Vector3{1, 0, 0}, Vector3{0.5f, 0, 5});
  Joint* j = world->create_joint(d, a, b);
  run(0.1f);
  EXPECT_FALSE(j->joint->is_broken());
  world->destroy_actor(a);
  EXPECT_TRUE(j->joint->is_broken());
  run(0.1f);
  world->destroy_actor(b);
  world->destroy_joint(j);
  EXPECT_EQ(world->scene()->joint_count(), 0u);
}

TEST_F(PhysicsJointTest, InvalidJointsAreFatalAndMakeNothing) {
  LogCapture log;
  Actor* a = box(at(0, 0, 5));
  Actor* floor = ground();
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  const char* invalid = "Assertion failed: !broken_rule\ninvalid NxJointDesc";
  struct Case {
    const char* message;
    Actor *first, *second;
    void (*edit)(JointDesc&);
  };
  const Case cases[] = {
      {"Unknown joint type", a, nullptr, [](JointDesc& d) { d.type = JOINT_TYPE_COUNT; }},
      {invalid, nullptr, nullptr, [](JointDesc&) {}},
      {invalid, a, a, [](JointDesc&) {}},
      {invalid, floor, nullptr, [](JointDesc&) {}},
      {invalid, a, nullptr, [](JointDesc& d) { d.anchor_2.y = std::numeric_limits<f32>::quiet_NaN(); }},
      {invalid, a, nullptr, [](JointDesc& d) { d.axis_1 = Vector3{0, 0, 0}; }},
      {invalid, a, nullptr,
       [](JointDesc& d) {
         d.flags = JointDesc::USE_GLOBAL_AXIS;
         d.global_axis = Vector3{0, 0, 0};
       }},
      {invalid, a, nullptr, [](JointDesc& d) { d.max_force = -1.0f; }},
      {invalid, a, nullptr,
       [](JointDesc& d) {
         d.type = JOINT_REVOLUTE;
         d.revolute.limit_low = 1.0f;
         d.revolute.limit_high = 0.0f;
       }},
      {invalid, a, nullptr,
       [](JointDesc& d) {
         d.type = JOINT_DISTANCE;
         d.distance.min_distance = 2.0f;
         d.distance.max_distance = 1.0f;
       }},
      {invalid, a, nullptr,
       [](JointDesc& d) {
         d.type = JOINT_SPHERICAL;
         d.spherical.twist_spring.spring = -1.0f;
       }},
  };
  (void)nan;
  for (const Case& c : cases) {
    JointDesc d;
    c.edit(d);
    EXPECT_FATAL(world->create_joint(d, c.first, c.second), c.message);
    EXPECT_EQ(world->scene()->joint_count(), 0u);
  }
}

// Movers on a world whose physics properties have the filter "walker" (type 1, colliding with 1).
class PhysicsMoverTest : public PhysicsActorTest {
protected:
  PhysicsMoverTest() {
    CollisionFilter walker{1, 1};
    properties.reset(allocator.make_new<PhysicsProperties>(allocator));
    properties->_collision_filters.insert(IdString32("walker"), walker);
    properties->_collision_filters.sort();
    physics_properties::online(nullptr, properties.get());
  }
  void TearDown() override {
    physics_properties::offline(nullptr, properties.get());
    properties.reset();
    PhysicsActorTest::TearDown();
  }

  static MoverDesc walker() {
    MoverDesc d;
    d.collision_filter = IdString32("walker");
    return d;  // height 2, radius 0.5, slope limit 0.707, step offset 0.5
  }

  // A static box of half extents `half` at `pose`.
  void block(const Matrix4x4& pose, Vector3 half) {
    ActorDesc d(allocator);
    d.add_box(half, material(0.5f, 0.0f), solid());
    world->create_actor(d, pose, nullptr);
  }

  struct Deleter {
    Allocator* a;
    void operator()(PhysicsProperties* p) const { a->make_delete(p); }
  };
  std::unique_ptr<PhysicsProperties, Deleter> properties{nullptr, Deleter{&allocator}};
};

// Standing: moved down and stopped within nine tenths of the way. A standing foot is a skin
// (0.1) above the ground.
TEST_F(PhysicsMoverTest, MoversStandWhenStoppedOnTheWayDown) {
  ground();
  const struct {
    f32 foot;
    Vector3 d;
    bool standing;
    f32 end;  // the foot's height afterwards
  } cases[] = {
      {0.15f, {0, 0, -1}, true, 0.1f},    // stopped after 0.05
      {0.95f, {0, 0, -1}, true, 0.1f},    // stopped after 0.85, short of nine tenths
      {1.05f, {0, 0, -1}, false, 0.1f},   // stopped after 0.95, past nine tenths
      {5.0f, {0, 0, -1}, false, 4.0f},    // the full distance
      {0.1f, {0, 0, 1}, false, 1.1f},     // up
      {0.1f, {1, 0, 0}, false, 0.1f},     // sideways
      {0.1f, {0, 0, -0.5f}, true, 0.1f},  // not moved at all
  };
  for (const auto& c : cases) {
    Mover* m = world->create_mover(walker(), Vector3{0, 0, c.foot}, nullptr);
    m->move(c.d);
    EXPECT_EQ(m->_standing, c.standing) << c.foot << " " << c.d.z;
    EXPECT_NEAR(m->position().z, c.end, 0.001f) << c.foot << " " << c.d.z;
    world->destroy_mover(m);
  }
}

// Falling from 3 m at 0.2 a move: flying until it lands, then standing, counted.
TEST_F(PhysicsMoverTest, MoversFallAndStandWithFrameCounts) {
  ground();
  Mover* m = world->create_mover(walker(), Vector3{2, 3, 3}, nullptr);
  EXPECT_NEAR(m->position().x, 2.0f, 1e-6f);
  EXPECT_NEAR(m->position().z, 3.0f, 1e-6f);
  u32 flying = 0;
  while (!m->_standing && flying < 100) {
    m->move(Vector3{0, 0, -0.2f});
    flying += !m->_standing;
    EXPECT_EQ(m->_flying_frames, m->_standing ? 0u : flying);
  }
  EXPECT_EQ(flying, 14u);  // 2.9 m fall in 0.2 steps
  for (u32 i = 1; i <= 3; ++i) {
    m->move(Vector3{0, 0, -0.2f});
    EXPECT_EQ(m->_standing_frames, i + 1);
    EXPECT_EQ(m->_flying_frames, 0u);
  }
  EXPECT_NEAR(m->position().z, 0.1f, 0.001f);
  m->move(Vector3{0, 0, 0.5f});
  EXPECT_EQ(m->_standing_frames, 0u);
  EXPECT_EQ(m->_flying_frames, 1u);
}

// Walking into a wall at 45 degrees slides along it a skin (0.1) away.
TEST_F(PhysicsMoverTest, MoversSlideAlongWalls) {
  ground();
  block(at(3, 0, 1), Vector3{1, 20, 1});  // a wall whose face is at x = 2
  Mover* m = world->create_mover(walker(), Vector3{0, 0, 0.1f}, nullptr);
  for (u32 i = 0; i < 40; ++i)
    m->move(Vector3{0.1f, 0.1f, -0.05f});
  EXPECT_NEAR(m->position().x, 2.0f - 0.5f - 0.1f, 0.001f);
  EXPECT_GT(m->position().y, 3.5f);
  EXPECT_NEAR(m->position().z, 0.1f, 0.001f);
}

// With a step offset of 0.5 a 0.3 stair is climbed and a 0.7 one blocks, however often tried.
TEST_F(PhysicsMoverTest, MoversClimbStepsUpToTheirStepOffset) {
  for (const f32 stair : {0.3f, 0.7f}) {
    if (world)
      sdk.destroy_world(world);
    world = sdk.create_world(lines);
    ground();
    block(at(6, 0, stair / 2), Vector3{5, 5, stair / 2});  // from x = 1 on
    Mover* m = world->create_mover(walker(), Vector3{0, 0, 0.1f}, nullptr);
    for (u32 i = 0; i < 100; ++i)
      m->move(Vector3{0.05f, 0, -0.1f});
    if (stair < 0.5f) {
      EXPECT_NEAR(m->position().x, 5.0f, 0.01f);
      EXPECT_NEAR(m->position().z, stair + 0.1f, 0.001f);
    } else {
      // Stepping lets the capsule's round bottom reach over the stair's edge, so it stops within
      // a move of the skin; it never gets on.
      EXPECT_NEAR(m->position().x, 1.0f - 0.5f - 0.1f, 0.05f + 0.001f);
      EXPECT_NEAR(m->position().z, 0.1f, 0.001f);
    }
  }
}

// A slope no steeper than the limit (cos 45 degrees) is walked up; a steeper one blocks.
TEST_F(PhysicsMoverTest, MoversWalkSlopesUpToTheirSlopeLimit) {
  for (const f32 degrees : {30.0f, 60.0f}) {
    if (world)
      sdk.destroy_world(world);
    world = sdk.create_world(lines);
    ground();
    // A slab whose top face rises from x = 1 at the angle, 10 m long, 1 m thick.
    const f32 a = degrees * 3.14159265f / 180.0f, c = std::cos(a), s = std::sin(a);
    const f32 half = 5.0f;
    block(Matrix4x4{{c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 1 + half * c + s, 0, half * s - c, 1}},
          Vector3{half, 5, 1});
    Mover* m = world->create_mover(walker(), Vector3{0, 0, 0.1f}, nullptr);
    for (u32 i = 0; i < 60; ++i)
      m->move(Vector3{0.05f, 0, -0.1f});
    if (degrees < 45.0f) {
      EXPECT_NEAR(m->position().x, 3.0f, 0.05f);
      EXPECT_GT(m->position().z, 0.9f);  // 2 m along the rise
    } else {
      EXPECT_LT(m->position().x, 1.0f);
      EXPECT_NEAR(m->position().z, 0.1f, 0.001f);
    }
  }
}

TEST_F(PhysicsMoverTest, ShortMoversGetTheShortestCapsule) {
  MoverDesc d = walker();
  d.height = 1.0f;
  d.radius = 0.5f;
  Mover* m = world->create_mover(d, Vector3{0, 0, 5}, nullptr);
  EXPECT_EQ(m->controller->height(), 0.001f);
  EXPECT_NEAR(m->position().z, 5.0f, 1e-6f);
}

// A mover's capsule blocks moving bodies; destroying a static actor is a change every mover
// sees at its next move.
TEST_F(PhysicsMoverTest, MoversBlockBodiesAndSeeStaticChanges) {
  Actor* floor = ground();
  Mover* m = world->create_mover(walker(), Vector3{0, 0, 0.1f}, nullptr);
  ActorDesc d = moving();
  d.add_sphere(0.2f, material(0.5f, 0.0f), solid());
  Actor* ball = world->create_actor(d, at(0, 0, 4), nullptr);
  run(2.0f);
  EXPECT_NEAR(z_of(ball), 2.1f + 0.2f, 0.01f);  // on the capsule's top
  world->destroy_actor(ball);
  world->destroy_actor(floor);
  EXPECT_EQ(m->_static_changes, 0u);
  m->move(Vector3{0, 0, -0.1f});
  EXPECT_EQ(m->_static_changes, 1u);
  EXPECT_FALSE(m->_standing);
}

// Moves shorter than a millimetre go nowhere and are no failure: true, nothing logged, the
// mover where it was, standing when the move was down.
TEST_F(PhysicsMoverTest, MovesShorterThanAMillimetreSucceedWithoutMoving) {
  ground();
  LogCapture log;
  Mover* m = world->create_mover(walker(), Vector3{1, 2, 0.5f}, nullptr);
  for (const Vector3 d : {Vector3{0, 0, 0}, Vector3{0.0005f, 0, 0}, Vector3{0, 0, -0.0005f}, Vector3{0, 0.0007f, 0}}) {
    SCOPED_TRACE(testing::Message() << d.x << "," << d.y << "," << d.z);
    EXPECT_TRUE(m->move(d));
    EXPECT_EQ(m->position().x, 1.0f);
    EXPECT_EQ(m->position().y, 2.0f);
    EXPECT_NEAR(m->position().z, 0.5f, 1e-6f);
    EXPECT_EQ(m->_standing, d.z < 0.0f);  // stopped on the way down
  }
  EXPECT_EQ(log.text(), "");
}

TEST_F(PhysicsMoverTest, InvalidMoversAreFatalAndMakeNothing) {
  LogCapture log;
  const char* invalid = "Assertion failed: !physics_rules::mover(desc) && finite_foot\n";
  struct Case {
    const char* message;
    void (*edit)(MoverDesc&, Vector3&);
  };
  const Case cases[] = {
      {invalid, [](MoverDesc& d, Vector3&) { d.radius = 0.0f; }},
      {invalid, [](MoverDesc& d, Vector3&) { d.radius = std::numeric_limits<f32>::quiet_NaN(); }},
      {invalid, [](MoverDesc& d, Vector3&) { d.slope_limit = -0.1f; }},
      {invalid, [](MoverDesc& d, Vector3&) { d.step_offset = -0.1f; }},
      {invalid, [](MoverDesc&, Vector3& foot) { foot.z = std::numeric_limits<f32>::infinity(); }},
      {"Assertion failed: physics_properties::global().has_collision_filter(desc.collision_filter)\n",
       [](MoverDesc& d, Vector3&) { d.collision_filter = IdString32("flier"); }},
  };
  for (const Case& c : cases) {
    MoverDesc d = walker();
    Vector3 foot{0, 0, 1};
    c.edit(d, foot);
    EXPECT_FATAL(world->create_mover(d, foot, nullptr), c.message);
    EXPECT_EQ(world->scene()->controller_count(), 0u);
  }
  // A displacement that is not finite moves nothing and is counted as nothing.
  Mover* m = world->create_mover(walker(), Vector3{0, 0, 1}, nullptr);
  m->move(Vector3{std::numeric_limits<f32>::quiet_NaN(), 0, 0});
  EXPECT_EQ(m->position().x, 0.0f);
  EXPECT_EQ(m->_flying_frames, 0u);
  EXPECT_NE(log.text().find("A mover's displacement is not finite"), std::string::npos);
}

// A finite move or place whose result the capsule cannot take (its bounds beyond the float range,
// or sums overflowing on the way) is refused with a warning: the mover stays where it was, finite,
// counted as nothing, and its capsule still blocks bodies. Moves within the range still go.
TEST_F(PhysicsMoverTest, MovesAndPlacesBeyondTheFloatRangeAreRefused) {
  LogCapture log;
  const f32 far = 1.5e38f;
  const struct {
    Vector3 foot, d;
  } moves[] = {
      {{far, 0, 0}, {2e38f, 0, 0}},    // the end overflows
      {{0, -far, 0}, {0, -2e38f, 0}},  // the other way
      {{0, 0, far}, {0, 0, 2e38f}},    // up
      {{far, 0, 0}, {0.5e38f, 0, 0}},  // the end is finite, but beyond half the range
      {{0, 0, 0}, {1e20f, 1e20f, 0}},  // the sweep's squared length overflows
  };
  for (const auto& c : moves) {
    SCOPED_TRACE(testing::Message() << c.foot.x << "," << c.foot.y << "," << c.foot.z << " by " << c.d.x << ","
                                    << c.d.y << "," << c.d.z);
    Mover* m = world->create_mover(walker(), c.foot, nullptr);
    ASSERT_NE(m, nullptr);
    const Vector3 before = m->position();
    EXPECT_FALSE(m->move(c.d));
    const Vector3 after = m->position();
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    EXPECT_EQ(after.z, before.z);
    EXPECT_EQ(m->_flying_frames + m->_standing_frames, 0u);
    EXPECT_TRUE(m->move(Vector3{0, 0, -1}));  // a move within the range still goes
    EXPECT_TRUE(std::isfinite(m->position().z));
    world->destroy_mover(m);
  }
  EXPECT_NE(log.text().find("ends beyond the float range; not moved"), std::string::npos);

  Mover* m = world->create_mover(walker(), Vector3{0, 0, 0.1f}, nullptr);
  EXPECT_FALSE(m->set_position(Vector3{0, 0, FLT_MAX}));
  EXPECT_FALSE(m->set_position(Vector3{-0.6f * FLT_MAX, 0, 0}));
  EXPECT_NEAR(m->position().z, 0.1f, 1e-6f);
  EXPECT_TRUE(m->set_position(Vector3{1e30f, 0, 0}));
  EXPECT_EQ(m->position().x, 1e30f);
  EXPECT_TRUE(m->set_position(Vector3{0, 0, 0.1f}));
  // The capsule is still where the mover is: a ball dropped on it rests on its top.
  ActorDesc d = moving();
  d.add_sphere(0.2f, material(0.5f, 0.0f), solid());
  Actor* ball = world->create_actor(d, at(0, 0, 4), nullptr);
  run(2.0f);
  EXPECT_NEAR(z_of(ball), 2.1f + 0.2f, 0.01f);
  // A mover made that far out is refused as invalid.
  EXPECT_FATAL(world->create_mover(walker(), Vector3{0, 0, FLT_MAX}, nullptr),
               "Assertion failed: created\ncontroller not created");
}

// Shapes are drawn in the colours of what their actors are when the SDK's debug switch is on.
TEST_F(PhysicsActorTest, DebugDrawingDrawsEveryShape) {
  ground();
  ActorDesc d = moving();
  d.add_sphere(0.5f, material(0.5f, 0.0f), solid());
  world->create_actor(d, at(0, 0, 5), nullptr);
  world->update(1.0f / 60.0f);
  EXPECT_TRUE(world->debug_lines().lines.empty());
  sdk._debug = true;
  world->update(1.0f / 60.0f);
  u32 white = 0, yellow = 0;
  for (const auto& line : world->debug_lines().lines) {
    white += line.color == 0xFFFFFFFF;
    yellow += line.color == 0xFFFFFF00;
  }
  EXPECT_EQ(white, 12u);  // the ground box's edges
  EXPECT_GT(yellow, 0u);
  EXPECT_EQ(white + yellow, world->debug_lines().lines.size());
  sdk._debug = false;
  world->update(1.0f / 60.0f);
  EXPECT_TRUE(world->debug_lines().lines.empty());
  // The scene's own lines at a visualization scale above 0.
  sdk.sdk().set_parameter(physics::PARAMETER_VISUALIZATION_SCALE, 1.0f);
  sdk.sdk().set_parameter(physics::PARAMETER_VISUALIZE_COLLISION_AABBS, 1.0f);
  world->update(1.0f / 60.0f);
  EXPECT_EQ(world->debug_lines().lines.size(), 24u);  // two boxes of 12 edges
}

}  // namespace
}  // namespace tundra::test
