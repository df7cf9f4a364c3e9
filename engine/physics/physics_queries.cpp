/*
 * Answers raycasts and overlap tests against a physics scene, at once when the query has no
 * callback, otherwise through a record that lives across two updates. Both ways end in the same
 * cast and find helpers, which translate engine shapes and filters for the physics layer and turn
 * its actors back into engine actors. A record waits in the collecting list, runs in the next
 * update, and stays in the finished list until the update after delivers and frees it. Answers
 * hold plain actor pointers, so forget has to hear of an actor destroyed in between.
 */
#include "engine/physics/physics_queries.h"

#include <cmath>

#include "engine/renderer/line_object.h"
#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/thread/job_manager.h"
#include "platform/physics/actor.h"
#include "platform/physics/query.h"

namespace tundra {

namespace {

// Rays are drawn at most this long.
constexpr f32 MAX_DRAWN_RAY = 1000.0f;
constexpr u32 RAY_MISS = 0xFFFF0000;
constexpr u32 RAY_HIT = 0xFF00FF00;

physics::QueryFilter to_physics(const QueryFilter& f) { return physics::QueryFilter{f.shape_types, f.is, f.collides_with}; }

// The cast is unchecked: the user data of an actor found by a query has to be its engine Actor.
Actor* owner(physics::Actor* a) { return static_cast<Actor*>(a->user_data()); }

// Rows start four floats apart, so row 3 reads elements 12 to 14, the pose's translation.
Vector3 row(const Matrix4x4& m, u32 r) { return Vector3{m.v[4 * r], m.v[4 * r + 1], m.v[4 * r + 2]}; }

bool finite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The volume of the shape, or false when its size or pose cannot make one.
bool volume_of(const OverlapShape& s, physics::OverlapVolume& v) {
  const Vector3& size = s.size;
  // NaN compares false with 0, so the sign tests alone would let it pass. A size of zero is
  // accepted.
  if (!finite(size) || size.x < 0.0f || size.y < 0.0f || size.z < 0.0f)
    return false;
  const Vector3 t = row(s.pose, 3);
  switch (s.kind) {
    case OverlapShape::SPHERE:
      v.kind = physics::OVERLAP_SPHERE;
      v.a = t;
      v.radius = std::fmax(size.x, std::fmax(size.y, size.z));
      return true;
    case OverlapShape::AXIS_ALIGNED_BOX:
    case OverlapShape::ORIENTED_BOX:
      v.kind = physics::OVERLAP_BOX;
      v.a = t;
      v.half_extents = size;
      // Only the oriented box takes the pose's 3x3 part; the axis-aligned one keeps the rotation
      // the volume was constructed with.
      if (s.kind == OverlapShape::ORIENTED_BOX) {
        for (u32 r = 0; r < 3; ++r) {
          for (u32 c = 0; c < 3; ++c)
            v.rotation.v[4 * r + c] = s.pose.v[4 * r + c];
        }
      }
      return true;
    case OverlapShape::CAPSULE: {
      v.kind = physics::OVERLAP_CAPSULE;
      v.radius = std::fmax(size.x, size.z);
      const Vector3 y = row(s.pose, 1);
      // size.y includes the round end. With size (1, 3, 0.5) the radius is 1 and h is 2, so for a
      // unit y the segment ends 2 from the centre and the capsule reaches 3.
      const f32 h = size.y - v.radius;
      v.a = Vector3{t.x + y.x * h, t.y + y.y * h, t.z + y.z * h};
      v.b = Vector3{t.x - y.x * h, t.y - y.y * h, t.z - y.z * h};
      return true;
    }
    default:
      return false;
  }
}

void add_hit(void* query, const physics::RayHit& h) {
  static_cast<RaycastQuery*>(query)->hits.push_back(RaycastHit{h.position, h.normal, h.distance, owner(h.actor)});
}

// Appends the actor unless the query has it already.
void add_actor(void* query, physics::Actor* a) {
  Vector<Actor*>& actors = static_cast<OverlapQuery*>(query)->actors;
  Actor* actor = owner(a);
  // An actor with several touched shapes may be reported more than once. The search is linear in
  // the actors found so far.
  for (Actor* known : actors) {
    if (known == actor)
      return;
  }
  actors.push_back(actor);
}

// The answer to the query, written into it.
void cast(const physics::Scene& scene, const Ray& ray, const QueryFilter& filter, RaycastQuery& q) {
  const physics::QueryRay r{ray.origin, ray.direction, ray.length};
  const physics::QueryFilter f = to_physics(filter);
  switch (q.mode) {
    case RaycastQuery::ANY:
      q.hit = physics::raycast_any(scene, r, f);
      return;
    case RaycastQuery::CLOSEST: {
      physics::RayHit h;
      q.hit = physics::raycast_closest(scene, r, f, h);
      if (q.hit) {
        q.position = h.position;
        q.normal = h.normal;
        q.distance = h.distance;
        q.actor = owner(h.actor);
      }
      return;
    }
    default:
      // Any mode but ANY and CLOSEST lands here. add_hit appends to q.hits during the cast; the
      // returned count only decides `hit`.
      q.hit = physics::raycast_all(scene, r, f, add_hit, &q) > 0;
      return;
  }
}

void find(const physics::Scene& scene, const OverlapShape& shape, const QueryFilter& filter, OverlapQuery& q) {
  physics::OverlapVolume v;
  // A shape that makes no volume leaves the query's actors as they were.
  if (volume_of(shape, v))
    physics::overlap(scene, v, to_physics(filter), add_actor, &q);
}

}  // namespace

void RayResult::execute() {
  if (kind == TEST)
    cast(*scene, Ray{origin, direction, length}, filter, ray);
  else
    find(*scene, shape, filter, overlap);
}

// Records come from the given allocator on the asking thread. Hits and actors come from _answers,
// over the default allocator, because pool threads grow those vectors while a batch runs.
PhysicsQueries::PhysicsQueries(Allocator& records, JobManager* jobs)
    : _records(&records),
      _answers("physics_tasks", *default_allocator()),
      _jobs(jobs),
      _lists{Vector<RayResult*>(records), Vector<RayResult*>(records)},
      _delivering(records),
      _forgotten(records),
      _forgotten_list(records) {
  if (_jobs) {
    _workload = _records->make_new<Workload>("physics_job", 0);
    _workload->set_kernel(physics_job);
  }
}

PhysicsQueries::~PhysicsQueries() noexcept(false) {
  for (Vector<RayResult*>& list : _lists) {
    for (RayResult* r : list)
      free(r);
    list.clear();
  }
  clear_forgotten();
  if (_workload)
    _records->make_delete(_workload);
}

void PhysicsQueries::raycast(const physics::Scene& scene, const Ray& ray, const QueryFilter& filter, u32 mode,
                             RaycastQuery& query) {
  // Set before the branch, so that the immediate cast and the queued copy both see it.
  query.mode = mode;
  if (!query.callback) {
    cast(scene, ray, filter, query);
    return;
  }
  RayResult& r = queue(RayResult::TEST, scene, filter);
  r.origin = ray.origin;
  r.direction = ray.direction;
  r.length = ray.length;
  r.ray = query;
  // A callback may ask again with the query cancel handed it, whose flag is still set.
  r.ray.cancelled = false;
}

void PhysicsQueries::overlap(const physics::Scene& scene, const OverlapShape& shape, const QueryFilter& filter,
                             OverlapQuery& query) {
  if (!query.callback) {
    find(scene, shape, filter, query);
    return;
  }
  RayResult& r = queue(RayResult::OVERLAP, scene, filter);
  r.shape = shape;
  r.overlap = query;
  r.overlap.cancelled = false;
}

RayResult& PhysicsQueries::queue(u32 kind, const physics::Scene& scene, const QueryFilter& filter) {
  RayResult* r = _records->make_new<RayResult>(kind, _answers);
  r->filter = filter;
  // Only the address is kept: the scene must outlive the run of this record, or cancel must come
  // first, which does not touch it.
  r->scene = &scene;
  _collecting->push_back(r);
  return *r;
}

void PhysicsQueries::update(LineObject& rays, bool draw) {
  // The batch to run now; the answers of the last one go out first, and queries asked by their
  // callbacks collect for the next update.
  Vector<RayResult*>* batch = _collecting;
  // Delivery works on a copy, which frees the finished list to collect what the callbacks ask. A
  // query asked before update 1 runs in update 1 and is delivered here in update 2.
  _delivering = *_finished;
  _finished->clear();
  _collecting = _finished;
  _finished = batch;
  for (RayResult* r : _delivering) {
    deliver(*r, rays, draw);
    free(r);
  }
  _delivering.clear();
  if (!draw)
    rays.reset();
  // Must follow delivery and precede the run: a later actor allocated at a forgotten address would
  // otherwise be taken for a destroyed one.
  clear_forgotten();
  run(*batch);
}

void PhysicsQueries::run(Vector<RayResult*>& batch) {
  const u32 n = batch.size();
  if (n == 0)
    return;
  if (!_jobs) {
    for (RayResult* r : batch)
      r->execute();
    return;
  }
  _workload->set_count(n);
  // The input is the batch's own array of pointers, so the batch must not change until the wait
  // below returns.
  _workload->streams().set_input(PHYSICS_JOB_TASKS, {batch.data(), n, sizeof(RayResult*)});
  _jobs->wait(_jobs->run(*_workload));
}

void PhysicsQueries::deliver(RayResult& r, LineObject& rays, bool draw) {
  auto gone = [&](Actor* a) { return a && _forgotten.has(a); };
  if (r.kind == RayResult::OVERLAP) {
    Vector<Actor*>& actors = r.overlap.actors;
    for (u32 i = 0; i < actors.size();) {
      // After an erase another actor takes index i, so i advances only past one that is kept.
      if (gone(actors[i]))
        actors.erase(&actors[i]);
      else
        ++i;
    }
    r.overlap.callback(r.overlap);
    return;
  }
  if (r.kind != RayResult::TEST) {
    XERROR("%s", "");
    return;
  }
  RaycastQuery& q = r.ray;
  // Unlike an overlap, a ray keeps its hit: `hit`, position and normal stay valid and only the
  // actor becomes null.
  if (gone(q.actor))
    q.actor = nullptr;
  for (RaycastHit& h : q.hits) {
    if (gone(h.actor))
      h.actor = nullptr;
  }
  if (draw && finite(r.origin) && finite(r.direction)) {
    // NaN needs its own test because it never compares greater. A length of FLT_MAX or NaN is
    // drawn as 1000, one of 50 as 50.
    const f32 length = std::isnan(r.length) || r.length > MAX_DRAWN_RAY ? MAX_DRAWN_RAY : r.length;
    const Vector3& o = r.origin;
    const Vector3 end{o.x + r.direction.x * length, o.y + r.direction.y * length, o.z + r.direction.z * length};
    if (!q.hit) {
      rays.add_line(RAY_MISS, o, end);
    } else if (q.mode == RaycastQuery::ANY) {
      // Mode ANY yields no position, so the whole ray is drawn in the hit colour.
      rays.add_line(RAY_HIT, o, end);
    } else if (q.mode == RaycastQuery::CLOSEST) {
      rays.add_line(RAY_HIT, o, q.position);
      rays.add_circle(RAY_HIT, q.position, 0.1f, q.normal, 12);
    } else {
      for (const RaycastHit& h : q.hits) {
        rays.add_line(RAY_HIT, o, h.position);
        rays.add_circle(RAY_HIT, h.position, 0.1f, h.normal, 12);
      }
    }
  }
  // Comes last because the callback may change the query that the drawing reads.
  q.callback(q);
}

void PhysicsQueries::free(RayResult* r) { _records->make_delete(r); }

void PhysicsQueries::forget(Actor* actor) {
  // Queries still collecting have not been cast and name no actor, so with no answers waiting
  // there is nothing to remember.
  if (_finished->empty() && _delivering.empty())
    return;
  _forgotten.make_room();
  // Keeps the list free of duplicates, so that clear_forgotten erases each actor from the set
  // once.
  if (!_forgotten.has(actor)) {
    _forgotten.insert(actor);
    _forgotten_list.push_back(actor);
  }
}

void PhysicsQueries::clear_forgotten() {
  for (Actor* a : _forgotten_list)
    _forgotten.erase(a);
  _forgotten_list.clear();
}

void PhysicsQueries::cancel() {
  Vector<RayResult*> pending(*_records);
  // Callbacks may ask new queries, so this repeats until a round adds none.
  while (!_finished->empty() || !_collecting->empty()) {
    // Asked earlier: the batch that ran, then the queries collected since.
    pending = *_finished;
    for (RayResult* r : *_collecting)
      pending.push_back(r);
    // Emptied before the callbacks, so that the lists hold only new queries afterwards and no
    // record is freed twice.
    _finished->clear();
    _collecting->clear();
    for (RayResult* r : pending) {
      if (r->kind == RayResult::TEST) {
        RaycastQuery& q = r->ray;
        q.cancelled = true;
        // Results are wiped without consulting the forgotten actors, so no pointer to a destroyed
        // one gets out.
        q.hit = false;
        q.actor = nullptr;
        q.hits.clear();
        q.callback(q);
      } else {
        r->overlap.cancelled = true;
        r->overlap.actors.clear();
        r->overlap.callback(r->overlap);
      }
      free(r);
    }
  }
  clear_forgotten();
}

}  // namespace tundra
