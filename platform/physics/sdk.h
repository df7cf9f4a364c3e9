#pragma once

#include <stddef.h>

#include "foundation/math/math_types.h"
#include "foundation/utility/types.h"

namespace tundra::physics {

// Codes of UserOutputStream::report_error.
enum ErrorCode : i32 {
  ERROR_INVALID_PARAMETER = 1,
  ERROR_INVALID_OPERATION = 2,
  ERROR_OUT_OF_MEMORY = 3,
  ERROR_INTERNAL = 4,
  DEBUG_INFO = 205,
  DEBUG_WARNING = 206,
};

// Every block the layer and Bullet use comes from here, from any thread. Blocks must be aligned
// to ALIGNMENT bytes: Bullet keeps SIMD vectors in them.
class UserAllocator {
public:
  static constexpr u32 ALIGNMENT = 16;
  virtual ~UserAllocator() noexcept(false) = default;
  virtual void* malloc(size_t size) = 0;
  // Null p allocates; otherwise the block moves to one of the new size, keeping what fits.
  virtual void* realloc(void* p, size_t size) = 0;
  virtual void free(void* p) = 0;
  // A consistency check the owner may run; nothing by default.
  virtual void check() {}
};

// Where the layer reports. Called from the thread that made the failing call.
class UserOutputStream {
public:
  virtual ~UserOutputStream() = default;
  virtual void report_error(i32 code, const char* message, const char* file, i32 line) = 0;
  // Returns 0 to go on.
  virtual i32 report_assert_violation(const char* message, const char* file, i32 line) = 0;
  virtual void print(const char* message) = 0;
};

// Numbered SDK parameters.
enum Parameter : u32 {
  PARAMETER_CONTINUOUS_CD = 8,
  PARAMETER_VISUALIZATION_SCALE = 9,
  PARAMETER_VISUALIZE_WORLD_AXES = 10,
  PARAMETER_VISUALIZE_BODY_AXES = 11,
  PARAMETER_VISUALIZE_BODY_MASS_AXES = 12,
  PARAMETER_VISUALIZE_BODY_LIN_VELOCITY = 13,
  PARAMETER_VISUALIZE_BODY_ANG_VELOCITY = 14,
  PARAMETER_VISUALIZE_BODY_JOINT_GROUPS = 22,
  PARAMETER_VISUALIZE_JOINT_LOCAL_AXES = 27,
  PARAMETER_VISUALIZE_JOINT_WORLD_AXES = 28,
  PARAMETER_VISUALIZE_JOINT_LIMITS = 29,
  PARAMETER_VISUALIZE_CONTACT_POINT = 33,
  PARAMETER_VISUALIZE_CONTACT_NORMAL = 34,
  PARAMETER_VISUALIZE_CONTACT_ERROR = 35,
  PARAMETER_VISUALIZE_CONTACT_FORCE = 36,
  PARAMETER_VISUALIZE_ACTOR_AXES = 37,
  PARAMETER_VISUALIZE_COLLISION_AABBS = 38,
  PARAMETER_VISUALIZE_COLLISION_SHAPES = 39,
  PARAMETER_VISUALIZE_COLLISION_AXES = 40,
  PARAMETER_VISUALIZE_COLLISION_COMPOUNDS = 41,
  PARAMETER_VISUALIZE_COLLISION_VNORMALS = 42,
  PARAMETER_VISUALIZE_COLLISION_FNORMALS = 43,
  PARAMETER_VISUALIZE_COLLISION_EDGES = 44,
  PARAMETER_VISUALIZE_COLLISION_SPHERES = 45,
  PARAMETER_COUNT = 46,
};

class TriangleMesh;
class ConvexMesh;
class Scene;

// Volume, centre of mass and inertia (about the centre, in the mesh's axes) of a solid of unit
// density.
struct MassProperties {
  f64 volume = 0.0;
  f64 centre[3] = {0.0, 0.0, 0.0};
  f64 inertia[3][3] = {};
};

// The one SDK object of a process. It sends Bullet's allocations to the user allocator while it
// lives; a second live Sdk is fatal. Meshes are made from cooked bytes (cooking.h) on any thread;
// everything else belongs to the thread that made the Sdk.
class Sdk {
public:
  Sdk(UserAllocator& allocator, UserOutputStream& output);
  // Every mesh and every Bullet object must be gone: Bullet's allocation goes back to malloc.
  ~Sdk();
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;

  // Unknown parameters are reported as invalid and change nothing (0 read).
  void set_parameter(u32 parameter, f32 value);
  f32 parameter(u32 parameter) const;

  // A mesh from cooked bytes of the matching kind, with one reference, or null with a
  // description of what is wrong in *error (the bytes are checked whole: no length is trusted).
  TriangleMesh* create_triangle_mesh(const void* cooked, u64 size, const char** error);
  ConvexMesh* create_convex_mesh(const void* cooked, u64 size, const char** error);
  // Each drops one reference; the last frees the mesh.
  void release_triangle_mesh(TriangleMesh* mesh);
  void release_convex_mesh(ConvexMesh* mesh);
  // Meshes not freed yet.
  u32 mesh_count() const;

  // A scene with gravity (0, 0, -9.82) and nothing in it; released once, before the Sdk.
  Scene* create_scene();
  void release_scene(Scene* scene);
  u32 scene_count() const;

  UserAllocator& allocator() const { return *_allocator; }
  UserOutputStream& output() const { return *_output; }

private:
  UserAllocator* _allocator;
  UserOutputStream* _output;
  f32 _parameters[PARAMETER_COUNT];
};

// A triangle mesh made from cooked bytes. Static actors collide with its bounding-volume tree;
// moving ones with a form made at their first use and shared from then on. Opaque: the layer
// derives the object it makes.
class TriangleMesh {
public:
  // Another holder: each acquire is matched by a release through the Sdk.
  void acquire();
  u32 vertex_count() const;
  u32 triangle_count() const;
  // The nearest triangle that the segment from -> to crosses (from either side), as the fraction
  // of the segment and the triangle's index. False when it crosses none.
  bool raycast(const Vector3& from, const Vector3& to, f32& fraction, u32& triangle) const;
  const MassProperties& mass_properties() const;

protected:
  TriangleMesh() = default;
  ~TriangleMesh() = default;
};

// A convex hull made from cooked bytes: its collision surface is the hull itself.
class ConvexMesh {
public:
  void acquire();
  u32 vertex_count() const;
  const MassProperties& mass_properties() const;

protected:
  ConvexMesh() = default;
  ~ConvexMesh() = default;
};

// The volume, centre and inertia of the solid that closed, outward-wound triangles bound
// (positions as 3 f32 each, indices as 3 u32 per triangle).
MassProperties mesh_mass_properties(const f32* positions, const u32* indices, u32 triangle_count);

}  // namespace tundra::physics
