// Scene queries of a physics world over 1,000 shapes: 10,000 queued closest raycasts run by an
// update on 0, 2 and 6 pool workers against the same rays through btCollisionWorld::rayTest, and
// 1,000 immediate sphere overlaps against a loop over the shapes' bounds.
#include <benchmark/benchmark.h>

#include <btBulletCollisionCommon.h>

#include <cfloat>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/profiled_thread.h"
#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_queries.h"
#include "engine/physics/physics_sdk.h"
#include "engine/physics/physics_world.h"
#include "engine/renderer/line_object.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/thread_registry.h"
#include "platform/os/critical_section.h"

namespace tundra {
namespace {

constexpr u32 SHAPES = 1000;
constexpr u32 RAYS = 10000;
constexpr u32 OVERLAPS = 1000;

using bench::ProfiledThread;

// Spheres and boxes (alternately) of half size 0.5 scattered over a 100 m square, 0 to 10 m high.
struct Placed {
  bool box;
  btVector3 at;
};

std::vector<Placed> shapes() {
  std::mt19937 random(1);
  std::uniform_real_distribution<f32> across(-50.0f, 50.0f), up(0.0f, 10.0f);
  std::vector<Placed> out;
  for (u32 i = 0; i < SHAPES; ++i)
    out.push_back(Placed{i % 2 == 1, btVector3(across(random), across(random), up(random))});
  return out;
}

// Rays down from 20 m above random points of the square, 30 m long.
std::vector<Ray> rays() {
  std::mt19937 random(2);
  std::uniform_real_distribution<f32> across(-50.0f, 50.0f);
  std::vector<Ray> out;
  for (u32 i = 0; i < RAYS; ++i)
    out.push_back(Ray{Vector3{across(random), across(random), 20.0f}, Vector3{0, 0, -1}, 30.0f});
  return out;
}

Matrix4x4 at(const btVector3& p) { return Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, p.x(), p.y(), p.z(), 1}}; }

// A world of the shapes, its batches run on `workers` pool workers.
struct QueryScene {
  explicit QueryScene(u32 workers)
      : pool(workers, *thread.registry, *thread.profiler),
        jobs((pool.add_thread(u32(current_thread_id())), pool)),
        sdk(new PhysicsSDK(nullptr, a)),
        lines(a) {
    world = sdk->allocator().make_new<PhysicsWorld>(*sdk, lines, &jobs);
    world->create_scene();
    MaterialProperties m;
    ShapeProperties s;
    s.is = s.collides_with = 1;
    for (const Placed& p : shapes()) {
      ActorDesc d(a);
      if (p.box)
        d.add_box(Vector3{0.5f, 0.5f, 0.5f}, m, s);
      else
        d.add_sphere(0.5f, m, s);
      world->create_actor(d, at(p.at), nullptr);
    }
  }
  ~QueryScene() {
    world->release_scene();
    sdk->allocator().make_delete(world);
    delete sdk;
  }
  ProfiledThread thread;
  Allocator& a = *default_allocator();
  ThreadPool pool;
  JobManager jobs;
  PhysicsSDK* sdk;
  LineObjectManager lines;
  PhysicsWorld* world = nullptr;
};

u32 g_hits = 0;
void count_hit(RaycastQuery& q) { g_hits += q.hit; }

// Each iteration asks the rays and updates: the update runs them as chunks and hands the last
// iteration's answers to their callback.
void queued_rays_by_world(benchmark::State& state) {
  QueryScene scene(u32(state.range(0)));
  const std::vector<Ray> all = rays();
  const QueryFilter filter{QueryFilter::ALL, 1, 1};
  RaycastQuery q(scene.a);
  q.callback = count_hit;
  scene.world->update(1.0f / 60.0f);
  g_hits = 0;
  for (auto _ : state) {
    for (const Ray& r : all)
      scene.world->raycast_closest(r, filter, nullptr, q);
    scene.world->update(1.0f / 60.0f);
  }
  state.counters["hits per batch"] = f64(g_hits) / f64(state.iterations() > 1 ? state.iterations() - 1 : 1);
  state.SetItemsProcessed(i64(state.iterations()) * RAYS);
}
BENCHMARK(queued_rays_by_world)->Arg(0)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same shapes as plain collision objects of a btCollisionWorld, each ray through rayTest
// with Bullet's closest-hit callback, one after the other.
void rays_by_bullet(benchmark::State& state) {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btDbvtBroadphase broadphase;
  btCollisionWorld world(&dispatcher, &broadphase, &config);
  btSphereShape sphere(0.5f);
  btBoxShape box(btVector3(0.5f, 0.5f, 0.5f));
  std::vector<std::unique_ptr<btCollisionObject>> objects;
  for (const Placed& p : shapes()) {
    objects.push_back(std::make_unique<btCollisionObject>());
    objects.back()->setCollisionShape(p.box ? static_cast<btCollisionShape*>(&box) : &sphere);
    objects.back()->setWorldTransform(btTransform(btQuaternion::getIdentity(), p.at));
    world.addCollisionObject(objects.back().get());
  }
  world.updateAabbs();
  const std::vector<Ray> all = rays();
  u32 hits = 0;
  for (auto _ : state) {
    for (const Ray& r : all) {
      const btVector3 from(r.origin.x, r.origin.y, r.origin.z);
      const btVector3 to = from + btVector3(r.direction.x, r.direction.y, r.direction.z) * r.length;
      btCollisionWorld::ClosestRayResultCallback cb(from, to);
      world.rayTest(from, to, cb);
      hits += cb.hasHit();
    }
  }
  state.counters["hits per batch"] = f64(hits) / f64(state.iterations());
  state.SetItemsProcessed(i64(state.iterations()) * RAYS);
  for (auto& o : objects)
    world.removeCollisionObject(o.get());
}
BENCHMARK(rays_by_bullet)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<Vector3> overlap_centres() {
  std::mt19937 random(3);
  std::uniform_real_distribution<f32> across(-50.0f, 50.0f), up(0.0f, 10.0f);
  std::vector<Vector3> out;
  for (u32 i = 0; i < OVERLAPS; ++i)
    out.push_back(Vector3{across(random), across(random), up(random)});
  return out;
}

void sphere_overlaps_by_world(benchmark::State& state) {
  QueryScene scene(0);
  const std::vector<Vector3> centres = overlap_centres();
  OverlapQuery q(scene.a);
  u32 found = 0;
  for (auto _ : state) {
    for (const Vector3& c : centres) {
      q.actors.clear();
      const OverlapShape s{OverlapShape::SPHERE, Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, c.x, c.y, c.z, 1}},
                           Vector3{2, 2, 2}};
      scene.world->overlap(s, QueryFilter{QueryFilter::ALL, 1, 1}, q);
      found += q.actors.size();
    }
  }
  state.counters["found per batch"] = f64(found) / f64(state.iterations());
  state.SetItemsProcessed(i64(state.iterations()) * OVERLAPS);
}
BENCHMARK(sphere_overlaps_by_world)->Unit(benchmark::kMillisecond);

// Every shape's bounds against every sphere: what the query answers without a broadphase (the
// bounds overlap; the shapes themselves are not tested).
void sphere_overlaps_by_bounds(benchmark::State& state) {
  std::vector<btVector3> lo, hi;
  for (const Placed& p : shapes()) {
    lo.push_back(p.at - btVector3(0.5f, 0.5f, 0.5f));
    hi.push_back(p.at + btVector3(0.5f, 0.5f, 0.5f));
  }
  const std::vector<Vector3> centres = overlap_centres();
  std::vector<u32> actors;
  u32 found = 0;
  for (auto _ : state) {
    for (const Vector3& c : centres) {
      actors.clear();
      const btVector3 centre(c.x, c.y, c.z);
      for (u32 i = 0; i < lo.size(); ++i) {
        const btVector3 nearest(btClamped(centre.x(), lo[i].x(), hi[i].x()), btClamped(centre.y(), lo[i].y(), hi[i].y()),
                                btClamped(centre.z(), lo[i].z(), hi[i].z()));
        if ((nearest - centre).length2() <= 4.0f)
          actors.push_back(i);
      }
      found += u32(actors.size());
    }
  }
  state.counters["found per batch"] = f64(found) / f64(state.iterations());
  state.SetItemsProcessed(i64(state.iterations()) * OVERLAPS);
}
BENCHMARK(sphere_overlaps_by_bounds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
