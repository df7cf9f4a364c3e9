/*
 * Checks that actors, joints and movers compile from config text, survive a write and read, refuse
 * damaged bytes, and give the physics world the right shapes and meshes. The base fixture builds a
 * small scene graph and holds meshes; a test adds meshes, passes text through parse() and
 * compile(), and compares the outcome with poses and sizes worked out here by hand. bytes_of() and
 * read_from() carry records through memory for the round trips and the damage cases. The derived
 * fixture compiles one actor with five shapes, whose order the later tests index by. Objects made
 * by a fixture must go back to its allocator before the base TearDown() runs.
 */
#include "engine/physics/actor_resource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/physics/physics_sdk.h"
#include "engine/scene/mesh_geometry.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/math/matrix.h"
#include "platform/physics/sdk.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/utility/id_string_repository.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

// Only a label handed to the compilers: no file is opened under this path here, but the expected
// error texts repeat it.
constexpr const char* ACTOR_SOURCE = "units/crate.physics";
const Matrix4x4 IDENTITY = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

// With row vectors the left matrix acts first, so a node's world pose is multiply(local, parent
// world). Swapping the arguments would turn the node about the wrong origin.
Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
  Matrix4x4 out = {};
  for (u32 r = 0; r < 4; ++r)
    for (u32 c = 0; c < 4; ++c)
      for (u32 k = 0; k < 4; ++k)
        out.v[4 * r + c] += a.v[4 * r + k] * b.v[4 * k + c];
  return out;
}

// Treats p as (x, y, z, 1) and drops the fourth output, so it holds only for matrices whose last
// column is 0, 0, 0, 1. Elements 12 to 14 are the translation.
Vector3 transform(const Vector3& p, const Matrix4x4& m) {
  return {p.x * m.v[0] + p.y * m.v[4] + p.z * m.v[8] + m.v[12], p.x * m.v[1] + p.y * m.v[5] + p.z * m.v[9] + m.v[13],
          p.x * m.v[2] + p.y * m.v[6] + p.z * m.v[10] + m.v[14]};
}

// A rotation of `degrees` about an axis (0 x, 1 y, 2 z), then a translation, with row vectors.
Matrix4x4 turn(u32 axis, f32 degrees, Vector3 t) {
  // The two axes that turn are the ones after `axis` in cyclic order: for axis 2, i is 0 and j is
  // 1, so 90 degrees carries +x onto +y.
  const f32 a = degrees * f32(M_PI) / 180.0f, c = std::cos(a), s = std::sin(a);
  Matrix4x4 m = IDENTITY;
  const u32 i = (axis + 1) % 3, j = (axis + 2) % 3;
  m.v[4 * i + i] = c;
  m.v[4 * i + j] = s;
  m.v[4 * j + i] = -s;
  m.v[4 * j + j] = c;
  m.v[12] = t.x, m.v[13] = t.y, m.v[14] = t.z;
  return m;
}

// Owns the scene, the renderables and the properties as references to objects made with the
// allocator, because members held by value would be destroyed only after TearDown(), too late for
// the allocator check.
class ActorResourceTest : public TracedTest {
protected:
  // Parents are added before their children, since the loop at the end reads a parent's world pose
  // while computing the child's. The node indices 0 to 3 are used directly by the tests:
  // graph.world[1] is "body", graph.world[2] is "turned".
  ActorResourceTest()
      : graph(*allocator.make_new<SceneGraph>(allocator)),
        renderables(*allocator.make_new<Vector<Renderable>>(allocator)),
        properties(*allocator.make_new<PhysicsProperties>(allocator)) {
    // root, then "body" (the actor's node) and "turned" under it.
    add_node("root", SceneGraph::ROOT, turn(2, 0, {0, 0, 0}));
    // The rotations differ in axis and angle and both nodes are moved, so a swapped product or a
    // forgotten parent changes the result.
    add_node("body", 0, turn(2, 30, {1, 2, 3}));
    add_node("turned", 1, turn(0, 40, {0.5f, 0, -1}));
    add_node("upright", 1, IDENTITY);
    for (u32 i = 0; i < graph.node_count(); ++i)
      graph.world[i] = graph.parents[i] < 0 ? graph.local[i] : multiply(graph.local[i], graph.world[u32(graph.parents[i])]);
  }

  // Everything made here goes back before the allocator is checked.
  void TearDown() override {
    // Derived fixtures give their own objects back first, while the graph and the meshes still
    // exist.
    release();
    for (MeshGeometry* g : geometries)
      allocator.make_delete(g);
    allocator.make_delete(&graph);
    allocator.make_delete(&renderables);
    allocator.make_delete(&properties);
    TracedTest::TearDown();
  }
  // Hook for a derived fixture's allocations. It is called from TearDown(), when the object is
  // still whole, so the override runs; a derived destructor would come after the allocator check.
  virtual void release() {}

  // Pushes to four parallel arrays that must stay the same length. The world pose is a placeholder
  // until the constructor multiplies it out, so a node added after that would keep its local pose
  // as its world pose.
  void add_node(const char* name, i32 parent, const Matrix4x4& local) {
    graph.local.push_back(local);
    graph.world.push_back(local);
    graph.parents.push_back(parent);
    graph.names.push_back(IdString32(name));
  }

  // A mesh on a node: positions after a normal (so the position channel starts at byte 12), 16-bit
  // indices, bounds and radius as the mesh compiler gives them.
  MeshGeometry& add_mesh(const char* name, const char* node, const std::vector<Vector3>& points,
                         const std::vector<u16>& indices) {
    // The vector holds pointers, so the returned reference and the pointer in the renderable stay
    // valid when later meshes make it grow. Tests use the reference to damage a mesh after it is
    // built.
    MeshGeometry& g = *geometries.emplace_back(allocator.make_new<MeshGeometry>(allocator));
    g.declaration.element_count = 2;
    g.declaration.elements[0].semantic = 1;  // normal
    g.declaration.elements[0].format = 2;
    g.declaration.elements[1].semantic = 0;  // position
    g.declaration.elements[1].format = 2;
    g.vertex_stream.stride = 24;
    g.vertex_stream.count = u32(points.size());
    g.vertex_data.resize(24 * u32(points.size()));
    // Seeding the bounds from the first point means `points` must not be empty. Starting from zero
    // instead would stretch the bounds to the origin for a mesh that lies away from it.
    g.bounds_min = g.bounds_max = points[0];
    for (u32 i = 0; i < points.size(); ++i) {
      const Vector3& p = points[i];
      const f32 v[6] = {0, 0, 1, p.x, p.y, p.z};
      memcpy(g.vertex_data.data() + 24 * i, v, 24);
      g.bounds_min = {std::fmin(g.bounds_min.x, p.x), std::fmin(g.bounds_min.y, p.y), std::fmin(g.bounds_min.z, p.z)};
      g.bounds_max = {std::fmax(g.bounds_max.x, p.x), std::fmax(g.bounds_max.y, p.y), std::fmax(g.bounds_max.z, p.z)};
      // The radius is measured from the mesh's origin, not from the middle of its bounds. A box
      // from 2 to 4 on each axis gets sqrt(16 + 16 + 16), about 6.93.
      g.radius = std::fmax(g.radius, std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z));
    }
    g.index_stream.count = u32(indices.size());
    g.index_data.resize(2 * u32(indices.size()));
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes. The mesh "none" takes this path.
    if (!indices.empty())
      memcpy(g.index_data.data(), indices.data(), 2 * indices.size());
    // Renderables keep the order of the add_mesh() calls, and the shape fitting test relies on it
    // to pair renderable i with shape i. The node must already be in the graph for find() to give
    // its index.
    renderables.push_back({IdString32(name), {graph.find(IdString32(node)), &graph}, &g});
    return g;
  }

  // The value takes its memory from the fixture's allocator, so it has to be gone before
  // TearDown(); callers hold it as a local or a temporary.
  DynamicConfigValue parse(const std::string& text) {
    DynamicConfigValue v(allocator);
    parse_simplified_json(text.data(), text.data() + text.size(), v);
    return v;
  }

  // The parsed value lives only for this call. Meshes must be added first, because shapes are
  // looked up by name among the renderables during the compile.
  void compile(ActorResource& actor, const std::string& text) {
    const DynamicConfigValue v = parse(text);
    actor_resource::compile(actor, v, renderables, graph, ACTOR_SOURCE);
  }

  // The bytes a record writes.
  std::string bytes_of(const std::function<void(OutputArchive&)>& write) {
    // The raw pointer is kept next to the shared one because copy_to() is called on the concrete
    // type. It is valid as long as `buffer` lives.
    MemoryOutputBuffer* memory = allocator.make_new<MemoryOutputBuffer>(allocator);
    SharedPtr<OutputBuffer> buffer(memory, allocator);
    {
      // The inner scope ends the archive before the buffer is flushed and copied, so nothing can
      // still be on its way through it.
      OutputArchive out(buffer, allocator);
      write(out);
    }
    // flush() gives the byte count, which sizes the string before copy_to() fills it.
    std::string bytes(buffer->flush(), 0);
    memory->copy_to(bytes.data());
    return bytes;
  }

  // Returns what the reader returns. `bytes` has to stay alive for the whole call, which a
  // temporary argument does, since it lasts to the end of the full expression.
  bool read_from(const std::string& bytes, const std::function<bool(InputArchive&)>& read) {
    InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())),
                                           allocator),
                    allocator);
    return read(in);
  }

  SceneGraph& graph;
  Vector<Renderable>& renderables;
  // Owning pointers: the renderables point at the same meshes, and TearDown() deletes each one
  // through this list.
  std::vector<MeshGeometry*> geometries;
  // Handed to physics_properties only by the template test, which must take it offline again
  // before TearDown() deletes it.
  PhysicsProperties& properties;
};

// Corners of the box [lo, hi].
std::vector<Vector3> box_points(Vector3 lo, Vector3 hi) {
  // Bit 0 of i picks x, bit 1 y and bit 2 z, so corner 5 is (hi.x, lo.y, hi.z). Corners 0 to 3 all
  // lie on the low z face, which matters to index lists that use only those.
  std::vector<Vector3> p;
  for (u32 i = 0; i < 8; ++i)
    p.push_back({i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z});
  return p;
}

// The six tips of a double pyramid about c with half extents h (what a capsule fitted to its box
// holds).
std::vector<Vector3> tips(Vector3 c, Vector3 h) {
  // Full box corners would fail the containment check for a capsule: with half extents 1 across, a
  // corner is sqrt(2) from the axis while the radius is 1.
  return {{c.x - h.x, c.y, c.z}, {c.x + h.x, c.y, c.z}, {c.x, c.y - h.y, c.z},
          {c.x, c.y + h.y, c.z}, {c.x, c.y, c.z - h.z}, {c.x, c.y, c.z + h.z}};
}

// A fan about vertex 0. Its highest index is 5, so it is valid for the six tips as well as the
// eight box corners; the fitting test uses it only as a well-formed index list.
const std::vector<u16> TRIANGLES = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5};

// The shapes fitted to meshes: poses and sizes as computed here from the node and the bounds,
// and every vertex inside the fitted shape.
TEST_F(ActorResourceTest, ShapesFitTheirMeshes) {
  // The order here must match `cases` below, because one index serves the case, the compiled shape
  // and the renderable.
  add_mesh("thin", "turned", box_points({-1, 0, 0}, {3, 2, 0.5f}), TRIANGLES);
  add_mesh("tall", "turned", tips({0.5f, -1, 2}, {1, 3, 1}), TRIANGLES);
  add_mesh("even", "turned", tips({0, 0, 0}, {1, 1, 1}), TRIANGLES);
  add_mesh("pole", "upright", tips({0, 0, 0}, {1, 1, 3}), TRIANGLES);
  add_mesh("offset", "turned", box_points({2, 2, 2}, {4, 4, 4}), TRIANGLES);
  add_mesh("own", "body", box_points({-1, -1, -1}, {1, 1, 1}), TRIANGLES);
  const Matrix4x4& body = graph.world[1];
  const Matrix4x4& turned = graph.world[2];
  Matrix4x4 body_inverse;
  inverse(body_inverse, body);
  // Shifts a pose by c measured along the pose's own axes, the same as translating by c before
  // applying m. This takes a shape from the node's origin to the centre of the mesh's bounds.
  auto moved = [](Matrix4x4 m, Vector3 c) {
    for (u32 k = 0; k < 3; ++k)
      m.v[12 + k] += c.x * m.v[k] + c.y * m.v[4 + k] + c.z * m.v[8 + k];
    return m;
  };
  // The capsule's frame: y along row i of the node, z its perpendicular, x their cross product.
  auto capsule_frame = [](Matrix4x4 m, u32 i, Vector3 t) {
    // Row i of a pose is the node's axis i seen from the unit. x is the cross product of y and z,
    // which keeps the frame right-handed; the translation row is left as it was.
    const Vector3 w = {m.v[4 * i], m.v[4 * i + 1], m.v[4 * i + 2]};
    const f32 x[3] = {w.y * t.z - w.z * t.y, w.z * t.x - w.x * t.z, w.x * t.y - w.y * t.x};
    const f32 rows[3][3] = {{x[0], x[1], x[2]}, {w.x, w.y, w.z}, {t.x, t.y, t.z}};
    for (u32 r = 0; r < 3; ++r)
      for (u32 k = 0; k < 3; ++k)
        m.v[4 * r + k] = rows[r][k];
    return m;
  };
  // Must choose the same perpendicular as the compile, because any turn about the capsule's axis
  // would fit equally well but give another matrix.
  auto perpendicular = [](const Matrix4x4& m, u32 i) {
    const Vector3 w = {m.v[4 * i], m.v[4 * i + 1], m.v[4 * i + 2]};
    // The branch keeps the start vector away from zero length. For a unit w with |w.z| below 0.5,
    // (-w.y, w.x, 0) is longer than 0.86; otherwise (0, w.z, -w.y) is at least 0.5 long. Using the
    // first one for w = (0, 0, 1) would divide by zero below.
    Vector3 t = -0.5f < w.z && w.z < 0.5f ? Vector3{-w.y, w.x, 0} : Vector3{0, w.z, -w.y};
    // Both start vectors are already at right angles to w, so this subtraction takes away only
    // rounding error before the result is scaled to length 1.
    const f32 d = t.x * w.x + t.y * w.y + t.z * w.z;
    t = {t.x - d * w.x, t.y - d * w.y, t.z - d * w.z};
    const f32 l = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
    return Vector3{t.x / l, t.y / l, t.z / l};
  };
  // The centre of the bounds of "tall", from x -0.5 to 1.5, y -4 to 2 and z 1 to 3.
  const Matrix4x4 tall = moved(turned, {0.5f, -1, 2});
  const Matrix4x4 even = moved(turned, {0, 0, 0});
  const Matrix4x4 pole = graph.world[3];
  const struct {
    const char* mesh;
    const char* type;
    u32 shape_type;
    // Read by type: a box has its three half extents, a sphere its radius, a capsule its radius
    // and the length of its straight part. For "tall", with half extents 1, 3, 1, the capsule is
    // radius 1 and length 2 * (3 - 1) = 4; "even" leaves length 0.
    f32 geometry[3];
    Matrix4x4 world;  // the shape's pose in the unit
  } cases[] = {
      {"thin", "box", SHAPE_BOX, {2, 1, 0.25f}, moved(turned, {1, 1, 0.25f})},
      {"tall", "capsule", SHAPE_CAPSULE, {1, 4, 0}, capsule_frame(tall, 1, perpendicular(tall, 1))},
      // Ties go to the later axis.
      {"even", "capsule", SHAPE_CAPSULE, {1, 0, 0}, capsule_frame(even, 2, perpendicular(even, 2))},
      // Along z the perpendicular starts from (0, w.z, -w.y).
      {"pole", "capsule", SHAPE_CAPSULE, {1, 4, 0}, capsule_frame(pole, 2, {0, 1, 0})},
      {"offset", "sphere", SHAPE_SPHERE, {std::sqrt(48.0f), 0, 0}, turned},
      {"own", "sphere", SHAPE_SPHERE, {std::sqrt(3.0f), 0, 0}, body},
  };
  std::string shapes;
  for (const auto& c : cases)
    shapes += std::string("{ material = \"stone\" template = \"solid\" shape = \"") + c.mesh + "\" type = \"" +
              c.type + "\" } ";
  ActorResource actor(allocator);
  compile(actor, "name = \"crate\" template = \"dynamic\" node = \"body\" shapes = [ " + shapes + "]");
  // Stops the test on a wrong count, as the loop below indexes the shapes by case number.
  ASSERT_EQ(actor.shapes.size(), std::size(cases));
  // Compared bit for bit: the actor's pose is the node's world pose as it stands, with no
  // arithmetic in between.
  EXPECT_EQ(memcmp(actor.pose.v, body.v, 64), 0);
  for (u32 i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const ShapeResource& s = actor.shapes[i];
    EXPECT_EQ(s.type, c.shape_type) << c.mesh;
    EXPECT_EQ(s.material, IdString32("stone"));
    EXPECT_EQ(s.shape_template, IdString32("solid"));
    for (u32 k = 0; k < 3; ++k)
      EXPECT_NEAR(s.geometry[k], c.geometry[k], 1e-5) << c.mesh << " " << k;
    // A shape's pose is stored relative to the actor, so local times body must give the pose in
    // the unit, and local is that pose times the inverse of body.
    const Matrix4x4 local = multiply(c.world, body_inverse);
    for (u32 k = 0; k < 16; ++k)
      EXPECT_NEAR(s.local_pose.v[k], local.v[k], 1e-5) << c.mesh << " " << k;
    // Every vertex, carried from its node into the shape's frame, lies inside the shape.
    Matrix4x4 shape_inverse;
    // local_pose times body leads from the shape to the unit; its inverse brings unit points back
    // to where the shape is centred on the origin and lined up with the axes.
    inverse(shape_inverse, multiply(s.local_pose, body));
    const Renderable& r = renderables[i];
    const MeshGeometry& g = *r.geometry;
    for (u32 v = 0; v < g.vertex_stream.count; ++v) {
      Vector3 p;
      // Skips the 12 bytes of the normal. Copying with memcpy avoids reading floats through a
      // pointer into a byte array.
      memcpy(&p, g.vertex_data.data() + 24 * v + 12, 12);
      const Vector3 q = transform(transform(p, graph.world[u32(r.node.index)]), shape_inverse);
      // Slack for f32 rounding: the extreme vertices lie exactly on the surface, and each has
      // passed through two transforms and an inverse.
      const f32 e = 1e-4f;
      if (s.type == SHAPE_SPHERE) {
        EXPECT_LE(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), s.geometry[0] + e) << c.mesh << " " << v;
      } else if (s.type == SHAPE_BOX) {
        EXPECT_LE(std::fabs(q.x), s.geometry[0] + e) << c.mesh << " " << v;
        EXPECT_LE(std::fabs(q.y), s.geometry[1] + e) << c.mesh << " " << v;
        EXPECT_LE(std::fabs(q.z), s.geometry[2] + e) << c.mesh << " " << v;
      } else {
        // Measures the distance to the capsule's middle segment, which runs along y. For "tall"
        // the tip at y = 3 is past the segment's end at 4 / 2 = 2 by 1, just equal to the radius;
        // points beside the segment clamp to 0 and count only x and z.
        const f32 y = std::fmax(0.0f, std::fabs(q.y) - s.geometry[1] / 2);
        EXPECT_LE(std::sqrt(q.x * q.x + y * y + q.z * q.z), s.geometry[0] + e) << c.mesh << " " << v;
      }
    }
  }
  // On the actor's own node the shape sits at the actor.
  for (u32 k = 0; k < 16; ++k)
    EXPECT_NEAR(actor.shapes[5].local_pose.v[k], IDENTITY.v[k], 1e-5) << k;
}

// An actor without shapes has no body the physics world can make: it is refused once its keys are
// read.
const char* const WITHOUT_SHAPES =
    "units/crate.physics: actor a: \"shapes\" must be at least one shape\nAssertion failed: !broken_rule\n";

TEST_F(ActorResourceTest, ActorsReadTheirKeys) {
  ActorResource bare(allocator);
  // The fields can be checked after the refusal because the shape count is judged last, when name,
  // template, node, pose, callbacks and flag are already filled in.
  EXPECT_FATAL(compile(bare, "name = \"a\" template = \"t\" node = \"turned\""), WITHOUT_SHAPES);
  EXPECT_EQ(bare.name, IdString32("a"));
  EXPECT_EQ(bare.actor_template, IdString32("t"));
  EXPECT_EQ(bare.node, IdString32("turned"));
  EXPECT_EQ(bare.shapes.size(), 0u);
  EXPECT_TRUE(bare.enabled);
  for (IdString32 c : bare.callbacks)
    EXPECT_EQ(c.id(), 0u);
  // The pose is that of the named node in the world, including its parents, not its local pose.
  EXPECT_EQ(memcmp(bare.pose.v, graph.world[2].v, 64), 0);

  ActorResource full(allocator);
  EXPECT_FATAL(compile(full, "name = \"a\" template = \"t\" node = \"root\" enabled = false on_start_touch = \"s\" "
                             "on_end_touch = 3 on_trigger_enter = \"e\" on_trigger_leave = \"l\" on_trigger_stay = \"y\""),
               WITHOUT_SHAPES);
  EXPECT_FALSE(full.enabled);
  // Follows the callback enum's order. on_end_touch was given a number, which counts as no
  // callback instead of stopping the compile.
  const IdString32 expected[] = {IdString32("s"), IdString32(), IdString32("e"), IdString32("l"), IdString32("y")};
  for (u32 i = 0; i < ACTOR_CALLBACK_COUNT; ++i)
    EXPECT_EQ(full.callbacks[i], expected[i]) << i;
  // Only a bool changes "enabled".
  ActorResource numbered(allocator);
  EXPECT_FATAL(compile(numbered, "name = \"a\" template = \"t\" node = \"root\" enabled = 0"), WITHOUT_SHAPES);
  EXPECT_TRUE(numbered.enabled);
}

// Malformed actors and meshes that cannot be cooked, each named with its file, actor and shape.
TEST_F(ActorResourceTest, CompileErrorsNameTheFileActorAndShape) {
  // Two triangles on the low z face of a box_points() mesh, so vertices 4 to 7 are left unused by
  // the indices.
  const std::vector<u16> quad = {0, 1, 2, 0, 2, 3};
  add_mesh("good", "turned", box_points({0, 0, 0}, {1, 1, 1}), quad);
  MeshGeometry& normals_only = add_mesh("normals_only", "turned", box_points({0, 0, 0}, {1, 1, 1}), quad);
  // Hides the position channel behind the element count; the vertex bytes stay as they were, so
  // only the declaration can cause the refusal.
  normals_only.declaration.element_count = 1;
  MeshGeometry& two_d = add_mesh("two_d", "turned", box_points({0, 0, 0}, {1, 1, 1}), quad);
  // The compile wants a position format of at least 2, the one with three values, so 1 is the
  // nearest format it must refuse.
  two_d.declaration.elements[1].format = 1;
  add_mesh("fours", "turned", box_points({0, 0, 0}, {1, 1, 1}), {0, 1, 2, 3});
  // The box has eight vertices, so 8 is the first index out of range.
  add_mesh("past", "turned", box_points({0, 0, 0}, {1, 1, 1}), {0, 1, 8});
  add_mesh("none", "turned", box_points({0, 0, 0}, {1, 1, 1}), {});
  MeshGeometry& nan = add_mesh("nan", "turned", box_points({0, 0, 0}, {1, 1, 1}), quad);
  const f32 not_a_number = NAN;
  // Vertex 3 starts at byte 72, its position 12 bytes later and y another 4, so a single
  // coordinate is not finite. The bounds were computed before this and stay finite.
  memcpy(nan.vertex_data.data() + 24 * 3 + 16, &not_a_number, 4);
  // Low and high z are equal, so the eight corners share one plane. That refuses both a convex,
  // which needs volume, and a box, which needs a size on each axis.
  add_mesh("flat", "turned", box_points({0, 0, 0}, {1, 1, 0}), quad);
  // Wraps the text of one shape in a valid actor, so that the shape is the only thing wrong. The
  // text goes inside the braces, which lets a caller close them and open a second shape.
  auto actor = [](const std::string& shape) {
    return "name = \"crate\" template = \"t\" node = \"body\" shapes = [ { material = \"m\" template = \"s\" " +
           shape + " } ]";
  };
  const std::string at = std::string(ACTOR_SOURCE) + ": ";
  // The messages show how far the compile got: before the name is read the actor is "without a
  // name", later it is named, and a fault in a shape adds the shape's index and mesh name.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"template = \"t\" node = \"body\"",
       "Assertion failed: v && v->is_string()\n" + at + "\"name\" is missing or not a string of actor without a name"},
      {"name = \"crate\" template = 5 node = \"body\"",
       "Assertion failed: v && v->is_string()\n" + at + "\"template\" is missing or not a string of actor crate"},
      {"name = \"crate\" template = \"t\" node = \"lid\"",
       "Assertion failed: node_index != SceneGraph::NOT_FOUND\nNode lid not found for actor crate in " + std::string(ACTOR_SOURCE)},
      {"name = \"crate\" template = \"t\" node = \"body\" shapes = { }",
       "Assertion failed: array ? v->is_array() : v->is_object()\n" + at + "\"shapes\" is not an array of actor crate"},
      {actor("shape = \"lid\" type = \"box\""),
       "Mesh object not found lid (shape 0 (lid) of actor crate in " + std::string(ACTOR_SOURCE) + ")"},
      {actor("shape = \"good\" type = \"cone\""),
       "Unknown shape type cone (shape 0 (good) of actor crate in " + std::string(ACTOR_SOURCE) + ")"},
      {actor("shape = \"good\""),
       "Assertion failed: v && v->is_string()\n" + at + "\"type\" is missing or not a string of shape 0 (good) of actor crate"},
      {actor("shape = \"normals_only\" type = \"mesh\""),
       "Assertion failed: i < d.element_count && i < VertexDeclaration::MAX_ELEMENTS && d.elements[i].format >= 2\n" + at +
           "the mesh has no position channel of three values of shape 0 (normals_only) of actor crate"},
      {actor("shape = \"two_d\" type = \"convex\""),
       "Assertion failed: i < d.element_count && i < VertexDeclaration::MAX_ELEMENTS && d.elements[i].format >= 2\n" + at +
           "the mesh has no position channel of three values of shape 0 (two_d) of actor crate"},
      {actor("shape = \"fours\" type = \"mesh\""),
       "Assertion failed: ok\n" + at +
           "cooking the mesh fours failed: indices not in threes of shape 0 (fours) of actor crate"},
      {actor("shape = \"past\" type = \"mesh\""),
       "Assertion failed: ok\n" + at +
           "cooking the mesh past failed: index past the vertices of shape 0 (past) of actor crate"},
      {actor("shape = \"none\" type = \"convex\""),
       "Assertion failed: ok\n" + at + "cooking the mesh none failed: no triangles of shape 0 (none) of actor crate"},
      {actor("shape = \"nan\" type = \"mesh\""),
       "Assertion failed: ok\n" + at +
           "cooking the mesh nan failed: position not finite of shape 0 (nan) of actor crate"},
      {actor("shape = \"flat\" type = \"convex\""),
       "Assertion failed: ok\n" + at + "cooking the mesh flat failed: convex is flat of shape 0 (flat) of actor crate"},
      // A box the physics world cannot make: no size along one axis.
      {actor("shape = \"flat\" type = \"box\""),
       at + "shape 0 (flat) of actor crate: \"shape\" must be a mesh of some finite size along each of its three axes "
            "(not flat)\nAssertion failed: !broken_rule\n"},
  };
  // A fresh actor for each case, since a refused compile leaves the fields it had already read.
  for (const auto& c : cases) {
    ActorResource a(allocator);
    EXPECT_FATAL(compile(a, c.text), c.message) << c.text;
  }
  // The good mesh cooks both ways.
  ActorResource a(allocator);
  // The text closes the first shape's braces and opens another's, giving one mesh and one convex
  // from the same source.
  compile(a, actor("shape = \"good\" type = \"mesh\" } { material = \"m\" template = \"s\" shape = \"good\" "
                   "type = \"convex\""));
  ASSERT_EQ(a.shapes.size(), 2u);
  // 16 bytes of head, eight vertices of 12 bytes and two triangles of 12 bytes, 136 in all.
  EXPECT_EQ(a.shapes[0].cooked.size(), 16u + 8 * 12 + 2 * 12);
  // More than the head and eight vertices, though the triangles touch only four of them: the hull
  // is built from the whole vertex list.
  EXPECT_GT(a.shapes[1].cooked.size(), 16u + 8 * 12);
}

TEST_F(ActorResourceTest, JointsCompileAndRoundTripEveryType) {
  // Listed in the order of the joint type enum, because the loop index is compared with the
  // compiled type.
  const char* types[] = {"spherical", "revolute",  "prismatic",      "cylindrical",
                         "fixed",     "distance", "point_in_plane", "point_on_line"};
  // Bytes that follow the fixed part for each type. Spherical has an axis (12), three limits (12)
  // and three springs of 12, which makes 60; revolute has two limits, a motor and a spring, 8 + 8
  // + 12 = 28; distance has two limits and a spring, 20.
  const u32 extra[] = {60, 28, 0, 0, 0, 20, 0, 0};
  for (u32 t = 0; t < JOINT_TYPE_COUNT; ++t) {
    JointDesc j;
    // One text holds the keys of every type, so each joint must pick its own and pass over the
    // others. Short arrays, a string among numbers and half-filled objects check that what is not
    // given keeps its default.
    const DynamicConfigValue v = parse(
        std::string("name = \"hinge\" enabled = false actor_1 = \"a\" actor_2 = \"b\" normal_1 = [0 1] "
                    "axis_2 = [1 \"x\" 2] anchor_1 = [4 5 6] max_force = 100 max_torque = 7.5 type = \"") +
        types[t] +
        "\" swing_axis = [1 0 0] twist_limit = [-1] swing_limit = 0.5 twist_spring = { spring = 3 } "
        "joint_spring = { damper = 2 target = 1 } limit_low = -2 motor = { velocity_target = 9 max_force = 8 } "
        "spring = { spring = 4 } max_distance = 3");
    joint_desc::compile(j, v, ACTOR_SOURCE);
    EXPECT_EQ(j.type, t);
    EXPECT_EQ(j.name, IdString32("hinge"));
    EXPECT_FALSE(j.enabled);
    EXPECT_EQ(j.actor_1, IdString32("a"));
    EXPECT_EQ(j.normal_1.x, 0.0f);
    EXPECT_EQ(j.normal_1.y, 1.0f);
    EXPECT_EQ(j.normal_1.z, 0.0f);  // the default's element
    EXPECT_EQ(j.axis_2.x, 1.0f);
    EXPECT_EQ(j.axis_2.y, 0.0f);  // not a number: the default's element
    EXPECT_EQ(j.axis_2.z, 2.0f);
    EXPECT_EQ(j.anchor_1.z, 6.0f);
    EXPECT_EQ(j.max_force, 100.0f);
    EXPECT_EQ(j.max_torque, 7.5f);
    if (t == JOINT_SPHERICAL) {
      EXPECT_EQ(j.spherical.swing_axis.x, 1.0f);
      EXPECT_EQ(j.spherical.twist_low, -1.0f);
      // twist_limit has one element, so only the low end is set and the high end keeps its
      // default.
      EXPECT_EQ(j.spherical.twist_high, FLT_MAX);
      EXPECT_EQ(j.spherical.swing_limit, 0.5f);
      EXPECT_EQ(j.spherical.twist_spring.spring, 3.0f);
      EXPECT_EQ(j.spherical.joint_spring.damper, 2.0f);
      EXPECT_EQ(j.spherical.swing_spring.spring, 0.0f);
    } else if (t == JOINT_REVOLUTE) {
      EXPECT_EQ(j.revolute.limit_low, -2.0f);
      EXPECT_EQ(j.revolute.limit_high, FLT_MAX);
      EXPECT_EQ(j.revolute.motor.velocity_target, 9.0f);
      EXPECT_EQ(j.revolute.spring.spring, 4.0f);
    } else if (t == JOINT_DISTANCE) {
      // limit_low belongs to the revolute joint and does not feed min_distance, which keeps its
      // default.
      EXPECT_EQ(j.distance.min_distance, -FLT_MAX);
      EXPECT_EQ(j.distance.max_distance, 3.0f);
      EXPECT_EQ(j.distance.spring.spring, 4.0f);
    }
    // The text sets neither of these, so they are filled by hand to make the round trip cover
    // them.
    j.flags = JointDesc::USE_GLOBAL_AXIS;
    j.global_anchor = {7, 8, 9};
    const std::string bytes = bytes_of([&](OutputArchive& a) { j.write(a); });
    // The fixed part is 125 bytes, so a spherical record is 185 and a fixed one 125.
    ASSERT_EQ(bytes.size(), JointDesc::FIXED_SIZE + extra[t]) << types[t];
    JointDesc back;
    ASSERT_TRUE(read_from(bytes, [&](InputArchive& a) { return back.read(a, "units/crate"); }));
    // Everything stored comes back: written again, the same bytes.
    EXPECT_EQ(bytes_of([&](OutputArchive& a) { back.write(a); }), bytes) << types[t];
    EXPECT_EQ(back.global_anchor.y, 8.0f);
  }
  const struct {
    const char* text;
    std::string message;
  } errors[] = {
      {"name = \"j\" type = \"ball\"", "Unknown joint type ball (joint j in " + std::string(ACTOR_SOURCE) + ")"},
      {"name = \"j\"",
       "Assertion failed: v && v->is_string()\n" + std::string(ACTOR_SOURCE) + ": \"type\" is missing or not a string of joint j"},
      {"type = \"fixed\" axis_1 = 5",
       "Assertion failed: array ? v->is_array() : v->is_object()\n" + std::string(ACTOR_SOURCE) + ": \"axis_1\" is not an array of joint without a name"},
      {"name = \"j\" type = \"spherical\" twist_limit = { }",
       "Assertion failed: array ? v->is_array() : v->is_object()\n" + std::string(ACTOR_SOURCE) + ": \"twist_limit\" is not an array of joint j"},
      {"name = \"j\" type = \"revolute\" motor = [1]",
       "Assertion failed: array ? v->is_array() : v->is_object()\n" + std::string(ACTOR_SOURCE) + ": \"motor\" is not an object of joint j"},
  };
  // A joint may lack a name and still get as far as its axes, as the third case shows, whereas an
  // actor is refused at once without one.
  for (const auto& e : errors) {
    JointDesc j;
    const DynamicConfigValue v = parse(e.text);
    EXPECT_FATAL(joint_desc::compile(j, v, ACTOR_SOURCE), e.message) << e.text;
  }
}

TEST_F(ActorResourceTest, MoversCompileWithTheirDefaultsAndRoundTrip) {
  MoverDesc defaults;
  // Values of the wrong kind leave the default in place without an error, unlike an array or
  // object key of a joint.
  mover_desc::compile(defaults, parse("height = \"tall\" radius = [1]"), ACTOR_SOURCE);
  EXPECT_EQ(defaults.height, 2.0f);
  EXPECT_EQ(defaults.radius, 0.5f);
  EXPECT_EQ(defaults.slope_limit, 0.707f);
  EXPECT_EQ(defaults.step_offset, 0.5f);
  EXPECT_EQ(defaults.collision_filter.id(), 0u);
  EXPECT_EQ(defaults.on_actor_hit.id(), 0u);
  EXPECT_EQ(defaults.on_mover_hit.id(), 0u);
  MoverDesc m;
  mover_desc::compile(m, parse("height = 1.8 radius = 1 collision_filter = \"player\" slope_limit = 0.5 "
                               "step_offset = 0.25 on_actor_hit = \"hit\" on_mover_hit = \"bump\""),
                      ACTOR_SOURCE);
  EXPECT_EQ(m.height, 1.8f);
  EXPECT_EQ(m.radius, 1.0f);
  EXPECT_EQ(m.collision_filter, IdString32("player"));
  const std::string bytes = bytes_of([&](OutputArchive& a) { m.write(a); });
  // Seven fields of four bytes: four numbers, the collision filter and two callbacks, 28 in all.
  ASSERT_EQ(bytes.size(), MoverDesc::SIZE);
  MoverDesc back;
  ASSERT_TRUE(read_from(bytes, [&](InputArchive& a) { return back.read(a, "units/crate"); }));
  EXPECT_EQ(bytes_of([&](OutputArchive& a) { back.write(a); }), bytes);
  EXPECT_EQ(back.on_mover_hit, IdString32("bump"));
}

// A unit's actor with one shape of each type, compiled from its meshes.
class ActorRecordTest : public ActorResourceTest {
protected:
  // The cube's 36 indices make 12 triangles, wound counter-clockwise seen from outside, and later
  // checks expect 12 triangles and 8 hull vertices. The shapes come in the order sphere, box,
  // capsule, mesh, convex, so shapes[3] is the triangle mesh and shapes[4] the convex.
  ActorRecordTest() {
    add_mesh("cube", "turned", box_points({-1, -1, -1}, {1, 1, 1}),
             {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5});
    std::string shapes;
    for (const char* type : {"sphere", "box", "capsule", "mesh", "convex"})
      shapes += std::string("{ material = \"stone\" template = \"solid\" shape = \"cube\" type = \"") + type +
                "\" } ";
    compile(actor, "name = \"crate\" template = \"heavy\" node = \"body\" on_end_touch = \"ouch\" shapes = [ " +
                       shapes + "]");
  }

  void release() override { allocator.make_delete(&actor); }

  // Made after the base fixture is built, when the allocator is ready, and before the constructor
  // body that compiles into it.
  ActorResource& actor = *allocator.make_new<ActorResource>(allocator);
};

TEST_F(ActorRecordTest, ActorsRoundTripFieldByField) {
  const std::string bytes = bytes_of([&](OutputArchive& a) { actor.write(a); });
  // Head, shapes (head, cooked bytes, geometry), callbacks and the flag.
  u32 expected = 80 + 21;
  // Each shape adds a head of 80 bytes, its cooked bytes and only the geometry its type uses: a
  // sphere one float, a box three, a capsule two, and cooked shapes none.
  for (const ShapeResource& s : actor.shapes)
    expected += 80 + s.cooked.size() + (s.type == SHAPE_SPHERE ? 4 : s.type == SHAPE_BOX ? 12 : s.type == SHAPE_CAPSULE ? 8 : 0);
  EXPECT_EQ(bytes.size(), expected);
  ActorResource back(allocator);
  ASSERT_TRUE(read_from(bytes, [&](InputArchive& a) { return back.read(a, "units/crate"); }));
  // Comparing a second write with the first covers each stored field without naming them one by
  // one.
  EXPECT_EQ(bytes_of([&](OutputArchive& a) { back.write(a); }), bytes);
  EXPECT_EQ(back.callbacks[ON_END_TOUCH], IdString32("ouch"));
  ASSERT_EQ(back.shapes.size(), 5u);
  EXPECT_EQ(back.shapes[3].cooked.size(), actor.shapes[3].cooked.size());

  // An actor without shapes.
  ActorResource bare(allocator);
  // The compile refuses this actor but has filled it in, which is a handy way to get a record with
  // no shapes.
  EXPECT_FATAL(compile(bare, "name = \"a\" template = \"t\" node = \"root\""), WITHOUT_SHAPES);
  const std::string bare_bytes = bytes_of([&](OutputArchive& a) { bare.write(a); });
  // Just the 80-byte head and the 21-byte tail of five callbacks and the flag. The reader accepts
  // such a record even though the compile does not.
  EXPECT_EQ(bare_bytes.size(), 101u);
  ActorResource bare_back(allocator);
  ASSERT_TRUE(read_from(bare_bytes, [&](InputArchive& a) { return bare_back.read(a, "units/crate"); }));
  EXPECT_EQ(bare_back.shapes.size(), 0u);
  EXPECT_TRUE(bare_back.enabled);
}

// Damaged records are refused naming the resource, the actor and the shape; nothing is read past
// the bytes.
TEST_F(ActorRecordTest, DamagedRecordsAreRefused) {
  const std::string bytes = bytes_of([&](OutputArchive& a) { actor.write(a); });
  // Takes the string by value, so each case damages its own copy. The four bytes are written in
  // the machine's own byte order.
  auto with = [](std::string b, size_t at, u32 v) {
    memcpy(b.data() + at, &v, 4);
    return b;
  };
  // The actor's head is 80 bytes with the shape count in its last four, at 76. A shape's head has
  // the same length, starting with the type and ending with the cooked size.
  const u32 first_shape = 80;
  const u32 cooked_size_at = first_shape + 76;
  // The names the compile wrote are read back: the actor and the joint are named by them.
  test::TempDirectory dir;
  // The length is given because the text holds zero bytes: two names of five letters, each with
  // its terminator, make 12. Without it the string would stop after the first name.
  dir.write("strings.txt", std::string("crate\0hinge\0", 12));
  FileSystem data(String(dir.path().c_str()));
  load_id_string_names(data, "strings.txt", allocator);
  // The bracket is left open so that a case can close it at once or add the shape's index first.
  const std::string in = "Damaged physics record in units/crate (actor crate";
  // Cases run from the front of the record to its end. Type 5 is the first past the five known
  // ones. The cooked size of 0xFFFFFFF0, added to offset 160 in 32 bits, would wrap to 144 and
  // seem to fit, so the reader has to compare against the bytes left. A cut tail is reported under
  // shape 4, the last one read.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", "Damaged physics record in units/crate (actor): the record ends inside its first 80 bytes"},
      {"head cut", bytes.substr(0, 79), "Damaged physics record in units/crate (actor): the record ends inside its first 80 bytes"},
      {"shape count", with(bytes, 76, 0x01000000), in + "): 16777216 shapes do not fit the " + std::to_string(bytes.size() - 80) + " bytes left"},
      {"shape type", with(bytes, first_shape, 5), in + ", shape 0): unknown shape type 5"},
      {"cooked size", with(bytes, cooked_size_at, 0xFFFFFFF0u),
       in + ", shape 0): 4294967280 cooked bytes do not fit the " + std::to_string(bytes.size() - first_shape - 80) + " bytes left"},
      {"tail cut", bytes.substr(0, bytes.size() - 1), in + ", shape 4): the record ends inside its last 21 bytes"},
      {"flag", bytes.substr(0, bytes.size() - 1) + "\x02", in + ", shape 4): the enabled flag is neither 0 nor 1"},
  };
  for (const auto& c : cases) {
    ActorResource back(allocator);
    EXPECT_FATAL(read_from(c.bytes, [&](InputArchive& a) { return back.read(a, "units/crate"); }), c.message) << c.name;
  }
  // Joints and movers.
  JointDesc j;
  // Revolute is used because it has data after the fixed part, which the last case cuts short by
  // one byte.
  j.name = IdString32("hinge");
  j.type = JOINT_REVOLUTE;
  const std::string joint = bytes_of([&](OutputArchive& a) { j.write(a); });
  const std::string hinge = "hinge";
  // In the joint record the name id takes bytes 0 to 3, the enabled flag is byte 4, and the type
  // sits in bytes 121 to 124, the last of the fixed part. Type 8 is the first past the eight known
  // ones.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } joints[] = {
      {"fixed part cut", joint.substr(0, 124), "Damaged physics record in units/crate (joint): the record ends inside its first 125 bytes"},
      {"type", with(joint, 121, 8), "Damaged physics record in units/crate (joint " + std::string(hinge) + "): unknown joint type 8"},
      {"flag", joint.substr(0, 4) + "\xff" + joint.substr(5),
       "Damaged physics record in units/crate (joint " + std::string(hinge) + "): the enabled flag is neither 0 nor 1"},
      {"type data cut", joint.substr(0, joint.size() - 1),
       "Damaged physics record in units/crate (joint " + std::string(hinge) + "): the record ends inside its revolute data"},
  };
  for (const auto& c : joints) {
    JointDesc back;
    EXPECT_FATAL(read_from(c.bytes, [&](InputArchive& a) { return back.read(a, "units/crate"); }), c.message) << c.name;
  }
  MoverDesc m, back;
  const std::string mover = bytes_of([&](OutputArchive& a) { m.write(a); });
  EXPECT_FATAL(read_from(mover.substr(0, 27), [&](InputArchive& a) { return back.read(a, "units/crate"); }),
               "Damaged physics record in units/crate (mover): the record ends inside its 28 bytes");
  // A name the table does not hold is written as its id.
  unload_id_string_names();
  JointDesc unnamed;
  // The expected name is built from the bare number, not from the text, so that it prints the way
  // an id without a known name does.
  EXPECT_FATAL(read_from(with(joint, 121, 8), [&](InputArchive& a) { return unnamed.read(a, "units/crate"); }),
               "Damaged physics record in units/crate (joint " + std::string(IdString32(IdString32("hinge").id()).to_string()) +
                   "): unknown joint type 8");
}

TEST_F(ActorRecordTest, ActorDescriptionsCopyTheTemplates) {
  MaterialProperties stone;
  stone.density = 3.0f;
  stone.friction_combine_mode = COMBINE_MAX;
  ShapeProperties solid;
  solid.flags = ShapeProperties::SWEEP;
  solid.is = 2;
  ActorProperties heavy;
  heavy.flags = ActorProperties::DYNAMIC;
  heavy.mass = 50.0f;
  // The keys must equal the names in the actor's text, since the actor stores only ids and finds
  // the values through them.
  properties._material_properties.insert(IdString32("stone"), stone);
  properties._shape_properties.insert(IdString32("solid"), solid);
  properties._actor_properties.insert(IdString32("heavy"), heavy);
  // Sorting follows the last insert and comes before the tables are published for lookup.
  properties._material_properties.sort();
  properties._shape_properties.sort();
  properties._actor_properties.sort();
  // make_actor_desc() is given no properties, so it depends on these being online for as long as
  // it is called.
  physics_properties::online(nullptr, &properties);
  {
    ActorDesc desc(allocator);
    actor.make_actor_desc(desc);
    EXPECT_EQ(desc.actor.mass, 50.0f);
    EXPECT_EQ(desc.actor.flags, u32(ActorProperties::DYNAMIC));
    EXPECT_EQ(desc.callbacks[ON_END_TOUCH], IdString32("ouch"));
    EXPECT_TRUE(desc.enabled);
    ASSERT_EQ(desc.shapes.size(), 5u);
    for (u32 i = 0; i < 5; ++i) {
      const ShapeDesc& d = desc.shapes[i];
      EXPECT_EQ(d.type, actor.shapes[i].type);
      EXPECT_EQ(memcmp(d.geometry, actor.shapes[i].geometry, 12), 0);
      EXPECT_EQ(d.material.density, 3.0f);
      EXPECT_EQ(d.material.friction_combine_mode, u32(COMBINE_MAX));
      EXPECT_EQ(d.shape.flags, u32(ShapeProperties::SWEEP));
      EXPECT_EQ(d.shape.is, 2u);
      // The pose is copied unchanged, so the bytes must match exactly.
      EXPECT_EQ(memcmp(d.local_pose.v, actor.shapes[i].local_pose.v, 64), 0);
    }
    // An unknown template is reported by the properties.
    ActorResource stranger(allocator);
    stranger.actor_template = IdString32("ghost");
    ActorDesc none(allocator);
    EXPECT_NE(fatal_message([&] { stranger.make_actor_desc(none); }).find("No such actor template"), std::string::npos);
  }
  // Withdraws the tables before the fixture deletes them.
  physics_properties::offline(nullptr, &properties);

  // Shapes added by hand bring their material and shape values along, so this part works with the
  // properties offline. Each add returns the new shape's index, and the pose starts as the
  // identity.
  ActorDesc scripted(allocator);
  EXPECT_EQ(scripted.add_sphere(0.5f, stone, solid), 0u);
  EXPECT_EQ(scripted.add_box({1, 2, 3}, stone, solid), 1u);
  EXPECT_EQ(scripted.shapes[0].type, u32(SHAPE_SPHERE));
  EXPECT_EQ(scripted.shapes[0].geometry[0], 0.5f);
  EXPECT_EQ(scripted.shapes[1].type, u32(SHAPE_BOX));
  EXPECT_EQ(scripted.shapes[1].geometry[2], 3.0f);
  EXPECT_EQ(memcmp(scripted.shapes[1].local_pose.v, IDENTITY.v, 64), 0);
  EXPECT_EQ(scripted.shapes[1].material.density, 3.0f);
}

// Load makes the meshes, online publishes them and empties the cooked bytes, offline clears the
// pointers, unload frees them; a mesh an actor still holds outlives the resource.
TEST_F(ActorRecordTest, MeshesFollowTheResourceStates) {
  PhysicsSDK sdk(nullptr, allocator);
  ASSERT_TRUE(actor.make_meshes(sdk, "units/crate"));
  // Only the triangle mesh and the convex need an object in the SDK; sphere, box and capsule are
  // described by their numbers.
  EXPECT_EQ(sdk.sdk().mesh_count(), 2u);
  actor.create_meshes(sdk);
  for (const ShapeResource& s : actor.shapes) {
    const bool mesh = s.type == SHAPE_MESH || s.type == SHAPE_CONVEX;
    EXPECT_EQ(s.mesh != nullptr, mesh) << s.type;
    EXPECT_EQ(s.cooked.size(), 0u) << s.type;
    // The array is emptied but keeps its memory. A capacity of zero for the simple shapes shows
    // that they had no cooked bytes to begin with.
    EXPECT_EQ(s.cooked.capacity() > 0, mesh) << s.type;
  }
  // The pointer's real class depends on the shape's type, so the cast must agree with the order in
  // which the fixture lists the shapes.
  auto* held = static_cast<physics::TriangleMesh*>(actor.shapes[3].mesh);
  EXPECT_EQ(held->triangle_count(), 12u);
  EXPECT_EQ(static_cast<physics::ConvexMesh*>(actor.shapes[4].mesh)->vertex_count(), 8u);
  // Adds a second reference, so destroy_meshes() gives up only the resource's own and the count
  // falls from 2 to 1 instead of 0.
  held->acquire();  // an actor in a world
  // Clears the published pointers only; the meshes themselves go in destroy_meshes(), which
  // therefore comes second.
  actor.release_meshes(sdk);
  EXPECT_EQ(actor.shapes[3].mesh, nullptr);
  EXPECT_EQ(actor.shapes[4].mesh, nullptr);
  actor.destroy_meshes(sdk);
  EXPECT_EQ(sdk.sdk().mesh_count(), 1u);
  EXPECT_EQ(held->triangle_count(), 12u);
  sdk.release_triangle_mesh(held);
  EXPECT_EQ(sdk.sdk().mesh_count(), 0u);

  // Online without a load makes them from the bytes too.
  ActorResource again(allocator);
  compile(again, "name = \"a\" template = \"t\" node = \"body\" shapes = [ { material = \"m\" template = \"s\" "
                 "shape = \"cube\" type = \"mesh\" } ]");
  again.create_meshes(sdk);
  EXPECT_NE(again.shapes[0].mesh, nullptr);
  again.release_meshes(sdk);
  again.destroy_meshes(sdk);

  // Damaged cooked bytes refuse the load; what was made goes back.
  ActorResource broken(allocator);
  compile(broken, "name = \"crate\" template = \"t\" node = \"body\" shapes = [ { material = \"m\" template = \"s\" "
                  "shape = \"cube\" type = \"mesh\" } { material = \"m\" template = \"s\" shape = \"cube\" "
                  "type = \"convex\" } ]");
  // One byte short, so the size no longer agrees with the counts stored in the cooked data. The
  // first shape stays whole, which means its mesh is already made when the second is refused.
  broken.shapes[1].cooked.resize(broken.shapes[1].cooked.size() - 1);
  char crate[16];
  // No name table is loaded in this test, so the message shows the id in hexadecimal. The text is
  // 13 characters plus the terminator, which fits in 16.
  snprintf(crate, sizeof crate, "#ID[%08x]", IdString32("crate").id());
  EXPECT_FATAL(broken.make_meshes(sdk, "units/crate"),
               "Damaged physics record in units/crate (actor " + std::string(crate) +
                   ", shape 1): cooked convex: size does not match its counts");
  // The failed load also undoes the shape that had succeeded, leaving neither a pointer nor a live
  // mesh.
  EXPECT_EQ(broken.shapes[0].loaded, nullptr);
  EXPECT_EQ(sdk.sdk().mesh_count(), 0u);
}

// Unit resources load on the loader thread while the main thread brings others in and out.
TEST_F(ActorRecordTest, MeshesAreMadeOnTheLoaderThreadWhileTheMainThreadMakesOthers) {
  PhysicsSDK sdk(nullptr, allocator);
  // Has its own copies of the two cooked shapes, made before the thread starts, so the threads
  // share the SDK and the allocator but not an actor.
  ActorResource other(allocator);
  other.name = actor.name;
  other.shapes.push_back(actor.shapes[3]);
  other.shapes.push_back(actor.shapes[4]);
  std::thread loader([&] {
    // create_meshes() is left out on purpose of repeating: it would empty the cooked bytes that
    // the next round needs.
    for (u32 i = 0; i < 40; ++i) {
      EXPECT_TRUE(actor.make_meshes(sdk, "units/crate"));
      actor.destroy_meshes(sdk);
    }
  });
  for (u32 i = 0; i < 40; ++i) {
    EXPECT_TRUE(other.make_meshes(sdk, "units/other"));
    other.destroy_meshes(sdk);
  }
  // Joined before the count is read and before the SDK and the actors the thread uses go out of
  // scope.
  loader.join();
  EXPECT_EQ(sdk.sdk().mesh_count(), 0u);
}

}  // namespace
}  // namespace tundra::test
