// A pile of 1,000 boxes stepped by a physics world's update against the same scene stepped through
// Bullet by hand, 10,000 sleeping boxes likewise and against an empty world, and a mover's move
// against one bare convex sweep of its capsule. Each pile runs the same 240 updates (4 s) from the
// same start, so both settle and sleep alike.
#include <benchmark/benchmark.h>

#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "bench/support/profiled_thread.h"
#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_sdk.h"
#include "engine/physics/physics_world.h"
#include "engine/renderer/line_object.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"

namespace tundra {
namespace {

constexpr f32 STEP = 1.0f / 60.0f;
constexpr f32 SUB_STEP = 1.0f / 240.0f;
constexpr f32 HALF = 0.25f;
constexpr u32 UPDATES = 240;

// Where the boxes start: ten layers of ten by ten, a little apart.
std::vector<btVector3> pile() {
  std::vector<btVector3> at;
  for (u32 z = 0; z < 10; ++z)
    for (u32 y = 0; y < 10; ++y)
      for (u32 x = 0; x < 10; ++x)
        at.emplace_back(f32(x) * 0.55f, f32(y) * 0.55f, HALF + 0.01f + f32(z) * 0.55f);
  return at;
}

using bench::ProfiledThread;

Matrix4x4 at(f32 x, f32 y, f32 z) { return Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}}; }

MaterialProperties stone() {
  MaterialProperties m;
  m.dynamic_friction = m.static_friction = 0.5f;
  return m;
}

ShapeProperties solid() {
  ShapeProperties s;
  s.is = 1;
  s.collides_with = 1;
  return s;
}

// A world of the SDK with a static ground box whose top is at z = 0.
struct PhysicsScene {
  PhysicsScene() : sdk(new PhysicsSDK(nullptr, a)), lines(a), world(sdk->create_world(lines)) {
    ActorDesc d(a);
    d.add_box(Vector3{50, 50, 1}, stone(), solid());
    world->create_actor(d, at(0, 0, -1), nullptr);
  }
  ~PhysicsScene() {
    sdk->destroy_world(world);
    delete sdk;
  }
  Allocator& a = *default_allocator();
  PhysicsSDK* sdk;
  LineObjectManager lines;
  PhysicsWorld* world;
};

void pile_by_world(benchmark::State& state) {
  ProfiledThread thread;
  PhysicsScene scene;
  ActorDesc d(scene.a);
  d.actor.flags = ActorProperties::DYNAMIC;
  d.add_box(Vector3{HALF, HALF, HALF}, stone(), solid());
  for (const btVector3& p : pile())
    scene.world->create_actor(d, at(p.x(), p.y(), p.z()), nullptr);
  for (auto _ : state)
    scene.world->update(STEP);
}
BENCHMARK(pile_by_world)->Iterations(UPDATES)->Unit(benchmark::kMillisecond);

// The same scene as the world makes it: sequential impulses of 10 iterations, split impulse for
// every penetration at four fifths a sub-step, the same sleep thresholds and damping, a static
// ground that sleeps, bounds refreshed only for what moves, and Bullet's own fixed sub-steps of
// 1/240 s, at most four a step.
struct HandScene {
  HandScene() : world(&dispatcher, &broadphase, &solver, &config) {
    world.setGravity(btVector3(0, 0, -9.82f));
    world.setForceUpdateAllAabbs(false);
    btContactSolverInfo& info = world.getSolverInfo();
    info.m_numIterations = 10;
    info.m_splitImpulse = 1;
    info.m_splitImpulsePenetrationThreshold = BT_LARGE_FLOAT;
    info.m_erp2 = 0.8f;
    gDeactivationTime = 0.4f;
    ground.setCollisionShape(&ground_shape);
    ground.setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(0, 0, -1)));
    ground.setFriction(0.5f);
    ground.setCollisionFlags(btCollisionObject::CF_STATIC_OBJECT);
    world.addCollisionObject(&ground);
    ground.setActivationState(ISLAND_SLEEPING);
    box.calculateLocalInertia(mass, inertia);
  }
  ~HandScene() {
    for (auto& b : bodies)
      world.removeRigidBody(b.get());
    world.removeCollisionObject(&ground);
  }
  void add_box(const btVector3& p) {
    const ActorProperties defaults;
    btRigidBody::btRigidBodyConstructionInfo c(mass, nullptr, &box, inertia);
    c.m_startWorldTransform = btTransform(btQuaternion::getIdentity(), p);
    c.m_linearDamping = btScalar(1.0 - std::exp(-f64(defaults.linear_damping)));
    c.m_angularDamping = btScalar(1.0 - std::exp(-f64(defaults.angular_damping)));
    c.m_linearSleepingThreshold = 0.15f;
    c.m_angularSleepingThreshold = 0.14f;
    c.m_friction = 0.5f;
    bodies.push_back(std::make_unique<btRigidBody>(c));
    world.addRigidBody(bodies.back().get());
  }
  void step() { world.stepSimulation(STEP, 4, SUB_STEP); }

  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world;
  btBoxShape ground_shape{btVector3(50, 50, 1)};
  btCollisionObject ground;
  btBoxShape box{btVector3(HALF, HALF, HALF)};
  const btScalar mass = 8.0f * HALF * HALF * HALF;  // density 1, as the world weighs it
  btVector3 inertia;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
};

void pile_by_hand(benchmark::State& state) {
  HandScene scene;
  for (const btVector3& p : pile())
    scene.add_box(p);
  for (auto _ : state)
    scene.step();
}
BENCHMARK(pile_by_hand)->Iterations(UPDATES)->Unit(benchmark::kMillisecond);

// An update of 10,000 sleeping boxes, a metre apart on the ground, against an update of the
// empty world and against the same boxes stepped through Bullet by hand (alone, and once more in
// one row that gives their ratio): sleeping actors leave the world's list of awake ones,
// and pairs of sleeping and static objects are not judged again.
constexpr u32 SIDE = 100;

template <class Place> void grid(Place place) {
  for (u32 y = 0; y < SIDE; ++y) {
    for (u32 x = 0; x < SIDE; ++x)
      place(btVector3(f32(x) - 50.0f, f32(y) - 50.0f, HALF));
  }
}

// Steps until nothing is awake, at most 10 s; otherwise the benchmark is skipped.
template <class Step, class Awake> bool settle(benchmark::State& state, Step step, Awake awake) {
  for (u32 i = 0; i < 600 && awake(); ++i)
    step();
  if (awake())
    state.SkipWithError("the boxes did not fall asleep");
  return !awake();
}

void time_updates(benchmark::State& state, PhysicsScene& scene) {
  scene.world->take_events();
  for (auto _ : state) {
    scene.world->update(STEP);
    benchmark::DoNotOptimize(scene.world->take_events().size());
  }
}

void update_empty_world(benchmark::State& state) {
  ProfiledThread thread;
  PhysicsScene scene;
  time_updates(state, scene);
}
BENCHMARK(update_empty_world)->Unit(benchmark::kMicrosecond);

// The grid put into the world and stepped until it sleeps.
bool sleeping_grid(benchmark::State& state, PhysicsScene& scene) {
  ActorDesc d(scene.a);
  d.actor.flags = ActorProperties::DYNAMIC;
  d.add_box(Vector3{HALF, HALF, HALF}, stone(), solid());
  grid([&](const btVector3& p) { scene.world->create_actor(d, at(p.x(), p.y(), p.z()), nullptr); });
  return settle(state, [&] { scene.world->update(STEP); }, [&] { return !scene.world->dynamic_actors().empty(); });
}

bool sleeping_grid(benchmark::State& state, HandScene& scene) {
  grid([&](const btVector3& p) { scene.add_box(p); });
  auto awake = [&] {
    for (auto& b : scene.bodies) {
      if (b->isActive())
        return true;
    }
    return false;
  };
  return settle(state, [&] { scene.step(); }, awake);
}

void update_sleeping_actors(benchmark::State& state) {
  ProfiledThread thread;
  PhysicsScene scene;
  if (sleeping_grid(state, scene))
    time_updates(state, scene);
}
BENCHMARK(update_sleeping_actors)->Unit(benchmark::kMicrosecond);

void step_sleeping_bodies_by_hand(benchmark::State& state) {
  HandScene scene;
  if (!sleeping_grid(state, scene))
    return;
  for (auto _ : state)
    scene.step();
}
BENCHMARK(step_sleeping_bodies_by_hand)->Unit(benchmark::kMicrosecond);

f64 thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return f64(t.tv_sec) + f64(t.tv_nsec) * 1e-9;
}

// The two above, each timed alone by this thread's processor time (so that a loaded machine slows
// both alike): the world's updates for the benchmark's iterations, then, once the world is gone,
// as many steps of the same boxes by hand; each side after a few untimed ones of its own. "ratio"
// is the world's time over Bullet's. Taken in turns, one update and one step, each side found the
// caches filled with the other's bodies, which slowed the bare step more than the world's update
// and hid the gap. Each side's timed loop is a function of its own, so that a profiler can count
// either alone.
[[gnu::noinline]] void update_world(PhysicsScene& scene) {
  scene.world->update(STEP);
  benchmark::DoNotOptimize(scene.world->take_events().size());
}

[[gnu::noinline]] void step_by_hand(HandScene& hand, u64 steps) {
  for (u64 i = 0; i < steps; ++i)
    hand.step();
}

void sleeping_world_against_hand(benchmark::State& state) {
  constexpr u32 WARM_UP = 5;
  ProfiledThread thread;
  u64 updates = 0;
  f64 world = 0.0;
  {
    PhysicsScene scene;
    if (!sleeping_grid(state, scene))
      return;
    for (u32 i = 0; i < WARM_UP; ++i)
      scene.world->update(STEP);
    scene.world->take_events();
    const f64 t0 = thread_seconds();
    for (auto _ : state) {
      update_world(scene);
      ++updates;
    }
    world = thread_seconds() - t0;
  }
  HandScene hand;
  if (!sleeping_grid(state, hand))
    return;
  for (u32 i = 0; i < WARM_UP; ++i)
    hand.step();
  const f64 t1 = thread_seconds();
  step_by_hand(hand, updates);
  const f64 by_hand = thread_seconds() - t1;
  state.counters["ratio"] = by_hand > 0.0 ? world / by_hand : 0.0;
}
BENCHMARK(sleeping_world_against_hand)->Unit(benchmark::kMicrosecond);

// A mover walking to and fro on the ground between boxes.
constexpr f32 WALK = 0.05f;

void mover_move(benchmark::State& state) {
  ProfiledThread thread;
  PhysicsScene scene;
  PhysicsProperties properties(scene.a);
  properties._collision_filters.insert(IdString32("walker"), CollisionFilter{1, 1});
  properties._collision_filters.sort();
  physics_properties::online(nullptr, &properties);
  for (u32 i = 0; i < 20; ++i) {
    ActorDesc d(scene.a);
    d.add_box(Vector3{0.5f, 0.5f, 0.5f}, stone(), solid());
    scene.world->create_actor(d, at(f32(i % 5) * 3.0f - 6.0f, f32(i / 5) * 3.0f - 4.5f, 0.5f), nullptr);
  }
  MoverDesc desc;
  desc.collision_filter = IdString32("walker");
  Mover* m = scene.world->create_mover(desc, Vector3{-1.5f, 0, 0.1f}, nullptr);
  u64 i = 0;
  for (auto _ : state) {
    m->move(Vector3{(i++ / 40) % 2 ? -WALK : WALK, 0, -0.1f});
  }
  scene.world->destroy_mover(m);
  physics_properties::offline(nullptr, &properties);
}
BENCHMARK(mover_move);

void sweep_by_hand(benchmark::State& state) {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btDbvtBroadphase broadphase;
  btCollisionWorld world(&dispatcher, &broadphase, &config);
  btBoxShape ground_shape(btVector3(50, 50, 1));
  btBoxShape block(btVector3(0.5f, 0.5f, 0.5f));
  std::vector<std::unique_ptr<btCollisionObject>> objects;
  auto add = [&](btCollisionShape* shape, const btVector3& p) {
    objects.push_back(std::make_unique<btCollisionObject>());
    objects.back()->setCollisionShape(shape);
    objects.back()->setWorldTransform(btTransform(btQuaternion::getIdentity(), p));
    world.addCollisionObject(objects.back().get());
  };
  add(&ground_shape, btVector3(0, 0, -1));
  for (u32 i = 0; i < 20; ++i)
    add(&block, btVector3(f32(i % 5) * 3.0f - 6.0f, f32(i / 5) * 3.0f - 4.5f, 0.5f));
  world.updateAabbs();
  // The mover's capsule: radius 0.5, cylinder 1, its foot 0.1 above the ground.
  btCapsuleShapeZ capsule(0.5f, 1.0f);
  btVector3 centre(-1.5f, 0, 1.1f);
  u64 i = 0;
  for (auto _ : state) {
    const btVector3 to = centre + btVector3((i++ / 40) % 2 ? -WALK : WALK, 0, 0);
    btCollisionWorld::ClosestConvexResultCallback cb(centre, to);
    world.convexSweepTest(&capsule, btTransform(btQuaternion::getIdentity(), centre),
                          btTransform(btQuaternion::getIdentity(), to), cb);
    centre = cb.hasHit() ? centre : to;
    benchmark::DoNotOptimize(centre);
  }
  for (auto& o : objects)
    world.removeCollisionObject(o.get());
}
BENCHMARK(sweep_by_hand);

}  // namespace
}  // namespace tundra
