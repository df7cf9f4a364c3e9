#pragma once

#include <cfloat>

#include "engine/physics/physics_job.h"
#include "foundation/collection/hash_set.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class JobManager;
class LineObject;
class Raycast;
class Workload;
struct Actor;

namespace physics {
class Scene;
}

// A ray: from the origin along a direction of unit length (made by the caller) for `length`,
// which may be FLT_MAX. Rays with a non-finite origin, direction or length, a negative length or
// a direction shorter than 1e-4 miss without being cast.
struct Ray {
  Vector3 origin;
  Vector3 direction;
  f32 length = FLT_MAX;
};

// Which shapes a query finds: shapes of static actors (1), of dynamic actors (2, kinematic ones
// included) or both (3), and of those the ones whose collision filter meets the query's: (is of
// one AND collides_with of the other) in either direction. Queries never find triggers or movers.
struct QueryFilter {
  enum ShapeTypes : u32 { STATIC = 1, DYNAMIC = 2, ALL = 3 };
  u32 shape_types = ALL;
  u64 is = 0;
  u64 collides_with = 0;
};

struct RaycastHit {
  Vector3 position;
  Vector3 normal;
  f32 distance;
  Actor* actor;
};

// The asker's view of one raycast. Without a callback the operation answers at once; with one
// the query is copied, cast during the next update and the copy handed to the callback at the
// update after (on the main thread, in asking order). The copy's vectors go after the callback:
// it copies what it keeps. A miss sets `hit` false and leaves the other answers as they were.
struct RaycastQuery {
  enum Mode : u32 { ANY = 0, CLOSEST = 1, ALL = 2 };
  using Callback = void (*)(RaycastQuery& query);

  explicit RaycastQuery(Allocator& a) : hits(a) {}

  Raycast* owner = nullptr;  // the script's raycast object; null for engine callers
  Callback callback = nullptr;
  u32 mode = CLOSEST;  // set by the operation asked
  bool hit = false;
  // The closest hit. The actor is null when it was destroyed between the cast and the callback.
  Vector3 position{0, 0, 0};
  Vector3 normal{0, 0, 0};
  f32 distance = 0.0f;
  Actor* actor = nullptr;
  // Mode ALL: one hit per shape crossed, not sorted.
  Vector<RaycastHit> hits;
  // Set when the world went before the answer came; the callback then has no result.
  bool cancelled = false;
};

// The asker's view of one overlap: the actors of the shapes the volume touches, each once.
// Timing and callbacks as for RaycastQuery; actors destroyed before the callback are left out.
struct OverlapQuery {
  using Callback = void (*)(OverlapQuery& query);

  explicit OverlapQuery(Allocator& a) : actors(a) {}

  void* context = nullptr;
  Callback callback = nullptr;
  Vector<Actor*> actors;
  bool cancelled = false;
};

// An overlap volume: a sphere of radius max(size) at the pose's translation; an axis-aligned box
// from translation - size to translation + size; an oriented box of half extents size in the
// pose; a capsule of radius max(size.x, size.z) around the segment from translation + y (size.y -
// radius) to translation - y (size.y - radius), y being the pose's second row. Non-finite or
// negative sizes find nothing.
struct OverlapShape {
  enum Kind : u32 { SPHERE = 0, AXIS_ALIGNED_BOX = 1, ORIENTED_BOX = 2, CAPSULE = 3 };
  u32 kind = SPHERE;
  Matrix4x4 pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  Vector3 size{0, 0, 0};
};

// One queued query: what to cast, the asker's copy that receives the answer, and the filter.
struct RayResult final : PhysicsTask {
  enum Kind : u32 { TEST = 0, OVERLAP = 1 };

  RayResult(u32 kind, Allocator& vectors) : kind(kind), ray(vectors), overlap(vectors) {}
  // Casts it against the scene, writing the answer into the copy; runs on any pool thread.
  void execute() override;

  u32 kind;
  Vector3 origin{0, 0, 0};
  Vector3 direction{0, 0, 0};
  f32 length = FLT_MAX;
  OverlapShape shape;
  RaycastQuery ray;
  OverlapQuery overlap;
  QueryFilter filter;
  const physics::Scene* scene = nullptr;
};

// The scene queries of one physics world: immediate ones, and the batches of queued ones. The
// queries asked since the last update run in the next update as "physics_job" chunks on the
// pool, the main thread helping, and their answers go to the callbacks at the update after.
class PhysicsQueries {
public:
  // jobs may be null: batches then run on the calling thread.
  PhysicsQueries(Allocator& records, JobManager* jobs);
  // Records still queued are freed without callbacks; cancel first to tell their askers.
  ~PhysicsQueries() noexcept(false);
  PhysicsQueries(const PhysicsQueries&) = delete;
  PhysicsQueries& operator=(const PhysicsQueries&) = delete;

  void raycast(const physics::Scene& scene, const Ray& ray, const QueryFilter& filter, u32 mode,
               RaycastQuery& query);
  void overlap(const physics::Scene& scene, const OverlapShape& shape, const QueryFilter& filter,
               OverlapQuery& query);

  // The update's step: hands the answers of the batch run in the last update to their callbacks
  // (drawing the rays into `rays` when `draw` is set, otherwise emptying `rays` after), then runs
  // the queries asked before this update. Queries asked by those callbacks wait for the next one.
  void update(LineObject& rays, bool draw);
  // The actor is going: answers not yet handed out that name it name nobody.
  void forget(Actor* actor);
  // Calls every pending query's callback once with `cancelled` set and no result, in asking
  // order, and frees the records; queries asked meanwhile are cancelled too.
  void cancel();

  u32 queued() const { return _collecting->size(); }
  u32 answered() const { return _finished->size(); }

private:
  // A new record of the kind, joining the queries collecting for the next update.
  RayResult& queue(u32 kind, const physics::Scene& scene, const QueryFilter& filter);
  void run(Vector<RayResult*>& batch);
  void deliver(RayResult& r, LineObject& rays, bool draw);
  void free(RayResult* r);
  void clear_forgotten();

  Allocator* _records;
  // The answers' hits and actors, appended on pool threads.
  TraceAllocator _answers;
  JobManager* _jobs;
  Workload* _workload = nullptr;
  // Queries asked since the last update, and the batch run in it, whose answers wait.
  Vector<RayResult*> _lists[2];
  Vector<RayResult*>* _collecting = &_lists[0];
  Vector<RayResult*>* _finished = &_lists[1];
  // The answers being handed out.
  Vector<RayResult*> _delivering;
  // Actors destroyed since the waiting batch ran.
  HashSet<Actor*> _forgotten;
  Vector<Actor*> _forgotten_list;
};

}  // namespace tundra
