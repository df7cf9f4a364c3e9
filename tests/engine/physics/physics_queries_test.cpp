#include "engine/physics/physics_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_sdk.h"
#include "engine/physics/physics_world.h"
#include "engine/renderer/line_object.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/workload.h"
#include "foundation/thread/thread_registry.h"
#include "platform/os/critical_section.h"
#include "platform/physics/cooking.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

using V = Vector3;

// Shapes as the tests know them: kind, size, and the world pose in doubles, for brute force.
struct KnownShape {
  u32 kind;
  f64 size[3];
  f64 rot[3][3];  // rows: the shape's axes in the world
  f64 pos[3];
  Actor* actor;
};

struct D3 {
  f64 x, y, z;
};
D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 operator*(D3 a, f64 s) { return {a.x * s, a.y * s, a.z * s}; }
f64 dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
D3 cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
f64 length(D3 a) { return std::sqrt(dot(a, a)); }
D3 d3(const V& v) { return {v.x, v.y, v.z}; }

// The octahedron |x| + |y| + |z| <= s is the tests' convex; the grid below their triangle mesh.
constexpr u32 GRID = 5;
constexpr f64 GRID_STEP = 0.5;

// The height of the mesh grid's vertex (i, j): a fixed bumpy surface.
f64 grid_height(u32 i, u32 j) { return 0.3 * std::sin(1.7 * i + 0.9 * j) ; }

// Where a convex function of t is least in [lo, hi], by ternary search.
template <typename F> f64 argmin(F&& f, f64 lo, f64 hi) {
  for (int i = 0; i < 100; ++i) {
    const f64 a = lo + (hi - lo) / 3, b = hi - (hi - lo) / 3;
    if (f(a) < f(b))
      hi = b;
    else
      lo = a;
  }
  return (lo + hi) / 2;
}

// Where the ray first enters a convex solid whose signed function g (negative inside) along the
// ray is convex in t: the minimum by ternary search, the entry by bisection before it. Negative
// when the ray misses; `margin` receives |min g| so that grazing rays can be told apart.
template <typename G> f64 first_entry(G&& g, f64 length, f64& margin) {
  if (g(0.0) <= 0.0) {
    margin = 1.0;
    return 0.0;
  }
  const f64 t_min = argmin(g, 0.0, length);
  const f64 g_min = g(t_min);
  margin = std::fabs(g_min);
  if (g_min > 0.0)
    return -1.0;
  f64 lo = 0.0, hi = t_min;
  for (int i = 0; i < 100; ++i) {
    const f64 m = (lo + hi) / 2;
    (g(m) > 0.0 ? lo : hi) = m;
  }
  return hi;
}

D3 local_point(const KnownShape& s, D3 p) {
  const D3 d = p - D3{s.pos[0], s.pos[1], s.pos[2]};
  return {dot(d, {s.rot[0][0], s.rot[0][1], s.rot[0][2]}), dot(d, {s.rot[1][0], s.rot[1][1], s.rot[1][2]}),
          dot(d, {s.rot[2][0], s.rot[2][1], s.rot[2][2]})};
}

// Signed (outside positive) functions of the solids, in the shape's frame.
f64 solid(const KnownShape& s, D3 p) {
  switch (s.kind) {
    case SHAPE_SPHERE:
      return length(p) - s.size[0];
    case SHAPE_BOX: {
      const D3 q{std::fabs(p.x) - s.size[0], std::fabs(p.y) - s.size[1], std::fabs(p.z) - s.size[2]};
      const D3 out{std::max(q.x, 0.0), std::max(q.y, 0.0), std::max(q.z, 0.0)};
      return length(out) + std::min(std::max(q.x, std::max(q.y, q.z)), 0.0);
    }
    case SHAPE_CAPSULE: {
      const f64 y = std::clamp(p.y, -s.size[1] / 2, s.size[1] / 2);
      return length(p - D3{0, y, 0}) - s.size[0];
    }
    default:  // the octahedron
      return (std::fabs(p.x) + std::fabs(p.y) + std::fabs(p.z) - s.size[0]) / std::sqrt(3.0);
  }
}

// The nearest two-sided triangle hit of the mesh grid; `margin` gets how near a hit or miss came
// to a triangle's edge.
f64 mesh_entry(D3 o, D3 d, f64 len, f64& margin) {
  f64 best = -1.0;
  margin = 1.0;
  auto vertex = [](u32 i, u32 j) { return D3{i * GRID_STEP - 1.0, j * GRID_STEP - 1.0, grid_height(i, j)}; };
  for (u32 i = 0; i + 1 < GRID; ++i) {
    for (u32 j = 0; j + 1 < GRID; ++j) {
      const D3 tris[2][3] = {{vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)},
                             {vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1)}};
      for (const auto& t : tris) {
        const D3 e1 = t[1] - t[0], e2 = t[2] - t[0];
        const D3 p = cross(d, e2);
        const f64 det = dot(e1, p);
        if (std::fabs(det) < 1e-12)
          continue;
        const D3 s = o - t[0];
        const f64 u = dot(s, p) / det;
        const D3 q = cross(s, e1);
        const f64 v = dot(d, q) / det;
        const f64 hit_t = dot(e2, q) / det;
        if (hit_t < 0.0 || hit_t > len)
          continue;
        const f64 edge = std::min(std::min(u, v), 1.0 - u - v);
        margin = std::min(margin, std::fabs(edge));
        if (edge >= 0.0 && (best < 0.0 || hit_t < best))
          best = hit_t;
      }
    }
  }
  return best;
}

// The brute-force distance to the shape along the world ray (negative: a miss).
f64 entry(const KnownShape& s, D3 o, D3 d, f64 len, f64& margin) {
  const D3 lo = local_point(s, o);
  const D3 ld = local_point(s, o + d) - lo;
  if (s.kind == SHAPE_MESH)
    return mesh_entry(lo, ld, len, margin);
  return first_entry([&](f64 t) { return solid(s, lo + ld * t); }, len, margin);
}

// A pose of rotation `rows` at p, as a row-vector matrix.
Matrix4x4 pose_of(const f64 r[3][3], const f64 p[3]) {
  return Matrix4x4{{f32(r[0][0]), f32(r[0][1]), f32(r[0][2]), 0, f32(r[1][0]), f32(r[1][1]), f32(r[1][2]), 0,
                    f32(r[2][0]), f32(r[2][1]), f32(r[2][2]), 0, f32(p[0]), f32(p[1]), f32(p[2]), 1}};
}

Matrix4x4 queries_at(f32 x, f32 y, f32 z) { return Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}}; }

// A rotation about a unit axis, rows as the rotated axes.
void rotation(D3 axis, f64 angle, f64 r[3][3]) {
  const f64 c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const f64 x = axis.x, y = axis.y, z = axis.z;
  const f64 m[3][3] = {{t * x * x + c, t * x * y + s * z, t * x * z - s * y},
                       {t * x * y - s * z, t * y * y + c, t * y * z + s * x},
                       {t * x * z + s * y, t * y * z - s * x, t * z * z + c}};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k)
      r[i][k] = m[i][k];
}

// A rotation about a random axis by a random angle, drawn from the generator.
void random_rotation(std::mt19937& random, f64 rot[3][3]) {
  std::uniform_real_distribution<f64> unit(-1.0, 1.0);
  D3 axis{unit(random), unit(random), unit(random)};
  axis = axis * (1.0 / std::max(length(axis), 1e-3));
  rotation(axis, 3.0 * unit(random), rot);
}

ShapeProperties filtered(u64 is, u64 collides_with, u32 flags = 0) {
  ShapeProperties s;
  s.is = is;
  s.collides_with = collides_with;
  s.flags = flags;
  return s;
}

MaterialProperties plain() {
  MaterialProperties m;
  m.dynamic_friction = m.static_friction = 0.5f;
  return m;
}

// A world, the SDK and the line objects; the meshes the tests' shapes use.
class PhysicsQueryTest : public TracedTest {
protected:
  PhysicsQueryTest() {
    if (!thread_allocator())
      create_thread_allocator();
    registry = allocator.make_new<ThreadRegistry>("main");
    profiler = allocator.make_new<Profiler>(allocator, registry);
    create_thread_profiler(allocator, *profiler);
    make_meshes();
  }
  void TearDown() override {
    if (world)
      sdk.destroy_world(world);
    sdk.release_convex_mesh(convex);
    sdk.release_triangle_mesh(mesh);
    delete _sdk;
    allocator.make_delete(&lines);
    destroy_thread_profiler(allocator);
    allocator.make_delete(profiler);
    allocator.make_delete(registry);
    TracedTest::TearDown();
  }

  void make_meshes() {
    const f32 octahedron[] = {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1};
    const u32 faces[] = {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
    const char* error = nullptr;
    Vector<u8> bytes(allocator);
    physics::CookingSource hull{octahedron, 12, 6, faces, 4, 24};
    EXPECT_TRUE(physics::cook_convex_mesh(hull, bytes, &error)) << error;
    convex = sdk.create_convex_mesh(bytes.data(), bytes.size(), &error);
    std::vector<f32> grid;
    std::vector<u32> triangles;
    for (u32 i = 0; i < GRID; ++i) {
      for (u32 j = 0; j < GRID; ++j) {
        grid.push_back(f32(i * GRID_STEP - 1.0));
        grid.push_back(f32(j * GRID_STEP - 1.0));
        grid.push_back(f32(grid_height(i, j)));
      }
    }
    for (u32 i = 0; i + 1 < GRID; ++i) {
      for (u32 j = 0; j + 1 < GRID; ++j) {
        const u32 a = i * GRID + j, b = (i + 1) * GRID + j, c = (i + 1) * GRID + j + 1, d = i * GRID + j + 1;
        triangles.insert(triangles.end(), {a, b, c, a, c, d});
      }
    }
    bytes.clear();
    physics::CookingSource surface{grid.data(), 12, GRID * GRID, triangles.data(), 4, u32(triangles.size())};
    EXPECT_TRUE(physics::cook_triangle_mesh(surface, bytes, &error)) << error;
    mesh = sdk.create_triangle_mesh(bytes.data(), bytes.size(), &error);
  }

  // One shape of the kind at the pose, static or dynamic (without gravity, so updates leave it).
  Actor* add(u32 kind, const f64 size[3], const f64 rot[3][3], const f64 pos[3], bool dynamic,
             const ShapeProperties& filter = filtered(1, 1)) {
    ActorDesc d(allocator);
    if (dynamic)
      d.actor.flags = ActorProperties::DYNAMIC | ActorProperties::DISABLE_GRAVITY;
    ShapeDesc s;
    s.type = kind;
    s.material = plain();
    s.shape = filter;
    if (kind == SHAPE_CAPSULE) {
      s.geometry[0] = f32(size[0]);
      s.geometry[1] = f32(size[1]);
    } else {
      for (u32 k = 0; k < 3; ++k)
        s.geometry[k] = f32(size[k]);
    }
    if (kind == SHAPE_CONVEX)
      s.mesh = convex;
    if (kind == SHAPE_MESH)
      s.mesh = mesh;
    d.shapes.push_back(s);
    Actor* a = world->create_actor(d, pose_of(rot, pos), nullptr);
    KnownShape k{kind, {kind == SHAPE_CONVEX ? 1.0 : size[0], size[1], size[2]}, {}, {pos[0], pos[1], pos[2]}, a};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        k.rot[i][j] = f32(rot[i][j]);
    for (int i = 0; i < 3; ++i)
      k.pos[i] = f32(pos[i]);
    known.push_back(k);
    return a;
  }

  Actor* add_at(u32 kind, f64 size, D3 p, bool dynamic = false, const ShapeProperties& filter = filtered(1, 1)) {
    const f64 identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const f64 sizes[3] = {size, size, size};
    const f64 pos[3] = {p.x, p.y, p.z};
    return add(kind, sizes, identity, pos, dynamic, filter);
  }

  // Shapes of every kind, static and dynamic, at random poses drawn from a fixed start state.
  void fill(u32 count, u32 start_state) {
    std::mt19937 random(start_state);
    std::uniform_real_distribution<f64> unit(-1.0, 1.0);
    for (u32 i = 0; i < count; ++i) {
      const u32 kind = i % 5;
      f64 rot[3][3];
      random_rotation(random, rot);
      const f64 pos[3] = {8 * unit(random), 8 * unit(random), 8 * unit(random)};
      const f64 size[3] = {0.8 + 0.5 * unit(random), 0.8 + 0.5 * unit(random), 0.8 + 0.5 * unit(random)};
      add(kind, size, rot, pos, (i / 5) % 2 == 1);
    }
  }

  ThreadRegistry* registry;
  Profiler* profiler;
  PhysicsSDK* _sdk = new PhysicsSDK(nullptr, allocator);
  PhysicsSDK& sdk = *_sdk;
  LineObjectManager& lines = *allocator.make_new<LineObjectManager>(allocator);
  physics::ConvexMesh* convex = nullptr;
  physics::TriangleMesh* mesh = nullptr;
  PhysicsWorld* world = sdk.create_world(lines);
  std::vector<KnownShape> known;
};

// What brute force finds along a ray: every shape's entry, and whether any shape was grazed (then
// the ray is left out: the two answers may differ by rounding alone).
struct ExpectedHit {
  std::vector<std::pair<f64, Actor*>> hits;  // sorted by distance
  bool grazed = false;
};

// A radius around the shape's origin that holds it.
f64 bounds(const KnownShape& s) {
  switch (s.kind) {
    case SHAPE_SPHERE:
      return s.size[0];
    case SHAPE_BOX:
      return length({s.size[0], s.size[1], s.size[2]});
    case SHAPE_CAPSULE:
      return s.size[0] + s.size[1] / 2;
    case SHAPE_CONVEX:
      return 1.0;
    default:
      return 2.0;
  }
}

ExpectedHit brute_force(const std::vector<KnownShape>& shapes, D3 o, D3 d, f64 len) {
  ExpectedHit e;
  for (const KnownShape& s : shapes) {
    const D3 c{s.pos[0], s.pos[1], s.pos[2]};
    const f64 along = std::clamp(dot(c - o, d), 0.0, len);
    if (length(o + d * along - c) > bounds(s) + 0.1)
      continue;
    f64 margin;
    const f64 t = entry(s, o, d, len, margin);
    // Near a tangent the hit moves by far more than the rounding of the ray.
    if (margin < 1e-3)
      e.grazed = true;
    if (t >= 0.0)
      e.hits.emplace_back(t, s.actor);
  }
  std::sort(e.hits.begin(), e.hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return e;
}

// Random rays from a fixed start state against brute force over every shape kind, static and
// dynamic: the closest hit's distance and actor, whether any hits, and the set of shapes hit.
TEST_F(PhysicsQueryTest, RaysAgreeWithBruteForce) {
  fill(40, 7);
  std::mt19937 random(11);
  std::uniform_real_distribution<f64> unit(-1.0, 1.0);
  u32 checked = 0, hits = 0;
  for (u32 i = 0; i < 10000; ++i) {
    const D3 o{12 * unit(random), 12 * unit(random), 12 * unit(random)};
    D3 d{unit(random), unit(random), unit(random)};
    // Every other ray aims near a shape, so that many hit.
    if (i % 2 == 1) {
      const KnownShape& s = known[i / 2 % known.size()];
      d = D3{s.pos[0], s.pos[1], s.pos[2]} + d - o;
    }
    d = d * (1.0 / std::max(length(d), 1e-3));
    const f32 len = i % 4 == 0 ? FLT_MAX : f32(30 * (unit(random) + 1) / 2);
    const Ray ray{V{f32(o.x), f32(o.y), f32(o.z)}, V{f32(d.x), f32(d.y), f32(d.z)}, len};
    const D3 fo = d3(ray.origin), fd = d3(ray.direction);
    const ExpectedHit e = brute_force(known, fo, fd * (1.0 / length(fd)), std::min<f64>(len, 1e3));
    if (e.grazed)
      continue;
    ++checked;
    SCOPED_TRACE(testing::Message() << "ray " << i);
    QueryFilter filter{QueryFilter::ALL, 1, 1};
    RaycastQuery closest(allocator), any(allocator), all(allocator);
    world->raycast_closest(ray, filter, nullptr, closest);
    world->raycast_any(ray, filter, nullptr, any);
    world->raycast_all(ray, filter, nullptr, all);
    ASSERT_EQ(closest.hit, !e.hits.empty());
    ASSERT_EQ(any.hit, !e.hits.empty());
    ASSERT_EQ(all.hits.size(), e.hits.size());
    if (e.hits.empty())
      continue;
    ++hits;
    EXPECT_NEAR(closest.distance, e.hits[0].first, 1e-4);
    // Two shapes entered equally near may come in either order.
    if (e.hits.size() == 1 || e.hits[1].first - e.hits[0].first > 1e-4) {
      EXPECT_EQ(closest.actor, e.hits[0].second);
    }
    const V p = closest.position;
    EXPECT_NEAR(p.x, fo.x + fd.x * closest.distance, 1e-3);
    EXPECT_NEAR(std::hypot(closest.normal.x, closest.normal.y, closest.normal.z), 1.0, 1e-3);
    EXPECT_LE(dot(d3(closest.normal), fd), 1e-6);
    std::vector<std::pair<f64, Actor*>> found;
    for (const RaycastHit& h : all.hits)
      found.emplace_back(h.distance, h.actor);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 0; k < found.size(); ++k) {
      EXPECT_NEAR(found[k].first, e.hits[k].first, 1e-4);
    }
    if (HasFailure())
      return;
  }
  // Nearly every ray is checked, and many of them hit.
  EXPECT_GT(checked, 9500u);
  EXPECT_GT(hits, 2000u);
}


Ray ray_at(D3 o, D3 d, f32 len = FLT_MAX) { return Ray{V{f32(o.x), f32(o.y), f32(o.z)}, V{f32(d.x), f32(d.y), f32(d.z)}, len}; }

// What each closest raycast finds, by shape type, masks and shape flags. Triggers and movers are
// never found; kinematic actors are dynamic.
TEST_F(PhysicsQueryTest, FiltersChooseWhatQueriesFind) {
  using SP = ShapeProperties;
  enum Make { STATIC, DYNAMIC, KINEMATIC };
  const struct {
    Make make;
    ShapeProperties shape;
    QueryFilter filter;
    bool ray, overlap;
  } cases[] = {
      {STATIC, filtered(1, 1), {QueryFilter::ALL, 1, 1}, true, true},
      {STATIC, filtered(1, 1), {QueryFilter::STATIC, 1, 1}, true, true},
      {STATIC, filtered(1, 1), {QueryFilter::DYNAMIC, 1, 1}, false, false},
      {DYNAMIC, filtered(1, 1), {QueryFilter::STATIC, 1, 1}, false, false},
      {DYNAMIC, filtered(1, 1), {QueryFilter::DYNAMIC, 1, 1}, true, true},
      {KINEMATIC, filtered(1, 1), {QueryFilter::DYNAMIC, 1, 1}, true, true},
      {KINEMATIC, filtered(1, 1), {QueryFilter::STATIC, 1, 1}, false, false},
      // Masks: is of one against collides_with of the other, either way.
      {STATIC, filtered(2, 0), {QueryFilter::ALL, 0, 2}, true, true},
      {STATIC, filtered(0, 2), {QueryFilter::ALL, 2, 0}, true, true},
      {STATIC, filtered(2, 2), {QueryFilter::ALL, 1, 1}, false, false},
      {STATIC, filtered(2, 1), {QueryFilter::ALL, 2, 1}, false, false},
      {STATIC, filtered(1ull << 63, 0), {QueryFilter::ALL, 0, 1ull << 63}, true, true},
      // The two query flags: rays skip shapes without raycasting, no query finds shapes without
      // scene queries.
      {STATIC, filtered(1, 1, SP::DISABLE_RAYCASTING), {QueryFilter::ALL, 1, 1}, false, true},
      {DYNAMIC, filtered(1, 1, SP::DISABLE_SCENE_QUERIES), {QueryFilter::ALL, 1, 1}, false, false},
      {STATIC, filtered(1, 1, SP::TRIGGER), {QueryFilter::ALL, 1, 1}, false, false},
      {DYNAMIC, filtered(1, 1, SP::TRIGGER), {QueryFilter::ALL, 1, 1}, false, false},
      // Shapes without collision or response still serve queries.
      {DYNAMIC, filtered(1, 1, SP::DISABLE_COLLISION), {QueryFilter::ALL, 1, 1}, true, true},
      {DYNAMIC, filtered(1, 1, SP::DISABLE_RESPONSE), {QueryFilter::ALL, 1, 1}, true, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << i++);
    Actor* a = add_at(SHAPE_BOX, 1.0, {0, 0, 0}, c.make != STATIC, c.shape);
    if (c.make == KINEMATIC)
      world->set_kinematic(a);
    RaycastQuery q(allocator);
    world->raycast_closest(ray_at({0, 0, 5}, {0, 0, -1}), c.filter, nullptr, q);
    EXPECT_EQ(q.hit, c.ray);
    EXPECT_EQ(q.actor, c.ray ? a : nullptr);
    OverlapQuery o(allocator);
    OverlapShape sphere{OverlapShape::SPHERE, {}, V{0.5f, 0.5f, 0.5f}};
    world->overlap(sphere, c.filter, o);
    EXPECT_EQ(o.actors.size(), c.overlap ? 1u : 0u);
    world->destroy_actor(a);
    known.clear();
  }
}

// Movers' capsules block moving bodies but no query finds them.
TEST_F(PhysicsQueryTest, QueriesPassThroughMovers) {
  PhysicsProperties* properties = allocator.make_new<PhysicsProperties>(allocator);
  properties->_collision_filters.insert(IdString32("walker"), CollisionFilter{1, 1});
  properties->_collision_filters.sort();
  physics_properties::online(nullptr, properties);
  Actor* floor = add_at(SHAPE_BOX, 1.0, {0, 0, -1});
  MoverDesc d;
  d.collision_filter = IdString32("walker");
  Mover* m = world->create_mover(d, Vector3{0, 0, 0.2f}, nullptr);
  RaycastQuery q(allocator);
  world->raycast_closest(ray_at({0, 0, 5}, {0, 0, -1}), QueryFilter{3, 1, 1}, nullptr, q);
  EXPECT_EQ(q.actor, floor);
  EXPECT_NEAR(q.distance, 5.0f, 1e-5f);
  OverlapQuery o(allocator);
  world->overlap(OverlapShape{OverlapShape::SPHERE, queries_at(0, 0, 1.2f), V{0.6f, 0, 0}}, QueryFilter{3, 1, 1}, o);
  EXPECT_TRUE(o.actors.empty());
  world->destroy_mover(m);
  physics_properties::offline(nullptr, properties);
  allocator.make_delete(properties);
}

// Rays that cannot be cast miss without reaching the scene, leaving the answers as they were;
// overlaps of sizes that make no volume find nothing. FLT_MAX lengths reach as far as the scene.
TEST_F(PhysicsQueryTest, BadRaysMissAndLongRaysReachTheScene) {
  Actor* far = add_at(SHAPE_SPHERE, 1.0, {0, 0, -5000});
  const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
  const Ray bad[] = {
      {V{nan, 0, 0}, V{0, 0, -1}, 10},     {V{0, 0, inf}, V{0, 0, -1}, 10},      {V{0, 0, 0}, V{0, nan, -1}, 10},
      {V{0, 0, 0}, V{0, 0, -inf}, 10},     {V{0, 0, 0}, V{0, 0, -1}, nan},       {V{0, 0, 0}, V{0, 0, -1}, inf},
      {V{0, 0, 0}, V{0, 0, -1}, -1.0f},    {V{0, 0, 0}, V{0, 0, -9e-5f}, FLT_MAX}, {V{0, 0, 0}, V{0, 0, 0}, FLT_MAX},
  };
  for (const Ray& r : bad) {
    RaycastQuery q(allocator), any(allocator), all(allocator);
    q.hit = true;
    q.distance = 7.0f;
    world->raycast_closest(r, QueryFilter{3, 1, 1}, nullptr, q);
    world->raycast_any(r, QueryFilter{3, 1, 1}, nullptr, any);
    world->raycast_all(r, QueryFilter{3, 1, 1}, nullptr, all);
    EXPECT_FALSE(q.hit);
    EXPECT_EQ(q.distance, 7.0f);
    EXPECT_FALSE(any.hit);
    EXPECT_TRUE(all.hits.empty());
  }
  // Down from far above: 5000 m and more, through FLT_MAX; a short direction is made unit.
  const struct {
    Ray ray;
    bool hit;
    f32 distance;
  } cases[] = {
      {ray_at({0, 0, 100}, {0, 0, -1}), true, 5099.0f},
      {ray_at({0, 0, 1e6}, {0, 0, -1}), true, 1e6f + 4999.0f},
      {ray_at({0, 0, 100}, {0, 0, -2e-3}), true, 5099.0f},
      {ray_at({0, 0, 100}, {0, 0, -1}, 5098.0f), false, 0.0f},
      {ray_at({0, 0, 100}, {0, 0, 1}), false, 0.0f},
      {ray_at({0, 0, -1e6}, {0, 0, 1}), true, 1e6f - 5001.0f},
  };
  for (const auto& c : cases) {
    RaycastQuery q(allocator);
    world->raycast_closest(c.ray, QueryFilter{3, 1, 1}, nullptr, q);
    EXPECT_EQ(q.hit, c.hit) << c.ray.origin.z;
    if (c.hit) {
      EXPECT_NEAR(q.distance, c.distance, c.distance * 1e-6f) << c.ray.origin.z;
      EXPECT_EQ(q.actor, far);
    }
  }
  const f32 bad_sizes[][3] = {{-1, 1, 1}, {nan, 1, 1}, {1, inf, 1}, {1, 1, -0.5f}};
  for (const auto& size : bad_sizes) {
    for (u32 kind = 0; kind < 4; ++kind) {
      OverlapQuery o(allocator);
      world->overlap(OverlapShape{kind, queries_at(0, 0, -5000), V{size[0], size[1], size[2]}}, QueryFilter{3, 1, 1}, o);
      EXPECT_TRUE(o.actors.empty()) << kind;
    }
  }
}


// Convex pieces for overlap brute force: a core (a point, a segment or a box) and a radius.
struct Piece {
  enum Core { POINT, SEGMENT, BOX } core;
  D3 a, b;         // point; segment ends
  D3 centre;       // box
  D3 axes[3];      // box, unit
  f64 half[3];     // box
  f64 radius;
};

D3 clamp_to_box(const Piece& box, D3 p) {
  const D3 d = p - box.centre;
  D3 q = box.centre;
  for (int k = 0; k < 3; ++k)
    q = q + box.axes[k] * std::clamp(dot(d, box.axes[k]), -box.half[k], box.half[k]);
  return q;
}

f64 point_to_core(const Piece& c, D3 p) {
  switch (c.core) {
    case Piece::POINT:
      return length(p - c.a);
    case Piece::SEGMENT: {
      const D3 ab = c.b - c.a;
      const f64 l2 = dot(ab, ab);
      const f64 t = l2 > 0 ? std::clamp(dot(p - c.a, ab) / l2, 0.0, 1.0) : 0.0;
      return length(p - (c.a + ab * t));
    }
    default:
      return length(p - clamp_to_box(c, p));
  }
}

// How far apart the two pieces are (negative: overlapping by about that much). Box against box
// by separating axes, the rest by distance between the cores less the radii.
f64 separation(const Piece& p, const Piece& q) {
  if (p.core == Piece::BOX && q.core == Piece::BOX) {
    std::vector<D3> axes;
    for (int i = 0; i < 3; ++i) {
      axes.push_back(p.axes[i]);
      axes.push_back(q.axes[i]);
      for (int k = 0; k < 3; ++k)
        axes.push_back(cross(p.axes[i], q.axes[k]));
    }
    f64 best = -1e9;
    for (D3 l : axes) {
      const f64 n = length(l);
      if (n < 1e-6)
        continue;
      l = l * (1 / n);
      f64 rp = 0, rq = 0;
      for (int k = 0; k < 3; ++k) {
        rp += p.half[k] * std::fabs(dot(p.axes[k], l));
        rq += q.half[k] * std::fabs(dot(q.axes[k], l));
      }
      best = std::max(best, std::fabs(dot(q.centre - p.centre, l)) - rp - rq);
    }
    return best;
  }
  const Piece& first = p.core <= q.core ? p : q;   // the point or segment
  const Piece& second = p.core <= q.core ? q : p;
  f64 d;
  if (first.core == Piece::POINT) {
    d = point_to_core(second, first.a);
  } else {
    const auto along = [&](f64 t) { return point_to_core(second, first.a + (first.b - first.a) * t); };
    d = along(argmin(along, 0.0, 1.0));
  }
  return d - p.radius - q.radius;
}

Piece piece_of(const KnownShape& s) {
  Piece p{};
  const D3 c{s.pos[0], s.pos[1], s.pos[2]};
  const D3 y{s.rot[1][0], s.rot[1][1], s.rot[1][2]};
  switch (s.kind) {
    case SHAPE_SPHERE:
      p.core = Piece::POINT;
      p.a = c;
      p.radius = s.size[0];
      break;
    case SHAPE_CAPSULE:
      p.core = Piece::SEGMENT;
      p.a = c - y * (s.size[1] / 2);
      p.b = c + y * (s.size[1] / 2);
      p.radius = s.size[0];
      break;
    default:
      p.core = Piece::BOX;
      p.centre = c;
      for (int k = 0; k < 3; ++k) {
        p.axes[k] = D3{s.rot[k][0], s.rot[k][1], s.rot[k][2]};
        p.half[k] = s.size[k];
      }
  }
  return p;
}

// The four overlap volumes against brute force over spheres, boxes, capsules and a two-shape
// actor, which comes once.
TEST_F(PhysicsQueryTest, OverlapsAgreeWithBruteForce) {
  std::mt19937 random(5);
  std::uniform_real_distribution<f64> unit(-1.0, 1.0);
  const u32 kinds[] = {SHAPE_SPHERE, SHAPE_BOX, SHAPE_CAPSULE};
  for (u32 i = 0; i < 24; ++i) {
    f64 rot[3][3];
    random_rotation(random, rot);
    const f64 pos[3] = {5 * unit(random), 5 * unit(random), 5 * unit(random)};
    const f64 size[3] = {0.6 + 0.4 * unit(random), 0.6 + 0.4 * unit(random), 0.6 + 0.4 * unit(random)};
    add(kinds[i % 3], size, rot, pos, i % 2 == 1);
  }
  // Two spheres of one actor, 3 m apart on x.
  ActorDesc pair(allocator);
  pair.add_sphere(0.5f, plain(), filtered(1, 1));
  pair.add_sphere(0.5f, plain(), filtered(1, 1));
  pair.shapes[0].local_pose = queries_at(-1.5f, 0, 0);
  pair.shapes[1].local_pose = queries_at(1.5f, 0, 0);
  Actor* twins = world->create_actor(pair, queries_at(0, 0, 8), nullptr);
  for (f64 x : {-1.5, 1.5})
    known.push_back(KnownShape{SHAPE_SPHERE, {0.5, 0, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {f32(x), 0, 8}, twins});

  u32 checked = 0, found_any = 0;
  for (u32 i = 0; i < 2000; ++i) {
    const u32 kind = i % 4;
    f64 rot[3][3];
    random_rotation(random, rot);
    const f64 pos[3] = {6 * unit(random), 6 * unit(random), 6 * unit(random) + (i % 10 == 0 ? 2.0 : 0.0)};
    const V size{f32(0.2 + 0.8 * (unit(random) + 1) / 2), f32(0.2 + 0.8 * (unit(random) + 1) / 2),
                 f32(0.2 + 0.8 * (unit(random) + 1) / 2)};
    const OverlapShape shape{kind, pose_of(rot, pos), size};
    // The query volume as a piece, from the pose as the engine sees it.
    const Matrix4x4& m = shape.pose;
    const D3 t{m.v[12], m.v[13], m.v[14]}, y{m.v[4], m.v[5], m.v[6]};
    Piece q{};
    if (kind == OverlapShape::SPHERE) {
      q.core = Piece::POINT;
      q.a = t;
      q.radius = std::max({size.x, size.y, size.z});
    } else if (kind == OverlapShape::CAPSULE) {
      q.core = Piece::SEGMENT;
      q.radius = std::max(size.x, size.z);
      q.a = t + y * (size.y - q.radius);
      q.b = t - y * (size.y - q.radius);
    } else {
      q.core = Piece::BOX;
      q.centre = t;
      const f64 half[3] = {size.x, size.y, size.z};
      for (int k = 0; k < 3; ++k) {
        q.axes[k] = kind == OverlapShape::ORIENTED_BOX ? D3{m.v[4 * k], m.v[4 * k + 1], m.v[4 * k + 2]}
                                                      : D3{f64(k == 0), f64(k == 1), f64(k == 2)};
        q.half[k] = half[k];
      }
    }
    std::vector<Actor*> expected;
    bool unclear = false;
    const f64 reach = length({size.x, size.y, size.z}) * 2;
    for (const KnownShape& s : known) {
      if (length(D3{s.pos[0], s.pos[1], s.pos[2]} - t) > reach + bounds(s) + 0.1)
        continue;
      const f64 sep = separation(q, piece_of(s));
      unclear |= std::fabs(sep) < 1e-3;
      if (sep <= 0 && std::find(expected.begin(), expected.end(), s.actor) == expected.end())
        expected.push_back(s.actor);
    }
    if (unclear)
      continue;
    ++checked;
    OverlapQuery o(allocator);
    world->overlap(shape, QueryFilter{3, 1, 1}, o);
    std::vector<Actor*> found(o.actors.begin(), o.actors.end());
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(found, expected) << "query " << i << " kind " << kind;
    found_any += !found.empty();
  }
  EXPECT_GT(checked, 1800u);
  EXPECT_GT(found_any, 300u);
  // Both spheres of the pair inside one volume: the actor once.
  OverlapQuery o(allocator);
  world->overlap(OverlapShape{OverlapShape::AXIS_ALIGNED_BOX, queries_at(0, 0, 8), V{3, 1, 1}}, QueryFilter{3, 1, 1}, o);
  ASSERT_EQ(o.actors.size(), 1u);
  EXPECT_EQ(o.actors[0], twins);
}

// Meshes and hulls: a sphere touching the surface finds it, one just clear of it does not.
TEST_F(PhysicsQueryTest, OverlapsFindMeshesAndHulls) {
  Actor* hull = add_at(SHAPE_CONVEX, 1.0, {0, 0, 0});
  Actor* surface = add_at(SHAPE_MESH, 1.0, {10, 0, 0}, true);
  // The hull's top vertex is at z = 1 (within its 1 cm rounding); the grid's height at its
  // middle vertex (2, 2) is grid_height(2, 2).
  const f32 top = f32(grid_height(2, 2));
  const struct {
    Vector3 centre;
    f32 radius;
    Actor* found;
  } cases[] = {
      {{0, 0, 1.5f}, 0.52f, hull},
      {{0, 0, 1.5f}, 0.45f, nullptr},
      {{10, 0, top + 0.3f}, 0.31f, surface},
      {{10, 0, 1.0f}, 0.6f, nullptr},  // the grid is nowhere higher than 0.3
      {{10, 0, top - 0.3f}, 0.31f, surface},  // from below: a surface has two sides
  };
  for (const auto& c : cases) {
    OverlapQuery o(allocator);
    world->overlap(OverlapShape{OverlapShape::SPHERE, queries_at(c.centre.x, c.centre.y, c.centre.z), V{c.radius, 0, 0}},
                   QueryFilter{3, 1, 1}, o);
    EXPECT_EQ(o.actors.size(), c.found ? 1u : 0u) << c.centre.z << " " << c.radius;
    if (c.found && !o.actors.empty()) {
      EXPECT_EQ(o.actors[0], c.found);
    }
  }
}

// What the callbacks saw, in order.
struct Delivery {
  int id;
  u32 update;
  bool cancelled;
  bool hit;
  Vector3 position;
  f32 distance;
  Actor* actor;
  std::vector<Actor*> actors;  // the hits' (mode all) or the overlap's
};

struct Deliveries {
  std::vector<Delivery> seen;
  u32 update = 0;
  PhysicsWorld* world = nullptr;
  // Run by the callback of the query with that id, once.
  int react_to = -1;
  std::function<void()> reaction;
};
Deliveries* g_deliveries = nullptr;

Raycast* id_owner(int id) { return reinterpret_cast<Raycast*>(intptr_t(id)); }

void react(int id) {
  if (g_deliveries->react_to == id) {
    g_deliveries->react_to = -1;
    g_deliveries->reaction();
  }
}

void on_ray(RaycastQuery& q) {
  Delivery d{int(reinterpret_cast<intptr_t>(q.owner)), g_deliveries->update, q.cancelled, q.hit, q.position, q.distance,
             q.actor, {}};
  for (const RaycastHit& h : q.hits)
    d.actors.push_back(h.actor);
  g_deliveries->seen.push_back(d);
  react(d.id);
}

void on_overlap(OverlapQuery& q) {
  Delivery d{int(reinterpret_cast<intptr_t>(q.context)), g_deliveries->update, q.cancelled, false, {}, 0.0f, nullptr,
             std::vector<Actor*>(q.actors.begin(), q.actors.end())};
  g_deliveries->seen.push_back(d);
  react(d.id);
}

// Queries with callbacks: queued, run by an update, answered by the next.
class QueuedQueryTest : public PhysicsQueryTest {
protected:
  QueuedQueryTest() {
    log.world = world;
    g_deliveries = &log;
  }
  ~QueuedQueryTest() override { g_deliveries = nullptr; }

  void update() {
    ++log.update;
    world->update(1.0f / 60.0f);
  }

  // Queues a raycast of the mode down onto the origin from z = 5 (x moves it aside).
  void ray(int id, u32 mode, f32 x = 0.0f, f32 len = FLT_MAX) {
    RaycastQuery q(allocator);
    q.owner = id_owner(id);
    q.callback = on_ray;
    q.position = Vector3{7, 7, 7};
    q.distance = 9.0f;
    const Ray r{V{x, 0, 5}, V{0, 0, -1}, len};
    if (mode == RaycastQuery::CLOSEST)
      world->raycast_closest(r, QueryFilter{3, 1, 1}, nullptr, q);
    else if (mode == RaycastQuery::ANY)
      world->raycast_any(r, QueryFilter{3, 1, 1}, nullptr, q);
    else
      world->raycast_all(r, QueryFilter{3, 1, 1}, nullptr, q);
    EXPECT_FALSE(q.hit);  // the asker's query is only copied
  }

  void overlap(int id, f32 radius = 3.0f) {
    OverlapQuery q(allocator);
    q.context = reinterpret_cast<void*>(intptr_t(id));
    q.callback = on_overlap;
    world->overlap(OverlapShape{OverlapShape::SPHERE, queries_at(0, 0, 0), V{radius, 0, 0}}, QueryFilter{3, 1, 1}, q);
  }

  std::vector<int> ids() const {
    std::vector<int> out;
    for (const Delivery& d : log.seen)
      out.push_back(d.id);
    return out;
  }

  Deliveries log;
};

// Asked before update k: run by k, answered at k + 1, in asking order; asked inside a callback:
// the batch after. A miss leaves the asker's other fields as they were.
TEST_F(QueuedQueryTest, AnswersComeAtTheUpdateAfterInAskingOrder) {
  Actor* low = add_at(SHAPE_BOX, 1.0, {0, 0, 0});
  Actor* high = add_at(SHAPE_SPHERE, 0.5, {0, 0, 2.5}, true);
  ray(1, RaycastQuery::CLOSEST);
  ray(2, RaycastQuery::CLOSEST, 20.0f);  // misses
  overlap(3);
  ray(4, RaycastQuery::ANY);
  ray(5, RaycastQuery::ALL);
  EXPECT_EQ(world->queries().queued(), 5u);
  log.react_to = 1;
  log.reaction = [&] { ray(6, RaycastQuery::ANY); };
  update();
  EXPECT_TRUE(log.seen.empty());
  update();
  ASSERT_EQ(ids(), (std::vector<int>{1, 2, 3, 4, 5}));
  for (const Delivery& d : log.seen)
    EXPECT_EQ(d.update, 2u);
  EXPECT_TRUE(log.seen[0].hit);
  EXPECT_EQ(log.seen[0].actor, high);
  EXPECT_NEAR(log.seen[0].distance, 2.0f, 1e-5f);
  EXPECT_NEAR(log.seen[0].position.z, 3.0f, 1e-5f);
  EXPECT_FALSE(log.seen[1].hit);
  EXPECT_EQ(log.seen[1].position.x, 7.0f);
  EXPECT_EQ(log.seen[1].distance, 9.0f);
  EXPECT_EQ(log.seen[2].actors.size(), 2u);
  EXPECT_TRUE(log.seen[3].hit);
  EXPECT_TRUE(log.seen[4].hit);
  std::vector<Actor*> all = log.seen[4].actors;
  std::sort(all.begin(), all.end());
  std::vector<Actor*> both{low, high};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(all, both);
  // The query asked by the first callback runs at update 3 and is answered at 4.
  update();
  EXPECT_EQ(log.seen.size(), 5u);
  update();
  ASSERT_EQ(log.seen.size(), 6u);
  EXPECT_EQ(log.seen[5].id, 6);
  EXPECT_EQ(log.seen[5].update, 4u);
  EXPECT_TRUE(log.seen[5].hit);
}

// Answers naming an actor destroyed after their batch ran name nobody; overlaps leave it out.
// That holds too for an actor destroyed by an earlier callback of the same update.
TEST_F(QueuedQueryTest, AnswersForgetActorsDestroyedSinceTheirBatchRan) {
  Actor* low = add_at(SHAPE_BOX, 1.0, {0, 0, 0});
  Actor* high = add_at(SHAPE_SPHERE, 0.5, {0, 0, 2.5}, true);
  Actor* aside = add_at(SHAPE_SPHERE, 0.5, {2, 0, 0});
  ray(1, RaycastQuery::CLOSEST);
  ray(2, RaycastQuery::CLOSEST, 2.0f);
  overlap(3);
  ray(4, RaycastQuery::ALL);
  update();
  world->destroy_actor(high);
  // A new actor may take the old one's address: it was not there when the batch ran.
  Actor* newcomer = add_at(SHAPE_SPHERE, 0.5, {0, 0, 2.5}, true);
  log.react_to = 2;
  log.reaction = [&] { world->destroy_actor(low); };
  update();
  ASSERT_EQ(ids(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(log.seen[0].hit);
  EXPECT_EQ(log.seen[0].actor, nullptr);
  EXPECT_EQ(log.seen[1].actor, aside);
  EXPECT_EQ(log.seen[2].actors, std::vector<Actor*>{aside});
  EXPECT_EQ(log.seen[3].actors, (std::vector<Actor*>{nullptr, nullptr}));
  // The next batch sees the world as it is now.
  ray(5, RaycastQuery::CLOSEST);
  update();
  update();
  ASSERT_EQ(log.seen.size(), 5u);
  EXPECT_EQ(log.seen[4].actor, newcomer);
}

// A world destroyed with queries pending tells every asker once, in asking order, with nothing
// found; queries asked by those callbacks are cancelled as well. The allocators get everything
// back (checked as the world and the fixture go).
TEST_F(QueuedQueryTest, DestroyingTheWorldCancelsPendingQueries) {
  add_at(SHAPE_BOX, 1.0, {0, 0, 0});
  ray(1, RaycastQuery::ALL);
  overlap(2);
  update();  // 1 and 2 ran
  ray(3, RaycastQuery::CLOSEST);
  overlap(4);
  log.react_to = 3;
  log.reaction = [&] { ray(5, RaycastQuery::ANY); };
  sdk.destroy_world(world);
  world = nullptr;
  ASSERT_EQ(ids(), (std::vector<int>{1, 2, 3, 4, 5}));
  for (const Delivery& d : log.seen) {
    EXPECT_TRUE(d.cancelled);
    EXPECT_FALSE(d.hit);
    EXPECT_TRUE(d.actors.empty());
  }
}

// While ray drawing is on, delivered rays add lines that stay from update to update: a miss in
// red up to 1000 m, an any-hit in green along the ray, closest and all hits a green line to each
// hit and a circle of 12 lines there. Off, the ray lines are emptied.
TEST_F(QueuedQueryTest, DeliveredRaysAreDrawnWhileAsked) {
  add_at(SHAPE_BOX, 1.0, {0, 0, 0});
  add_at(SHAPE_SPHERE, 0.5, {0, 0, 2.5});
  sdk._debug_raycasts = true;
  ray(1, RaycastQuery::CLOSEST, 20.0f);  // a miss of length FLT_MAX
  ray(2, RaycastQuery::ANY, 0.0f, 4.0f);
  ray(3, RaycastQuery::CLOSEST);
  ray(4, RaycastQuery::ALL);
  update();
  update();
  const Vector<Line>& lines = world->ray_lines().lines;
  ASSERT_EQ(lines.size(), 1u + 1u + 13u + 2 * 13u);
  EXPECT_EQ(lines[0].color, 0xFFFF0000);
  EXPECT_EQ(lines[0].to.z, 5.0f - 1000.0f);
  EXPECT_EQ(lines[1].color, 0xFF00FF00);
  EXPECT_EQ(lines[1].to.z, 1.0f);
  EXPECT_EQ(lines[2].to.z, 3.0f);
  for (u32 i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].color, 0xFF00FF00);
  ray(5, RaycastQuery::ANY);
  update();
  update();
  EXPECT_EQ(lines.size(), 1u + 1u + 13u + 2 * 13u + 1u);
  sdk._debug_raycasts = false;
  update();
  EXPECT_TRUE(lines.empty());
}

// Batches run as chunks on 0, 2 and 6 pool workers (the main thread helping) answer exactly as a
// world without a job manager answers on the main thread.
TEST_F(QueuedQueryTest, BatchesOnWorkerThreadsEqualSerialAnswers) {
  // Queues a random mix (fixed start state) of raycasts of every mode and overlaps of every kind.
  auto ask = [&](PhysicsWorld& w) {
    std::mt19937 random(3);
    std::uniform_real_distribution<f64> unit(-1.0, 1.0);
    for (int i = 0; i < 3000; ++i) {
      const QueryFilter filter{1 + u32(i % 3), 1, 1};
      if (i % 5 == 4) {
        OverlapQuery q(allocator);
        q.context = reinterpret_cast<void*>(intptr_t(i));
        q.callback = on_overlap;
        const f64 rot[3][3] = {{0.6, 0.8, 0}, {-0.8, 0.6, 0}, {0, 0, 1}};
        const f64 pos[3] = {8 * unit(random), 8 * unit(random), 8 * unit(random)};
        w.overlap(OverlapShape{u32(i % 4), pose_of(rot, pos), V{1, 0.5f, 1.5f}}, filter, q);
        continue;
      }
      RaycastQuery q(allocator);
      q.owner = id_owner(i);
      q.callback = on_ray;
      const Ray r{V{f32(12 * unit(random)), f32(12 * unit(random)), f32(12 * unit(random))},
                  V{f32(unit(random)), f32(unit(random)), f32(unit(random))}, i % 2 ? FLT_MAX : 20.0f};
      if (i % 5 == 0)
        w.raycast_any(r, filter, nullptr, q);
      else if (i % 5 == 1)
        w.raycast_all(r, filter, nullptr, q);
      else
        w.raycast_closest(r, filter, nullptr, q);
    }
  };
  // The answers with actors named by their place among the world's shapes.
  auto answers = [&](PhysicsWorld& w, size_t first_shape) {
    log.seen.clear();
    ask(w);
    w.update(1.0f / 60.0f);
    w.update(1.0f / 60.0f);
    auto place = [&](Actor* a) {
      for (size_t k = first_shape; k < known.size(); ++k) {
        if (known[k].actor == a)
          return i64(k - first_shape);
      }
      return i64(-1);
    };
    std::vector<std::vector<f64>> out;
    for (const Delivery& d : log.seen) {
      std::vector<f64> row{f64(d.id), f64(d.hit), d.position.x, d.position.y, d.position.z, d.distance,
                           f64(place(d.actor))};
      for (Actor* a : d.actors)
        row.push_back(f64(place(a)));
      out.push_back(row);
    }
    return out;
  };
  fill(40, 7);
  const auto serial = answers(*world, 0);
  ASSERT_EQ(serial.size(), 3000u);
  for (u32 workers : {0u, 2u, 6u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    ThreadPool pool(workers, *registry, *profiler);
    pool.add_thread(u32(current_thread_id()));
    JobManager jobs(pool);
    PhysicsWorld* threaded = sdk.allocator().make_new<PhysicsWorld>(sdk, lines, &jobs);
    threaded->create_scene();
    PhysicsWorld* serial_world = world;
    world = threaded;
    const size_t first = known.size();
    fill(40, 7);
    world = serial_world;
    EXPECT_EQ(answers(*threaded, first), serial);
    threaded->release_scene();
    sdk.allocator().make_delete(threaded);
    known.resize(first);
  }
}

// The kernel runs the tasks of its chunk in order; a workload without the task stream is fatal.
TEST_F(PhysicsQueryTest, PhysicsJobsRunTheirTasks) {
  struct Count : PhysicsTask {
    void execute() override { order.push_back(this); }
    std::vector<PhysicsTask*>& order;
    explicit Count(std::vector<PhysicsTask*>& o) : order(o) {}
  };
  std::vector<PhysicsTask*> order;
  Count a(order), b(order);
  PhysicsTask* tasks[] = {&a, &b};
  Workload w("physics_job", 0);
  w.set_count(2);
  EXPECT_FATAL(physics_job(w.streams()), "[Workload] Can't find stream with uid: 0");
  EXPECT_TRUE(order.empty());
  w.streams().set_input(PHYSICS_JOB_TASKS, {tasks, 2, sizeof(PhysicsTask*)});
  physics_job(w.streams());
  EXPECT_EQ(order, (std::vector<PhysicsTask*>{&a, &b}));
}
}  // namespace
}  // namespace tundra::test
