#include "platform/physics/query.h"

#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpa2.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>

#include <cmath>

#include "platform/physics/bullet/meshes.h"
#include "platform/physics/bullet/scene_internal.h"

namespace tundra::physics {

namespace {

// Directions shorter than this make no ray.
constexpr f32 MIN_DIRECTION = 1e-4f;
// The scene's bounds are widened by this much before rays are clipped to them.
constexpr btScalar BOUNDS_MARGIN = 1.0f;

// The nodes of a tree walk still to visit; most walks fit in the fixed part.
class NodeStack {
public:
  ~NodeStack() {
    if (_heap)
      btAlignedFree(_heap);
  }
  bool empty() const { return _size == 0; }
  const btDbvtNode* pop() { return data()[--_size]; }
  void push(const btDbvtNode* n) {
    if (_size == _capacity)
      grow();
    data()[_size++] = n;
  }

private:
  const btDbvtNode** data() { return _heap ? _heap : _fixed; }
  void grow() {
    const u32 capacity = _capacity * 2;
    auto** heap = static_cast<const btDbvtNode**>(btAlignedAlloc(sizeof(btDbvtNode*) * capacity, 16));
    for (u32 i = 0; i < _size; ++i)
      heap[i] = data()[i];
    if (_heap)
      btAlignedFree(_heap);
    _heap = heap;
    _capacity = capacity;
  }

  const btDbvtNode* _fixed[128];
  const btDbvtNode** _heap = nullptr;
  u32 _size = 0;
  u32 _capacity = 128;
};

const btDbvtBroadphase& broadphase(const Scene& scene) {
  return *static_cast<const btDbvtBroadphase*>(static_cast<const BulletScene&>(scene).broadphase);
}

// One shape a query may find: what it is, where it is in the world, and its actor.
struct Candidate {
  const ShapeInfo* info;
  btTransform pose;
  BulletActor* actor;
};

bool finds(const QueryFilter& f, const ShapeInfo& s, u32 skip_flags) {
  if (s.flags & (SHAPE_TRIGGER | SHAPE_DISABLE_SCENE_QUERIES | skip_flags))
    return false;
  return ((f.is & s.collides_with) | (f.collides_with & s.is)) != 0;
}

// Hands every shape of the object that the filter lets the query find to visit.
template <typename Visit>
void visit_shapes(const btCollisionObject* object, const QueryFilter& f, u32 skip_flags, Visit&& visit) {
  auto* a = static_cast<BulletActor*>(object->getUserPointer());
  if (!a || a->proxy)
    return;
  const u32 type = a->body ? QUERY_DYNAMIC : QUERY_STATIC;
  if (!(f.shapes & type))
    return;
  const btTransform& pose = object->getWorldTransform();
  const i32 sensor = object->getUserIndex();
  if (sensor > 0) {
    const ShapeInfo& info = a->sensors[sensor - 1]->info;
    if (finds(f, info, skip_flags))
      visit(Candidate{&info, pose, a});
    return;
  }
  if (a->parts.size() == 0)
    return;
  if (!a->shape->isCompound()) {
    if (finds(f, a->parts[0], skip_flags))
      visit(Candidate{&a->parts[0], pose, a});
    return;
  }
  const auto* compound = static_cast<const btCompoundShape*>(a->shape);
  for (i32 i = 0; i < a->parts.size(); ++i) {
    if (finds(f, a->parts[i], skip_flags))
      visit(Candidate{&a->parts[i], pose * compound->getChildTransform(i), a});
  }
}

// Both trees of the broadphase, walked into every leaf whose volume `enter` accepts. `enter` is
// asked anew for every node, so a walk may narrow itself as it goes; `leaf` returns false to
// stop the walk.
template <typename Enter, typename Leaf>
void walk(const Scene& scene, Enter&& enter, Leaf&& leaf) {
  const btDbvtBroadphase& bp = broadphase(scene);
  NodeStack stack;
  for (const btDbvt& set : bp.m_sets) {
    if (set.m_root)
      stack.push(set.m_root);
    while (!stack.empty()) {
      const btDbvtNode* n = stack.pop();
      if (!enter(n->volume))
        continue;
      if (n->isinternal()) {
        stack.push(n->childs[1]);
        stack.push(n->childs[0]);
        continue;
      }
      const auto* proxy = static_cast<const btBroadphaseProxy*>(n->data);
      if (!leaf(static_cast<const btCollisionObject*>(proxy->m_clientObject)))
        return;
    }
  }
}

// The parameter range [t0, t1] of origin + t direction inside the box; false when none.
bool clip(const btVector3& origin, const btVector3& inverse, const btVector3& lo, const btVector3& hi, btScalar& t0,
          btScalar& t1) {
  for (i32 k = 0; k < 3; ++k) {
    btScalar a = (lo[k] - origin[k]) * inverse[k];
    btScalar b = (hi[k] - origin[k]) * inverse[k];
    if (a > b)
      btSwap(a, b);
    // A direction of 0 along the axis gives infinities of either sign, or NaN when the origin is
    // on a face; NaN leaves the range as it is.
    if (a > t0)
      t0 = a;
    if (b < t1)
      t1 = b;
    if (t0 > t1)
      return false;
  }
  return true;
}

// Spheres and capsules are solved in double precision in the world's frame: near a tangent the
// hit moves many times further than the ray's rounding, and a shape's rotation (orthonormal to
// float precision only) would shift it by as much (a sphere 13 m away came out 0.2 mm off).
struct D3 {
  f64 x, y, z;
};
D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 operator*(D3 a, f64 s) { return {a.x * s, a.y * s, a.z * s}; }
f64 dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
D3 to_d3(const btVector3& v) { return {v.x(), v.y(), v.z()}; }
btVector3 to_bt(D3 a) { return btVector3(btScalar(a.x), btScalar(a.y), btScalar(a.z)); }

struct PreciseRay {
  D3 origin;
  D3 direction;
  f64 length;
};

// A ray in some frame: origin, unit direction, the inverse of the direction and the furthest
// distance still of interest.
struct LocalRay {
  btVector3 origin;
  btVector3 direction;
  btScalar length;
  PreciseRay precise;  // in the world's frame
};

struct LocalHit {
  btScalar t;
  btVector3 normal;  // in the shape's frame
};

bool ray_sphere(const PreciseRay& r, D3 centre, f64 radius, LocalHit& hit) {
  const D3 m = r.origin - centre;
  const f64 c = dot(m, m) - radius * radius;
  if (c <= 0.0) {
    hit = {0.0f, -to_bt(r.direction)};
    return true;
  }
  const f64 b = dot(m, r.direction);
  if (b > 0.0)
    return false;
  const f64 disc = b * b - c;
  if (disc < 0.0)
    return false;
  const f64 t = -b - std::sqrt(disc);
  if (t > r.length)
    return false;
  hit = {btScalar(t), to_bt((m + r.direction * t) * (1.0 / radius))};
  return true;
}

bool ray_box(const LocalRay& r, const btVector3& half, LocalHit& hit) {
  btScalar t0 = 0.0f, t1 = r.length;
  i32 axis = -1;
  for (i32 k = 0; k < 3; ++k) {
    const btScalar o = r.origin[k], d = r.direction[k];
    if (btFabs(d) < SIMD_EPSILON) {
      if (o < -half[k] || o > half[k])
        return false;
      continue;
    }
    btScalar a = (-half[k] - o) / d, b = (half[k] - o) / d;
    if (a > b)
      btSwap(a, b);
    if (a > t0) {
      t0 = a;
      axis = k;
    }
    if (b < t1)
      t1 = b;
    if (t0 > t1)
      return false;
  }
  if (axis < 0) {
    hit = {0.0f, -r.direction};
    return true;
  }
  btVector3 n(0, 0, 0);
  n[axis] = r.direction[axis] > 0.0f ? -1.0f : 1.0f;
  hit = {t0, n};
  return true;
}

// A capsule of the radius around the segment from centre - axis half to centre + axis half.
bool ray_capsule(const PreciseRay& r, D3 centre, D3 axis, f64 radius, f64 half, LocalHit& hit) {
  const D3 m = r.origin - centre;
  const D3& d = r.direction;
  const f64 md = dot(m, axis), dd = dot(d, axis);
  {
    const f64 y = md < -half ? -half : md > half ? half : md;
    const D3 off = m - axis * y;
    if (dot(off, off) <= radius * radius) {
      hit = {0.0f, -to_bt(d)};
      return true;
    }
  }
  bool found = false;
  f64 best = r.length;
  // The side: the parts across the axis meet at the radius, along it inside the segment.
  const D3 mp = m - axis * md, dp = d - axis * dd;
  const f64 a = dot(dp, dp);
  if (a > 1e-12) {
    const f64 b = dot(mp, dp);
    const f64 c = dot(mp, mp) - radius * radius;
    const f64 disc = b * b - a * c;
    if (disc >= 0.0) {
      const f64 t = (-b - std::sqrt(disc)) / a;
      const f64 y = md + dd * t;
      if (t >= 0.0 && t <= best && y >= -half && y <= half) {
        best = t;
        hit = {btScalar(t), to_bt((mp + dp * t) * (1.0 / radius))};
        found = true;
      }
    }
  }
  for (const f64 end : {-half, half}) {
    LocalHit h;
    if (ray_sphere(PreciseRay{r.origin, d, best}, centre + axis * end, radius, h) && h.t <= best) {
      best = h.t;
      hit = h;
      found = true;
    }
  }
  return found;
}

// The solid hull of the mesh's faces: the ray's range inside every face's half space.
bool ray_convex(const LocalRay& r, const BulletConvexMesh& m, LocalHit& hit) {
  const f32* p = m.positions;
  btVector3 centre(0, 0, 0);
  for (u32 i = 0; i < m.vertices; ++i)
    centre += btVector3(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
  centre /= btScalar(m.vertices);
  btScalar t0 = 0.0f, t1 = r.length;
  btVector3 normal(0, 0, 0);
  bool entered = false;
  for (u32 t = 0; t < m.triangles; ++t) {
    const u32* tri = m.indices + 3 * t;
    const btVector3 a(p[3 * tri[0]], p[3 * tri[0] + 1], p[3 * tri[0] + 2]);
    const btVector3 b(p[3 * tri[1]], p[3 * tri[1] + 1], p[3 * tri[1] + 2]);
    const btVector3 c(p[3 * tri[2]], p[3 * tri[2] + 1], p[3 * tri[2] + 2]);
    btVector3 n = (b - a).cross(c - a);
    const btScalar len = n.length();
    if (len < SIMD_EPSILON)
      continue;
    n /= len;
    if (n.dot(a - centre) < 0.0f)
      n = -n;
    const btScalar distance = n.dot(r.origin - a);  // positive outside
    const btScalar denom = n.dot(r.direction);
    if (btFabs(denom) < SIMD_EPSILON) {
      if (distance > 0.0f)
        return false;
      continue;
    }
    const btScalar s = -distance / denom;
    if (denom < 0.0f) {
      if (s > t0) {
        t0 = s;
        normal = n;
        entered = true;
      }
    } else if (s < t1) {
      t1 = s;
    }
    if (t0 > t1)
      return false;
  }
  hit = {t0, entered ? normal : -r.direction};
  return true;
}

struct NearestTriangle : btTriangleRaycastCallback {
  using btTriangleRaycastCallback::btTriangleRaycastCallback;
  bool found = false;
  btVector3 normal{0, 0, 0};
  btScalar reportHit(const btVector3& n, btScalar fraction, int, int) override {
    found = true;
    normal = n;
    return fraction;  // later hits must be nearer
  }
};

bool ray_mesh(const LocalRay& r, BulletTriangleMesh& m, LocalHit& hit) {
  const btVector3 to = r.origin + r.direction * r.length;
  NearestTriangle nearest(r.origin, to);
  m.bvh->performRaycast(&nearest, r.origin, to);
  if (!nearest.found)
    return false;
  hit = {nearest.m_hitFraction * r.length, nearest.normal.normalized()};
  return true;
}

// The ray against one shape, in the world: distance, position and normal.
bool ray_shape(const LocalRay& world, const Candidate& c, RayHit& out) {
  const btMatrix3x3& basis = c.pose.getBasis();
  const LocalRay r{(world.origin - c.pose.getOrigin()) * basis, world.direction * basis, world.length, world.precise};
  const ShapeInfo& s = *c.info;
  LocalHit hit;
  bool found = false;
  bool world_frame = false;
  switch (s.kind) {
    case SHAPE_SPHERE:
      found = ray_sphere(world.precise, to_d3(c.pose.getOrigin()), s.geometry[0], hit);
      world_frame = true;
      break;
    case SHAPE_CAPSULE: {
      D3 axis = to_d3(basis.getColumn(1));
      axis = axis * (1.0 / std::sqrt(dot(axis, axis)));
      found = ray_capsule(world.precise, to_d3(c.pose.getOrigin()), axis, s.geometry[0], f64(s.geometry[1]) * 0.5, hit);
      world_frame = true;
      break;
    }
    case SHAPE_BOX:
      found = ray_box(r, btVector3(s.geometry[0], s.geometry[1], s.geometry[2]), hit);
      break;
    case SHAPE_CONVEX:
      found = ray_convex(r, *static_cast<BulletConvexMesh*>(static_cast<ConvexMesh*>(s.mesh)), hit);
      break;
    default:
      found = ray_mesh(r, *static_cast<BulletTriangleMesh*>(static_cast<TriangleMesh*>(s.mesh)), hit);
      break;
  }
  if (!found || hit.t > world.length)
    return false;
  const btVector3 p = to_bt(world.precise.origin + world.precise.direction * f64(hit.t));
  const btVector3 n = world_frame ? hit.normal : basis * hit.normal;
  out.position = Vector3{p.x(), p.y(), p.z()};
  out.normal = Vector3{n.x(), n.y(), n.z()};
  out.distance = hit.t;
  out.actor = c.actor;
  return true;
}

// The ray in the world, its length clipped to the scene's bounds; false when it cannot hit
// anything (not finite, negative, too short a direction, or outside the bounds).
bool world_ray(const Scene& scene, const QueryRay& q, LocalRay& r) {
  const f32 numbers[] = {q.origin.x, q.origin.y, q.origin.z, q.direction.x, q.direction.y, q.direction.z};
  for (f32 v : numbers) {
    if (!std::isfinite(v))
      return false;
  }
  if (!std::isfinite(q.length) || q.length < 0.0f)
    return false;
  const btVector3 d(q.direction.x, q.direction.y, q.direction.z);
  const btScalar len = d.length();
  if (!(len >= MIN_DIRECTION))
    return false;
  r.origin = btVector3(q.origin.x, q.origin.y, q.origin.z);
  r.direction = d / len;
  r.precise.origin = to_d3(r.origin);
  r.precise.direction = to_d3(d) * (1.0 / std::sqrt(dot(to_d3(d), to_d3(d))));
  const btDbvtBroadphase& bp = broadphase(scene);
  bool any = false;
  btVector3 lo, hi;
  for (const btDbvt& set : bp.m_sets) {
    if (!set.m_root)
      continue;
    const btVector3 mins = set.m_root->volume.Mins(), maxs = set.m_root->volume.Maxs();
    if (!any) {
      lo = mins;
      hi = maxs;
    } else {
      lo.setMin(mins);
      hi.setMax(maxs);
    }
    any = true;
  }
  if (!any)
    return false;
  const btVector3 margin(BOUNDS_MARGIN, BOUNDS_MARGIN, BOUNDS_MARGIN);
  const btVector3 inverse(btScalar(1) / r.direction.x(), btScalar(1) / r.direction.y(), btScalar(1) / r.direction.z());
  btScalar t0 = 0.0f, t1 = q.length;
  if (!clip(r.origin, inverse, lo - margin, hi + margin, t0, t1))
    return false;
  r.length = t1;
  r.precise.length = t1;
  return true;
}

// Hands each hit on a shape whose bounds the ray crosses to `hit`, which returns false to stop
// and may shorten the ray (its second argument) as it goes. Nothing when the ray cannot be cast.
template <typename Hit>
void cast(const Scene& scene, const QueryRay& ray, const QueryFilter& f, Hit&& hit) {
  LocalRay r;
  if (!world_ray(scene, ray, r))
    return;
  const btVector3 inverse(btScalar(1) / r.direction.x(), btScalar(1) / r.direction.y(), btScalar(1) / r.direction.z());
  bool go_on = true;
  walk(
      scene,
      [&](const btDbvtVolume& v) {
        btScalar t0 = 0.0f, t1 = r.length;
        return clip(r.origin, inverse, v.Mins(), v.Maxs(), t0, t1);
      },
      [&](const btCollisionObject* o) {
        visit_shapes(o, f, SHAPE_DISABLE_RAYCASTING, [&](const Candidate& c) {
          RayHit h;
          if (go_on && ray_shape(r, c, h))
            go_on = hit(h, r);
        });
        return go_on;
      });
}

}  // namespace

bool raycast_closest(const Scene& scene, const QueryRay& ray, const QueryFilter& filter, RayHit& hit) {
  bool found = false;
  cast(scene, ray, filter, [&](const RayHit& h, LocalRay& r) {
    // Equally near hits keep the first one found.
    if (!found || h.distance < hit.distance) {
      hit = h;
      found = true;
      r.length = h.distance;
      r.precise.length = h.distance;
    }
    return true;
  });
  return found;
}

bool raycast_any(const Scene& scene, const QueryRay& ray, const QueryFilter& filter) {
  bool found = false;
  cast(scene, ray, filter, [&](const RayHit&, LocalRay&) {
    found = true;
    return false;
  });
  return found;
}

u32 raycast_all(const Scene& scene, const QueryRay& ray, const QueryFilter& filter,
                void (*on_hit)(void* context, const RayHit& hit), void* context) {
  u32 count = 0;
  cast(scene, ray, filter, [&](const RayHit& h, LocalRay&) {
    on_hit(context, h);
    ++count;
    return true;
  });
  return count;
}

namespace {

// A shape as a convex core (without margin) and a radius around it.
struct Core {
  const btConvexShape* shape;
  btScalar radius;
};

// Whether the two cores come within the sum of their radii; touching counts.
bool cores_meet(const Core& a, const btTransform& ta, const Core& b, const btTransform& tb) {
  btGjkEpaSolver2::sResults result;
  btVector3 guess = tb.getOrigin() - ta.getOrigin();
  if (guess.fuzzyZero())
    guess.setValue(1, 0, 0);
  if (!btGjkEpaSolver2::Distance(a.shape, ta, b.shape, tb, guess, result))
    return true;  // the cores overlap (or touch, where the solver gives up)
  return result.distance <= a.radius + b.radius;
}

// The query volume as a core on its own frame.
struct QueryVolume {
  QueryVolume(const OverlapVolume& v) {
    if (v.kind == OVERLAP_BOX) {
      box.setMargin(0.0f);
      box.setImplicitShapeDimensions(btVector3(v.half_extents.x, v.half_extents.y, v.half_extents.z));
      core = {&box, 0.0f};
      pose = btTransform(to_bullet(v.rotation).getBasis(), btVector3(v.a.x, v.a.y, v.a.z));
      return;
    }
    const btVector3 a(v.a.x, v.a.y, v.a.z);
    const btVector3 b = v.kind == OVERLAP_CAPSULE ? btVector3(v.b.x, v.b.y, v.b.z) : a;
    const btVector3 axis = b - a;
    const btScalar length = axis.length();
    // The capsule lies along the y axis of its frame.
    btMatrix3x3 basis = btMatrix3x3::getIdentity();
    if (length > SIMD_EPSILON) {
      const btVector3 y = axis / length;
      btVector3 x, z;
      btPlaneSpace1(y, z, x);
      basis.setValue(x.x(), y.x(), z.x(), x.y(), y.y(), z.y(), x.z(), y.z(), z.z());
    }
    segment.setImplicitShapeDimensions(btVector3(0, length * 0.5f, 0));
    segment.setMargin(0.0f);
    core = {&segment, v.radius};
    pose = btTransform(basis, (a + b) * 0.5f);
  }

  btBoxShape box{btVector3(1, 1, 1)};
  // A capsule of radius 0: the segment alone (a point for spheres).
  btCapsuleShape segment{0.0f, 0.0f};
  Core core{nullptr, 0.0f};
  btTransform pose;
};

// Whether the volume overlaps some triangle of the mesh.
bool overlaps_mesh(const QueryVolume& q, const btTransform& mesh_pose, BulletTriangleMesh& m) {
  struct Any : btTriangleCallback {
    const Core* query;
    btTransform pose;  // of the query in the mesh's frame
    bool found = false;
    void processTriangle(btVector3* v, int, int) override {
      if (found)
        return;
      btTriangleShape triangle(v[0], v[1], v[2]);
      triangle.setMargin(0.0f);
      found = cores_meet(*query, pose, Core{&triangle, 0.0f}, btTransform::getIdentity());
    }
  } any;
  any.query = &q.core;
  any.pose = mesh_pose.inverseTimes(q.pose);
  btVector3 lo, hi;
  q.core.shape->getAabb(any.pose, lo, hi);
  const btVector3 r(q.core.radius, q.core.radius, q.core.radius);
  m.bvh->processAllTriangles(&any, lo - r, hi + r);
  return any.found;
}

bool overlaps(const QueryVolume& q, const Candidate& c) {
  const ShapeInfo& s = *c.info;
  switch (s.kind) {
    case SHAPE_SPHERE: {
      btCapsuleShape point(0.0f, 0.0f);
      point.setMargin(0.0f);
      return cores_meet(q.core, q.pose, Core{&point, s.geometry[0]}, c.pose);
    }
    case SHAPE_BOX: {
      btBoxShape box(btVector3(s.geometry[0], s.geometry[1], s.geometry[2]));
      box.setMargin(0.0f);
      box.setImplicitShapeDimensions(btVector3(s.geometry[0], s.geometry[1], s.geometry[2]));
      return cores_meet(q.core, q.pose, Core{&box, 0.0f}, c.pose);
    }
    case SHAPE_CAPSULE: {
      btCapsuleShape segment(0.0f, s.geometry[1]);
      segment.setMargin(0.0f);
      return cores_meet(q.core, q.pose, Core{&segment, s.geometry[0]}, c.pose);
    }
    case SHAPE_CONVEX: {
      const btConvexHullShape* hull = static_cast<BulletConvexMesh*>(static_cast<ConvexMesh*>(s.mesh))->shape;
      return cores_meet(q.core, q.pose, Core{hull, hull->getMargin()}, c.pose);
    }
    default:
      return overlaps_mesh(q, c.pose, *static_cast<BulletTriangleMesh*>(static_cast<TriangleMesh*>(s.mesh)));
  }
}

bool finite_volume(const OverlapVolume& v) {
  f32 sum = v.a.x + v.a.y + v.a.z + v.b.x + v.b.y + v.b.z + v.radius + v.half_extents.x + v.half_extents.y +
            v.half_extents.z;
  for (f32 x : v.rotation.v)
    sum += x;
  return std::isfinite(sum) && v.radius >= 0.0f && v.half_extents.x >= 0.0f && v.half_extents.y >= 0.0f &&
         v.half_extents.z >= 0.0f && v.kind <= OVERLAP_CAPSULE;
}

}  // namespace

void overlap(const Scene& scene, const OverlapVolume& volume, const QueryFilter& filter,
             void (*on_shape)(void* context, Actor* actor), void* context) {
  if (!finite_volume(volume))
    return;
  const QueryVolume q(volume);
  btVector3 lo, hi;
  q.core.shape->getAabb(q.pose, lo, hi);
  const btVector3 r(q.core.radius, q.core.radius, q.core.radius);
  lo -= r;
  hi += r;
  walk(
      scene, [&](const btDbvtVolume& v) { return Intersect(v, btDbvtVolume::FromMM(lo, hi)); },
      [&](const btCollisionObject* o) {
        visit_shapes(o, filter, 0, [&](const Candidate& c) {
          if (overlaps(q, c))
            on_shape(context, c.actor);
        });
        return true;
      });
}

}  // namespace tundra::physics
