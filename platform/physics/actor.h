#pragma once

#include "foundation/math/math_types.h"
#include "foundation/utility/types.h"

namespace tundra::physics {

class Joint;

// Shape kinds, numbered as the shape records number them.
enum ShapeKind : u32 { SHAPE_SPHERE = 0, SHAPE_BOX = 1, SHAPE_CAPSULE = 2, SHAPE_TRIANGLE_MESH = 3, SHAPE_CONVEX = 4 };

// Shape flags, numbered as the shape templates number them.
enum ShapeFlag : u32 {
  SHAPE_DISABLE_COLLISION = 1u << 0,
  SHAPE_DISABLE_RAYCASTING = 1u << 1,
  SHAPE_DISABLE_RESPONSE = 1u << 2,
  SHAPE_DISABLE_SCENE_QUERIES = 1u << 3,
  SHAPE_SMOOTH_MESH_COLLISION = 1u << 4,
  SHAPE_SWEEP = 1u << 5,
  SHAPE_TRIGGER = 1u << 6,
};

// Actor flags, numbered as the actor templates number them.
enum ActorFlag : u32 {
  ACTOR_DYNAMIC = 1u << 0,
  ACTOR_KINEMATIC = 1u << 1,
  ACTOR_DISABLE_COLLISION = 1u << 2,
  ACTOR_DISABLE_RESPONSE = 1u << 3,
  ACTOR_FORCE_CONE_FRICTION = 1u << 4,
  ACTOR_DISABLE_GRAVITY = 1u << 5,
  ACTOR_FILTER_SLEEP_VELOCITIES = 1u << 6,
  ACTOR_ENERGY_SLEEP_TEST = 1u << 7,
};

// How add_force and add_torque apply their vector.
enum ForceMode : u32 { FORCE_IMPULSE = 0, FORCE_VELOCITY_CHANGE = 1 };

// How two touching materials' values combine; where the two differ, the larger wins.
enum Combine : u32 { COMBINE_AVERAGE = 0, COMBINE_MIN = 1, COMBINE_MULTIPLY = 2, COMBINE_MAX = 3 };

struct Material {
  f32 dynamic_friction = 0.0f;
  f32 static_friction = 0.0f;
  f32 restitution = 0.0f;
  u32 friction_combine = COMBINE_AVERAGE;
  u32 restitution_combine = COMBINE_AVERAGE;
};

// Poses are row-vector matrices: rows one to three the rotated axes, row four the translation.
struct ShapeDescriptor {
  u32 kind = SHAPE_SPHERE;
  // Sphere: radius; box: half extents; capsule: radius and height of the cylinder, along y.
  f32 geometry[3] = {0.0f, 0.0f, 0.0f};
  // Triangle mesh: a TriangleMesh; convex: a ConvexMesh. The actor holds a reference.
  void* mesh = nullptr;
  Matrix4x4 local_pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  u32 flags = 0;
  u64 is = 0;
  u64 collides_with = 0;
  u16 material = 0;
  f32 density = 1.0f;
};

struct ActorDescriptor {
  const ShapeDescriptor* shapes = nullptr;
  u32 shape_count = 0;
  Matrix4x4 pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  u32 flags = 0;
  // Dynamic actors: a mass above 0 replaces the shapes' (then an inertia of non-zero length
  // replaces theirs); components of the inertia below the fraction of the largest are raised.
  f32 mass = 0.0f;
  f32 inertia[3] = {0.0f, 0.0f, 0.0f};
  f32 minimum_inertia_fraction = 0.0f;
  // Rates per second: velocity x e^(-damping x t).
  f32 linear_damping = 0.0f;
  f32 angular_damping = 0.0f;
  void* user_data = nullptr;
  // What is reported of its contacts (ContactReport bits) and of its trigger shapes'
  // transitions (TriggerReport bits).
  u32 contact_report = 0;
  u32 trigger_report = 0;
};

// What drawing needs of one of an actor's shapes.
struct ShapeView {
  u32 kind = SHAPE_SPHERE;
  f32 geometry[3] = {0.0f, 0.0f, 0.0f};
  Matrix4x4 pose;  // in the world
  // Meshes: their vertices (3 floats each) and triangles (3 indices each).
  const f32* positions = nullptr;
  u32 vertex_count = 0;
  const u32* indices = nullptr;
  u32 triangle_count = 0;
};

// An actor of a scene, made and released through the scene.
class Actor {
public:
  Matrix4x4 global_pose() const;
  // Kinematic actors: where the actor is to be at the end of the next simulate, reached over its
  // sub-steps.
  void move_global_pose(const Matrix4x4& pose);
  // Dynamic actors that are not kinematic, and were not dropped from the simulation: the actor is
  // put at the pose at once (its rotation rows orthonormal, its translation within Scene::RANGE),
  // keeping its velocities, and woken. Nothing for the others.
  void set_global_pose(const Matrix4x4& pose);
  bool is_dynamic() const;
  bool is_kinematic() const;
  bool is_sleeping() const;
  // Dynamic actors only.
  void set_kinematic(bool kinematic);
  f32 mass() const;
  Vector3 mass_space_inertia() const;
  Vector3 linear_velocity() const;
  void set_linear_velocity(const Vector3& v);
  Vector3 angular_velocity() const;
  void set_angular_velocity(const Vector3& v);
  // Velocity of a point of the actor given in the world; zero for static actors.
  Vector3 point_velocity(const Vector3& world_point) const;

  // Dynamic actors that are not kinematic; nothing for the others. FORCE_IMPULSE adds an
  // impulse, FORCE_VELOCITY_CHANGE changes the velocity whatever the mass (at a point: an impulse
  // of the change times the mass); both wake the actor.
  void add_force(const Vector3& force, u32 mode);
  void add_force_at(const Vector3& force, const Vector3& world_point, u32 mode);
  // FORCE_IMPULSE: an angular impulse; FORCE_VELOCITY_CHANGE: a change of angular velocity.
  void add_torque(const Vector3& torque, u32 mode);
  // The linear and angular velocities the actor would have after add_force (at the world point
  // when one is given) or add_torque with these arguments; the actor is unchanged. Actors that
  // add_force does not move keep their velocities. Infinite or NaN where the sums overflow.
  void velocities_after_force(const Vector3& force, const Vector3* world_point, u32 mode, Vector3& linear,
                              Vector3& angular) const;
  Vector3 angular_velocity_after_torque(const Vector3& torque, u32 mode) const;

  // ACTOR_DISABLE_COLLISION: the actor's shapes pair with nothing while it is raised; pairs
  // that touch end when it is raised and are found anew when it is cleared.
  bool collision_disabled() const;
  void set_collision_disabled(bool disabled);
  // ACTOR_DISABLE_GRAVITY of dynamic actors (false and nothing for static ones).
  bool gravity_disabled() const;
  void set_gravity_disabled(bool disabled);
  // Rates per second as the descriptor gives them; 0 and nothing for static actors.
  f32 linear_damping() const;
  void set_linear_damping(f32 damping);
  f32 angular_damping() const;
  void set_angular_damping(f32 damping);
  // A sleeping dynamic actor wakes; it may fall asleep again once it has rested `seconds`.
  void wake_up(f32 seconds);

  void* user_data() const;
  u32 shape_count() const;
  // The joints holding the actor (broken ones included, until they are released).
  u32 joint_count() const;
  const Joint* joint(u32 index) const;
  ShapeView shape(u32 index) const;

protected:
  Actor() = default;
  ~Actor() = default;
};

}  // namespace tundra::physics
