#pragma once

#include <cfloat>

#include "engine/physics/physics_properties.h"
#include "engine/scene/scene_graph.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"
#include "foundation/utility/id_string.h"

namespace tundra {

namespace key_table {
struct Table;
}

class DynamicConfigValue;
class InputArchive;
class MeshGeometry;
class OutputArchive;
class PhysicsSDK;

enum ShapeType : u32 {
  SHAPE_SPHERE = 0,
  SHAPE_BOX = 1,
  SHAPE_CAPSULE = 2,
  SHAPE_MESH = 3,    // triangle mesh
  SHAPE_CONVEX = 4,
  SHAPE_TYPE_COUNT = 5,
};

// The script callbacks of an actor, in the order records keep them.
enum ActorCallback : u32 {
  ON_START_TOUCH = 0,
  ON_END_TOUCH = 1,
  ON_TRIGGER_ENTER = 2,
  ON_TRIGGER_LEAVE = 3,
  ON_TRIGGER_STAY = 4,
  ACTOR_CALLBACK_COUNT = 5,
};

// The physics file's key of an actor's callback ("on_start_touch").
const char* actor_callback_key(ActorCallback callback);

// A mesh instance of a unit as the unit compiler finds it: the name of its node, the node and the
// geometry it draws.
struct Renderable {
  IdString32 name;
  SceneGraphNodeRef node;
  const MeshGeometry* geometry;
};

// A compiled shape, held in its actor's vector.
struct ShapeResource {
  explicit ShapeResource(Allocator& a) : cooked(a) {}

  u32 type = SHAPE_SPHERE;
  // Sphere: radius; box: half extents; capsule: radius, height (along its y axis).
  f32 geometry[3] = {0.0f, 0.0f, 0.0f};
  // Mesh and convex: the SDK mesh (physics::TriangleMesh or physics::ConvexMesh) while the unit
  // resource is online, else null.
  void* mesh = nullptr;
  IdString32 material;
  IdString32 shape_template;
  Matrix4x4 local_pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  // Mesh and convex: the cooked bytes, emptied once the resource is online.
  Vector<u8> cooked;
  // Mesh and convex: the unit resource's own reference to its SDK mesh, from load to unload.
  void* loaded = nullptr;
};

// A shape fully resolved for one actor creation.
struct ShapeDesc {
  u32 type = SHAPE_SPHERE;
  f32 geometry[3] = {0.0f, 0.0f, 0.0f};
  void* mesh = nullptr;
  MaterialProperties material;
  ShapeProperties shape;
  Matrix4x4 local_pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
};

// An actor fully resolved for one creation, on a scratch allocator.
struct ActorDesc {
  explicit ActorDesc(Allocator& a) : shapes(a) {}
  // Append a sphere or box with the identity local pose; the new shape's index.
  u32 add_sphere(f32 radius, const MaterialProperties& material, const ShapeProperties& shape);
  u32 add_box(const Vector3& half_extents, const MaterialProperties& material, const ShapeProperties& shape);

  bool enabled = true;
  Vector<ShapeDesc> shapes;
  ActorProperties actor;
  IdString32 callbacks[ACTOR_CALLBACK_COUNT];
};

// A compiled actor of a unit resource, with its shapes.
struct ActorResource {
  explicit ActorResource(Allocator& a) : shapes(a) {}

  // Unit resource load, on the loader thread: makes the SDK meshes of the mesh and convex shapes
  // from their cooked bytes. Damaged bytes are a fatal error naming `resource`, the actor and the
  // shape; the meshes made so far are released and false returned.
  bool make_meshes(PhysicsSDK& sdk, const char* resource);
  // Online: publishes the meshes (made here when make_meshes did not run) and empties the cooked
  // bytes, keeping their storage.
  void create_meshes(PhysicsSDK& sdk);
  // Offline: clears the published pointers. The meshes live on for actors that still use them.
  void release_meshes(PhysicsSDK& sdk);
  // Unload: drops the resource's reference to each mesh; the last holder frees it.
  void destroy_meshes(PhysicsSDK& sdk);

  // Resolves the templates of the global physics properties into `desc`; the record is unchanged.
  void make_actor_desc(ActorDesc& desc) const;
  // The first name of the record that `properties` do not define: what it names ("actor
  // template", "shape template" or "material"), the name, and the index of its shape (-1 for the
  // actor's own template). False when every name is defined.
  bool find_undefined_name(const PhysicsProperties& properties, const char*& what, IdString32& name,
                           i32& shape) const;

  // The record as the unit resource stores it.
  void write(OutputArchive& archive) const;
  // Reads a record written by write into this new record. A count past the bytes left or an
  // unknown shape type is a fatal error naming `resource`, the actor and the shape; then false.
  bool read(InputArchive& archive, const char* resource);

  IdString32 name;
  IdString32 actor_template;
  IdString32 node;
  Matrix4x4 pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  Vector<ShapeResource> shapes;
  IdString32 callbacks[ACTOR_CALLBACK_COUNT];
  bool enabled = true;
};

enum JointType : u32 {
  JOINT_SPHERICAL = 0,
  JOINT_REVOLUTE = 1,
  JOINT_PRISMATIC = 2,
  JOINT_CYLINDRICAL = 3,
  JOINT_FIXED = 4,
  JOINT_DISTANCE = 5,
  JOINT_POINT_IN_PLANE = 6,
  JOINT_POINT_ON_LINE = 7,
  JOINT_TYPE_COUNT = 8,
};

struct JointSpring {
  f32 spring = 0.0f;
  f32 damper = 0.0f;
  f32 target = 0.0f;
};

struct JointMotor {
  f32 velocity_target = 0.0f;
  f32 max_force = 0.0f;
};

struct SphericalJointData {
  Vector3 swing_axis = {0.0f, 0.0f, 1.0f};
  f32 twist_low = -FLT_MAX;
  f32 twist_high = FLT_MAX;
  f32 swing_limit = -FLT_MAX;
  JointSpring twist_spring;
  JointSpring swing_spring;
  JointSpring joint_spring;
};

struct RevoluteJointData {
  f32 limit_low = -FLT_MAX;
  f32 limit_high = FLT_MAX;
  JointMotor motor;
  JointSpring spring;
};

struct DistanceJointData {
  f32 min_distance = -FLT_MAX;
  f32 max_distance = FLT_MAX;
  JointSpring spring;
};

// A compiled joint between two actors of a unit (a missing actor is the world).
struct JointDesc {
  enum Flags : u32 { USE_GLOBAL_ANCHOR = 1u << 0, USE_GLOBAL_AXIS = 1u << 1 };
  // Bytes of a stored joint before its type data, and of the type data of the types that have any.
  static constexpr u32 FIXED_SIZE = 125;
  static constexpr u32 SPHERICAL_SIZE = 60;
  static constexpr u32 REVOLUTE_SIZE = 28;
  static constexpr u32 DISTANCE_SIZE = 20;

  void write(OutputArchive& archive) const;
  // A joint type past the eight, or bytes that end inside the record, is a fatal error naming
  // `resource` and the joint; then false.
  bool read(InputArchive& archive, const char* resource);

  IdString32 name;
  bool enabled = true;
  IdString32 actor_1;
  IdString32 actor_2;
  Vector3 normal_1 = {1.0f, 0.0f, 0.0f};
  Vector3 normal_2 = {1.0f, 0.0f, 0.0f};
  Vector3 axis_1 = {0.0f, 0.0f, 1.0f};
  Vector3 axis_2 = {0.0f, 0.0f, 1.0f};
  Vector3 global_axis = {0.0f, 0.0f, 0.0f};
  Vector3 anchor_1 = {0.0f, 0.0f, 0.0f};
  Vector3 anchor_2 = {0.0f, 0.0f, 0.0f};
  Vector3 global_anchor = {0.0f, 0.0f, 0.0f};
  f32 max_force = FLT_MAX;
  f32 max_torque = FLT_MAX;
  u32 flags = 0;
  u32 type = JOINT_SPHERICAL;
  // Only the part of the type is stored and read.
  SphericalJointData spherical;
  RevoluteJointData revolute;
  DistanceJointData distance;
};

// A compiled character controller.
struct MoverDesc {
  static constexpr u32 SIZE = 28;  // bytes stored

  void write(OutputArchive& archive) const;
  // Bytes that end inside the record are a fatal error naming `resource`; then false.
  bool read(InputArchive& archive, const char* resource);

  f32 height = 2.0f;
  f32 radius = 0.5f;
  IdString32 collision_filter;
  f32 slope_limit = 0.707f;
  f32 step_offset = 0.5f;
  IdString32 on_actor_hit;
  IdString32 on_mover_hit;
};

// The compilers of one element of a unit's physics file ("actors", "joints", "movers"). Malformed
// elements are fatal errors naming `source` (the unit's physics file) and the element; where the
// reporter returns, the record keeps what was read.
namespace physics_source {
// Every key of a unit's physics file: its actors and their shapes, joints with their springs and
// motor, movers and collision pairs. The unit compile checks the file against it before it reads a
// value; the ranges are those of physics_rules where a rule has one.
const key_table::Table& keys();
}  // namespace physics_source

namespace actor_resource {
// `graph` is the unit's compiled scene graph with its world matrices computed.
void compile(ActorResource& actor, const DynamicConfigValue& element, const Vector<Renderable>& renderables,
             const SceneGraph& graph, const char* source);
}  // namespace actor_resource

namespace joint_desc {
void compile(JointDesc& joint, const DynamicConfigValue& element, const char* source);
}  // namespace joint_desc

namespace mover_desc {
void compile(MoverDesc& mover, const DynamicConfigValue& element, const char* source);
}  // namespace mover_desc

}  // namespace tundra
