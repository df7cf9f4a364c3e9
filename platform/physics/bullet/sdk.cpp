/*
 * Routes Bullet's memory through the user's allocator and turns cooked mesh data into
 * reference-counted Bullet shapes. One Sdk at a time holds the process-wide slot: its constructor
 * installs the allocation hooks and its destructor removes them, so scenes and meshes must be
 * released before it goes. Creating a mesh validates the cooked block, copies its arrays, computes
 * mass properties from the copies and builds shapes. The release that gives up the last reference
 * frees all of it.
 */
#include "platform/physics/sdk.h"

#include <BulletCollision/Gimpact/btGImpactShape.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <LinearMath/btConvexHullComputer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/physics/bullet/meshes.h"
#include "platform/physics/cooking.h"

namespace tundra::physics {

namespace {

std::atomic<Sdk*> g_sdk{nullptr};
// Read by Bullet's allocation hooks on any thread; set before the hooks go in, cleared after
// they come out.
UserAllocator* g_allocator = nullptr;
UserOutputStream* g_output = nullptr;
// Triangle and convex meshes together, each counted once however many references it has.
std::atomic<u32> g_meshes{0};

// Collision margin of a hull (metres); thin hulls get less, down to a quarter of the distance
// from their centre to their nearest face.
constexpr btScalar HULL_MARGIN = 0.01f;
constexpr btScalar HULL_MARGIN_CLAMP = 0.25f;

// Bullet uses what it allocates without looking: a block it does not get ends the program with a
// report naming the size, never a null handed back. The scenes' pair bound keeps what piles of
// bodies take far below the allocator's limits.
void* allocate_hook(size_t size, int alignment) {
  // The user's malloc is given only a size, so a stricter alignment cannot be passed on to it.
  if (alignment > i32(UserAllocator::ALIGNMENT)) {
    g_output->report_error(ERROR_INTERNAL, "Sdk: an allocation asked for more than 16-byte alignment", __FILE__,
                           __LINE__);
    std::abort();
  }
  void* p = g_allocator->malloc(size);
  if (!p) {
    // On the stack, so that building the message asks nothing of the allocator that has just
    // refused a block.
    char message[128];
    snprintf(message, sizeof message, "Sdk: out of memory: the physics allocator gave no block of %zu bytes", size);
    g_output->report_error(ERROR_OUT_OF_MEMORY, message, __FILE__, __LINE__);
    std::abort();
  }
  return p;
}

void free_hook(void* p) {
  if (p)
    g_allocator->free(p);
}

// The object's memory takes the same path as Bullet's own, through the hooks. What is made here
// must go through destroy, not a plain delete.
template <class T, class... A> T* make(A&&... args) {
  void* p = btAlignedAlloc(sizeof(T), 16);
  return p ? new (p) T(std::forward<A>(args)...) : nullptr;
}

template <class T> void destroy(T* p) {
  if (p) {
    p->~T();
    btAlignedFree(p);
  }
}

// Copies of the cooked arrays, aligned for Bullet.
template <class T> T* copy_array(const u8* bytes, u64 count) {
  // The count is in elements, not bytes. The caller owns the copy and gives it back with
  // btAlignedFree.
  T* out = static_cast<T*>(btAlignedAlloc(i32(count * sizeof(T)), 16));
  if (out)
    memcpy(out, bytes, count * sizeof(T));
  return out;
}

// Both the setter and the getter index the parameter table only after this accepts the number, so
// whatever it accepts must have a slot there.
bool is_known_parameter(u32 p) {
  switch (p) {
    case PARAMETER_CONTINUOUS_CD:
    case PARAMETER_VISUALIZATION_SCALE:
    case PARAMETER_VISUALIZE_BODY_JOINT_GROUPS:
      return true;
    default:
      return (p >= PARAMETER_VISUALIZE_WORLD_AXES && p <= PARAMETER_VISUALIZE_BODY_ANG_VELOCITY) ||
             (p >= PARAMETER_VISUALIZE_JOINT_LOCAL_AXES && p <= PARAMETER_VISUALIZE_JOINT_LIMITS) ||
             (p >= PARAMETER_VISUALIZE_CONTACT_POINT && p <= PARAMETER_VISUALIZE_COLLISION_SPHERES);
  }
}

// Users go before what they use: both shapes read the vertex array, which itself only points at
// the index and position copies.
void free_triangle_mesh(BulletTriangleMesh* m) {
  delete m->dynamic;
  delete m->bvh;
  delete m->array;
  btAlignedFree(m->indices);
  btAlignedFree(m->positions);
  destroy(m);
  g_meshes.fetch_sub(1);
}

void free_convex_mesh(BulletConvexMesh* m) {
  delete m->shape;
  btAlignedFree(m->indices);
  btAlignedFree(m->positions);
  destroy(m);
  g_meshes.fetch_sub(1);
}

}  // namespace

Sdk::Sdk(UserAllocator& allocator, UserOutputStream& output) : _allocator(&allocator), _output(&output) {
  for (f32& p : _parameters)
    p = 0.0f;
  Sdk* none = nullptr;
  // Succeeds only while the slot is null, so of two constructors racing on different threads one
  // wins.
  if (!g_sdk.compare_exchange_strong(none, this)) {
    // This one stays inert: the live one keeps Bullet's memory.
    output.report_error(ERROR_INVALID_OPERATION, "Sdk: a second Sdk while one lives", __FILE__, __LINE__);
    return;
  }
  g_allocator = &allocator;
  g_output = &output;
  btAlignedAllocSetCustomAligned(allocate_hook, free_hook);
}

Sdk::~Sdk() {
  // An inert Sdk must not take out the hooks of the live one.
  if (g_sdk.load() != this)
    return;
  if (g_meshes.load() != 0)
    _output->report_error(ERROR_INVALID_OPERATION, "Sdk: released with meshes alive", __FILE__, __LINE__);
  if (scene_count() != 0)
    _output->report_error(ERROR_INVALID_OPERATION, "Sdk: released with scenes alive", __FILE__, __LINE__);
  // Null hooks put Bullet back on its default allocator. A block obtained through the hooks must
  // not be freed after this, as it would go to the wrong one.
  btAlignedAllocSetCustomAligned(nullptr, nullptr);
  g_allocator = nullptr;
  g_output = nullptr;
  g_sdk.store(nullptr);
}

void Sdk::set_parameter(u32 parameter, f32 value) {
  if (!is_known_parameter(parameter)) {
    _output->report_error(ERROR_INVALID_PARAMETER, "Sdk::set_parameter: unknown parameter", __FILE__, __LINE__);
    return;
  }
  _parameters[parameter] = value;
}

// An unknown parameter reads as 0 without a report, unlike in set_parameter.
f32 Sdk::parameter(u32 parameter) const { return is_known_parameter(parameter) ? _parameters[parameter] : 0.0f; }

u32 Sdk::mesh_count() const { return g_meshes.load(); }

TriangleMesh* Sdk::create_triangle_mesh(const void* cooked, u64 size, const char** error) {
  CookedMesh c;
  if (!read_cooked(cooked, size, COOKED_MESH_MAGIC, c, error))
    return nullptr;
  BulletTriangleMesh* m = make<BulletTriangleMesh>();
  g_meshes.fetch_add(1);
  m->vertices = c.vertex_count;
  m->triangles = c.triangle_count;
  m->positions = copy_array<f32>(c.positions, 3ull * c.vertex_count);
  m->indices = copy_array<i32>(c.indices, 3ull * c.triangle_count);
  // The strides are 12 bytes: three 4-byte indices or floats. The array keeps pointers, not
  // copies, so both buffers must outlive it.
  m->array = new btTriangleIndexVertexArray(i32(m->triangles), m->indices, 12, i32(m->vertices), m->positions, 12);
  m->bvh = new btBvhTriangleMeshShape(m->array, true);
  m->mass = mesh_mass_properties(m->positions, reinterpret_cast<const u32*>(m->indices), m->triangles);
  return m;
}

ConvexMesh* Sdk::create_convex_mesh(const void* cooked, u64 size, const char** error) {
  CookedMesh c;
  if (!read_cooked(cooked, size, COOKED_CONVEX_MAGIC, c, error))
    return nullptr;
  f32* positions = copy_array<f32>(c.positions, 3ull * c.vertex_count);
  u32* indices = copy_array<u32>(c.indices, 3ull * c.triangle_count);
  BulletConvexMesh* m = make<BulletConvexMesh>();
  g_meshes.fetch_add(1);
  m->vertices = c.vertex_count;
  m->triangles = c.triangle_count;
  m->positions = positions;
  m->indices = indices;
  // Taken from the full cooked hull, not from the shrunken core built below.
  m->mass = mesh_mass_properties(positions, indices, c.triangle_count);
  {
    btConvexHullComputer core;
    // Moves the faces inward by the margin, which Bullet adds back around the shape, so the
    // outside stays near the cooked size. A plate 2 cm thick has its nearest face 1 cm from the
    // centre, so it gets 0.25 * 0.01 = 2.5 mm; a 1 m cube gets the full 1 cm.
    const btScalar margin = core.compute(positions, 12, i32(c.vertex_count), HULL_MARGIN, HULL_MARGIN_CLAMP);
    // Fewer than four points enclose no volume. Then the cooked points are used as they are, with
    // no margin to make them larger.
    if (margin > 0.0f && core.vertices.size() >= 4) {
      // The shape copies the points, so the core may go at the end of this block. The stride skips
      // the unused fourth component of btVector3.
      m->shape = new btConvexHullShape(&core.vertices[0].getX(), core.vertices.size(), sizeof(btVector3));
      m->shape->setMargin(margin);
    } else {
      m->shape = new btConvexHullShape(positions, i32(c.vertex_count), 12);
      m->shape->setMargin(0.0f);
    }
  }
  return m;
}

void Sdk::release_triangle_mesh(TriangleMesh* mesh) {
  auto* m = static_cast<BulletTriangleMesh*>(mesh);
  // fetch_sub returns the count before the subtraction: with two references the first release sees
  // 2 and keeps the mesh, the second sees 1 and frees it.
  if (m && m->references.fetch_sub(1) == 1)
    free_triangle_mesh(m);
}

void Sdk::release_convex_mesh(ConvexMesh* mesh) {
  auto* m = static_cast<BulletConvexMesh*>(mesh);
  if (m && m->references.fetch_sub(1) == 1)
    free_convex_mesh(m);
}

// Built on the first call and kept until the mesh is freed. The lock stops two threads from both
// building it.
btGImpactMeshShape* BulletTriangleMesh::dynamic_shape() {
  std::lock_guard<std::mutex> lock(dynamic_lock);
  if (!dynamic) {
    dynamic = new btGImpactMeshShape(array);
    // A GImpact shape has no valid bounds until they are computed from its triangles.
    dynamic->updateBound();
  }
  return dynamic;
}

void TriangleMesh::acquire() { static_cast<BulletTriangleMesh*>(this)->references.fetch_add(1); }
u32 TriangleMesh::vertex_count() const { return static_cast<const BulletTriangleMesh*>(this)->vertices; }
u32 TriangleMesh::triangle_count() const { return static_cast<const BulletTriangleMesh*>(this)->triangles; }
const MassProperties& TriangleMesh::mass_properties() const {
  return static_cast<const BulletTriangleMesh*>(this)->mass;
}

// Finds the nearest triangle along the segment, hit from either side. On a miss the outputs are
// left untouched.
bool TriangleMesh::raycast(const Vector3& from, const Vector3& to, f32& fraction, u32& triangle) const {
  struct Nearest : btTriangleRaycastCallback {
    using btTriangleRaycastCallback::btTriangleRaycastCallback;
    i32 index = -1;
    btScalar reportHit(const btVector3&, btScalar hit_fraction, i32, i32 triangle_index) override {
      index = triangle_index;
      // Bullet keeps the returned value as its limit: after a hit at 0.6, one at 0.8 is skipped
      // and one at 0.3 replaces it.
      return hit_fraction;  // later hits must be nearer
    }
  };
  const btVector3 a(from.x, from.y, from.z), b(to.x, to.y, to.z);
  Nearest nearest(a, b);
  static_cast<const BulletTriangleMesh*>(this)->bvh->performRaycast(&nearest, a, b);
  if (nearest.index < 0)
    return false;
  fraction = nearest.m_hitFraction;
  // Counts triangles in the order of the index array: triangle t has its corners at 3t to 3t + 2.
  triangle = u32(nearest.index);
  return true;
}

void ConvexMesh::acquire() { static_cast<BulletConvexMesh*>(this)->references.fetch_add(1); }
u32 ConvexMesh::vertex_count() const { return static_cast<const BulletConvexMesh*>(this)->vertices; }
const MassProperties& ConvexMesh::mass_properties() const { return static_cast<const BulletConvexMesh*>(this)->mass; }

}  // namespace tundra::physics
