#pragma once

#include "foundation/math/math_types.h"
#include "foundation/utility/types.h"

namespace tundra::physics {

class Actor;
class Scene;

// Which actors' shapes a query looks at; kinematic actors are dynamic.
enum QueryShapes : u32 { QUERY_STATIC = 1, QUERY_DYNAMIC = 2, QUERY_ALL = 3 };

// A query finds a shape when (is of the query AND collides_with of the shape) OR (collides_with
// of the query AND is of the shape) has a bit set. Triggers and controllers are never found, nor
// shapes with disable_scene_queries; rays also skip shapes with disable_raycasting.
struct QueryFilter {
  u32 shapes = QUERY_ALL;
  u64 is = 0;
  u64 collides_with = 0;
};

struct RayHit {
  Vector3 position;
  // The surface normal at the hit, facing the ray.
  Vector3 normal;
  f32 distance = 0.0f;
  Actor* actor = nullptr;
};

// A ray from origin along a unit direction for length; the length may be FLT_MAX (clipped to the
// scene's bounds). Shapes are solid: a ray starting inside a sphere, box, capsule or convex hits
// it at distance 0 with the normal against the ray; a triangle mesh is a surface.
struct QueryRay {
  Vector3 origin;
  Vector3 direction;
  f32 length = 0.0f;
};

// Overlap volumes, each given by its core and a radius around it.
enum OverlapKind : u32 { OVERLAP_SPHERE = 0, OVERLAP_BOX = 1, OVERLAP_CAPSULE = 2 };

struct OverlapVolume {
  u32 kind = OVERLAP_SPHERE;
  // Sphere: the centre; capsule: the two ends of its segment; box: the centre (in the pose).
  Vector3 a{0, 0, 0};
  Vector3 b{0, 0, 0};
  f32 radius = 0.0f;  // sphere and capsule
  // Box: half extents along the rows of the rotation (rows one to three of a row-vector matrix).
  Vector3 half_extents{0, 0, 0};
  Matrix4x4 rotation = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
};

// Queries read the scene and may run on any number of threads at once, as long as nothing
// changes the scene (no simulate, no actor made, moved or released) while they run. Answers do
// not depend on the thread or the order in which queries run.

// The nearest hit, if any.
bool raycast_closest(const Scene& scene, const QueryRay& ray, const QueryFilter& filter, RayHit& hit);
// Whether the ray hits anything; stops at the first hit found.
bool raycast_any(const Scene& scene, const QueryRay& ray, const QueryFilter& filter);
// Every shape the ray hits, one hit per shape (its nearest), in no particular order but the same
// every time; returns how many.
u32 raycast_all(const Scene& scene, const QueryRay& ray, const QueryFilter& filter,
                void (*on_hit)(void* context, const RayHit& hit), void* context);
// Every shape the volume overlaps (touching counts), handed with its actor; an actor with several
// such shapes comes several times.
void overlap(const Scene& scene, const OverlapVolume& volume, const QueryFilter& filter,
             void (*on_shape)(void* context, Actor* actor), void* context);

}  // namespace tundra::physics
