/*
 * Compiles small geometries built in code into MeshGeometry records and checks the result: welded
 * vertices, declaration, batches, index width, bounds and skin elements. A test takes a geometry
 * from the fixture, adds streams and then primitives whose corner tuples index those streams, and
 * calls compile with a skin or null. Results are read back through the fixture's index, which
 * gives the vertex of a corner, and floats and words, which address a vertex in four-byte units.
 * Refused input and the lookup that ties a stream to its input come last.
 */
#include "engine/geometry/mesh_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/scene/mesh_geometry.h"
#include "tests/engine/geometry/geometry_fixture.h"

namespace tundra {
namespace {

using test::GeometryTest;

// Positions of a cube from -1 to 1: corner k has x from bit 0, y from bit 1, z from bit 2.
std::vector<f32> cube_positions() {
  std::vector<f32> out;
  for (u32 k = 0; k < 8; ++k)
    out.insert(out.end(), {k & 1 ? 1.f : -1.f, k & 2 ? 1.f : -1.f, k & 4 ? 1.f : -1.f});
  return out;
}

// The cube's six faces as two triangles each: {position, face} tuples.
std::vector<u32> cube_corners(bool normals) {
  // The row number doubles as the index of the face's normal, so the row order must match the
  // normals in the cube test: row 0 holds the corners with z = -1 and pairs with (0, 0, -1).
  static const u32 FACES[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<u32> out;
  for (u32 f = 0; f < 6; ++f) {
    for (const u32 c : {0u, 1u, 2u, 0u, 2u, 3u}) {
      out.push_back(FACES[f][c]);
      if (normals)
        out.push_back(f);
    }
  }
  return out;
}

// A vertex is a distinct combination of stream values. With normals, each of the 8 positions meets
// three faces and splits into three vertices, 8 * 3 = 24 of 24 bytes each; without them the 36
// corners share 8 vertices of 12 bytes.
TEST_F(GeometryTest, CubeWeldsCornersThatAgreeInEveryStream) {
  const struct {
    bool normals;
    u32 vertices, stride;
  } cases[] = {{true, 24, 24}, {false, 8, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.normals);
    collada::Geometry& g = geometry();
    add_stream(g, "POSITION", 3, cube_positions());
    if (c.normals)
      add_stream(g, "NORMAL", 3, {0, 0, -1, 0, 0, 1, 0, -1, 0, 0, 1, 0, -1, 0, 0, 1, 0, 0});
    std::vector<GeometryTest::Input> inputs = {{"VERTEX", 0, 0}};
    if (c.normals)
      inputs.push_back({"NORMAL", 1, 0});
    add_primitive(g, "m", 12, inputs, cube_corners(c.normals));
    MeshGeometry mesh(allocator);
    ASSERT_TRUE(compile(g, nullptr, mesh));
    EXPECT_EQ(mesh.vertex_stream.count, c.vertices);
    EXPECT_EQ(mesh.vertex_stream.stride, c.stride);
    EXPECT_EQ(mesh.vertex_data.size(), c.vertices * c.stride);
    EXPECT_EQ(mesh.vertex_stream.stream_type, u32(geometry::DATA));
    EXPECT_EQ(mesh.index_stream.count, 36u);
    // A stride of 0 marks 16-bit indices, hence 36 * 2 = 72 bytes below.
    EXPECT_EQ(mesh.index_stream.stride, 0u);
    EXPECT_EQ(mesh.index_data.size(), 72u);
    // Vertices are numbered in the order of their first use, and each corner reads back.
    const std::vector<u32> corners = cube_corners(c.normals);
    const std::vector<f32> positions = cube_positions();
    u32 next = 0;
    for (u32 k = 0; k < 36; ++k) {
      const u32 v = index(mesh, k);
      // next counts the distinct vertices met so far, so a corner may name one of those or exactly
      // the next number; anything higher would mean the numbering skipped a vertex.
      EXPECT_LE(v, next);
      next = v == next ? next + 1 : next;
      const u32 p = corners[k * (c.normals ? 2 : 1)];
      EXPECT_EQ(floats(mesh, v, 0, 3), std::vector<f32>(positions.begin() + p * 3, positions.begin() + p * 3 + 3));
    }
    EXPECT_EQ(mesh.declaration.element_count, c.normals ? 2u : 1u);
    EXPECT_EQ(mesh.bounds_min.x, -1.f);
    EXPECT_EQ(mesh.bounds_max.z, 1.f);
    EXPECT_FLOAT_EQ(mesh.radius, std::sqrt(3.f));
    ASSERT_EQ(mesh.batches.size(), 1u);
    EXPECT_EQ(mesh.batches[0].material, IdString32("m"));
  }
}

// Elements must come out in the order the streams were added, all in slot 0. The format is the
// number of floats kept less one, so 2 stands for three floats or 12 bytes.
TEST_F(GeometryTest, DeclarationFollowsTheStreamsAndBatchesThePrimitives) {
  collada::Geometry& g = geometry();
  add_stream(g, "POSITION", 3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
  add_stream(g, "TEXCOORD", 3, {0.25f, 0.5f, 9, 0.75f, 1, 9});
  // Streams without an input of their own read their elements by the first index of each tuple.
  add_stream(g, "TEXCOORD1", 2, std::vector<f32>(2 * 4, 0.f));
  add_stream(g, "COLOR", 4, std::vector<f32>(4 * 4, 1.f));
  add_stream(g, "TEXTANGENT", 3, std::vector<f32>(3 * 4, 0.f));
  add_stream(g, "TEXBINORMAL", 3, std::vector<f32>(3 * 4, 0.f));
  // This stream ends up with semantic 8 in the table below, and so does TEXCOORD1, which is not
  // taken for a second TEXCOORD. A semantic therefore does not identify an element by itself.
  add_stream(g, "normal", 3, std::vector<f32>(3 * 4, 0.f));
  // Each input is a name, the offset of its index within a corner's tuple, and a set. COLOR shares
  // offset 0 with the positions, so tuples stay two numbers wide. The set becomes the semantic
  // index, which is 0 for streams without an input.
  const std::vector<GeometryTest::Input> inputs = {{"VERTEX", 0, 0}, {"TEXCOORD", 1, 2}, {"COLOR", 0, 1}};
  // Primitive 1: 4 triangles, primitive 2: 6; tuples {position, uv}.
  std::vector<u32> first, second;
  for (u32 t = 0; t < 4; ++t)
    first.insert(first.end(), {0, 0, 1, 1, 2, 0});
  // Position 2 comes with uv 1 here but with uv 0 in the first primitive, so it needs two
  // vertices, while position 1 has uv 1 in both. That leaves 3 + 3 - 1 = 5.
  for (u32 t = 0; t < 6; ++t)
    second.insert(second.end(), {1, 1, 3, 0, 2, 1});
  add_primitive(g, "material 1", 4, inputs, first);
  add_primitive(g, "material 2", 6, inputs, second);
  MeshGeometry mesh(allocator);
  ASSERT_TRUE(compile(g, nullptr, mesh));

  const struct {
    u32 semantic, format, index;
  } elements[] = {{0, 2, 0}, {4, 1, 2}, {8, 1, 0}, {5, 3, 1}, {2, 2, 0}, {3, 2, 0}, {8, 2, 0}};
  ASSERT_EQ(mesh.declaration.element_count, 7u);
  for (u32 k = 0; k < 7; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(mesh.declaration.elements[k].semantic, elements[k].semantic);
    EXPECT_EQ(mesh.declaration.elements[k].format, elements[k].format);
    EXPECT_EQ(mesh.declaration.elements[k].semantic_index, elements[k].index);
    EXPECT_EQ(mesh.declaration.elements[k].input_slot, 0u);
    EXPECT_EQ(mesh.declaration.elements[k].per_instance, 0u);
  }
  EXPECT_EQ(mesh.vertex_stream.stride, 12u + 8 + 8 + 16 + 12 + 12 + 12);
  // The three-component TEXCOORD keeps its first two values.
  EXPECT_EQ(floats(mesh, index(mesh, 0), 3, 2), (std::vector<f32>{0.25f, 0.5f}));
  EXPECT_EQ(floats(mesh, index(mesh, 1), 3, 2), (std::vector<f32>{0.75f, 1.f}));

  ASSERT_EQ(mesh.batches.size(), 2u);
  EXPECT_EQ(mesh.batches[0].material, IdString32("material 1"));
  EXPECT_EQ(mesh.batches[0].first_triangle, 0u);
  EXPECT_EQ(mesh.batches[0].triangle_count, 4u);
  EXPECT_EQ(mesh.batches[1].material, IdString32("material 2"));
  // Counted in triangles across the shared index buffer: this batch follows the first one's 4
  // triangles, so its indices begin at 4 * 3 = 12.
  EXPECT_EQ(mesh.batches[1].first_triangle, 4u);
  EXPECT_EQ(mesh.batches[1].triangle_count, 6u);
  EXPECT_EQ(mesh.index_stream.count, 30u);
  // Three corners per primitive, shared by its triangles; corner {1, 1} by both primitives.
  EXPECT_EQ(mesh.vertex_stream.count, 5u);
}

// A skin adds two elements after the streams: weights, then joint indices stored as integers and
// so read with words. Short influence lists are filled up with weight 0 and joint 0, and weights
// are kept as given: a lone 0.25 is not scaled up to 1.
TEST_F(GeometryTest, SkinElementsHoldPaddedWeightsAndJointBits) {
  collada::Geometry& g = geometry();
  // Positions 0 and 1 at the origin, one of them as -0.0; position 2 and 3 at x = 1.
  add_stream(g, "POSITION", 3, {0, 0, 0, -0.f, 0, -0.f, 1, 0, 0, 1, 0, 0});
  add_primitive(g, "m", 2, {{"VERTEX", 0, 0}}, {0, 2, 3, 1, 2, 3});
  collada::Skin& s = skin(g, 2);
  // One list per position, each entry a joint and its weight. Positions 0 and 1 get equal lists,
  // so only the sign of their zeros could keep them apart.
  s.weights.resize(4);
  s.weights[0].push_back({1, 0.25f});
  s.weights[1].push_back({1, 0.25f});
  s.weights[2].push_back({3, 0.5f});
  s.weights[2].push_back({0, 0.5f});
  s.weights[3].push_back({2, 0.5f});  // as position 2 but for the joints: its own vertex
  s.weights[3].push_back({0, 0.5f});
  MeshGeometry mesh(allocator);
  ASSERT_TRUE(compile(g, &s, mesh));

  ASSERT_EQ(mesh.declaration.element_count, 3u);
  EXPECT_EQ(mesh.declaration.elements[1].semantic, 7u);  // weights, then joint indices
  EXPECT_EQ(mesh.declaration.elements[1].format, 1u);
  EXPECT_EQ(mesh.declaration.elements[2].semantic, 6u);
  EXPECT_EQ(mesh.declaration.elements[2].format, 1u);
  EXPECT_EQ(mesh.vertex_stream.stride, 12u + 8 + 8);
  // -0.0 and 0.0 make one vertex; joints 2 and 3 two.
  EXPECT_EQ(mesh.vertex_stream.count, 3u);
  EXPECT_EQ(index(mesh, 3), index(mesh, 0));
  const u32 v0 = index(mesh, 0), v2 = index(mesh, 1), v3 = index(mesh, 2);
  EXPECT_EQ(floats(mesh, v0, 3, 2), (std::vector<f32>{0.25f, 0.f}));
  EXPECT_EQ(words(mesh, v0, 5, 2), (std::vector<u32>{1, 0}));
  EXPECT_EQ(words(mesh, v2, 5, 2), (std::vector<u32>{3, 0}));
  EXPECT_EQ(words(mesh, v3, 5, 2), (std::vector<u32>{2, 0}));
}

// Checks both sides of the change in index width. Every corner has a position of its own, so the
// vertex and index counts are equal and the test does not tell which of them decides.
TEST_F(GeometryTest, IndicesAreSixteenBitBelow65536) {
  const struct {
    u32 triangles;
    bool wide;
  } cases[] = {{21845, false}, {21846, true}};  // 65,535 and 65,538 indices
  for (const auto& c : cases) {
    SCOPED_TRACE(c.triangles);
    collada::Geometry& g = geometry();
    std::vector<f32> positions;
    std::vector<u32> corners;
    for (u32 k = 0; k < c.triangles * 3; ++k) {
      // Whole numbers this small are exact in a float, so no two positions weld and the bounds can
      // be compared for equality.
      positions.insert(positions.end(), {f32(k), 0, 0});
      corners.push_back(k);
    }
    add_stream(g, "POSITION", 3, positions);
    add_primitive(g, "m", c.triangles, {{"VERTEX", 0, 0}}, corners);
    MeshGeometry mesh(allocator);
    ASSERT_TRUE(compile(g, nullptr, mesh));
    const u32 n = c.triangles * 3;
    EXPECT_EQ(mesh.index_stream.count, n);
    EXPECT_EQ(mesh.index_stream.stride != 0, c.wide);
    EXPECT_EQ(mesh.index_data.size(), n * (c.wide ? 4 : 2));
    EXPECT_EQ(index(mesh, n - 1), n - 1);
    EXPECT_EQ(mesh.bounds_max.x, f32(n - 1));
    // The radius is measured from the origin; from the centre of the box it would be half of this.
    EXPECT_EQ(mesh.radius, f32(n - 1));
  }
}

// Bounds and radius cover only vertices that primitives use: no primitive names the position (5,
// 5, 5), so both stay 0. A geometry without primitives still compiles successfully.
TEST_F(GeometryTest, NoPrimitivesGiveAnEmptyRecord) {
  collada::Geometry& g = geometry();
  add_stream(g, "POSITION", 3, {5, 5, 5});
  MeshGeometry mesh(allocator);
  ASSERT_TRUE(compile(g, nullptr, mesh));
  EXPECT_EQ(mesh.vertex_stream.count, 0u);
  EXPECT_EQ(mesh.index_stream.count, 0u);
  EXPECT_TRUE(mesh.batches.empty());
  EXPECT_EQ(mesh.bounds_max.x, 0.f);
  EXPECT_EQ(mesh.radius, 0.f);
}

// The NORMAL input is declared in every case, even where there is no NORMAL stream, so a corner is
// always two numbers wide. That is why 5 indices fall short of one triangle, which needs 3 * 2 =
// 6.
TEST_F(GeometryTest, DamagedGeometriesAreRefusedNamingThem) {
  const std::string where = " (geometry \"g\" in t.dae)";
  const struct {
    u32 streams;           // POSITION and then NORMALs
    i32 influences;        // -1: no skin
    u32 normal_index;      // of the third corner
    u32 position_index;    // of the third corner
    bool positions = true;
    bool short_list = false;
    std::string message;
  } cases[] = {
      {1, -1, 0, 3, true, false, "Corner 2 of triangle 0 of primitive 0 names element 3 of stream \"POSITION\", which has 3"},
      {2, -1, 1, 2, true, false, "Corner 2 of triangle 0 of primitive 0 names element 1 of stream \"NORMAL\", which has 1"},
      {1, 2, 0, 2, true, false,
       "Corner 2 of triangle 0 of primitive 0 names position 2, which skin \"s\" does not weight (it weights 2)"},
      {17, -1, 0, 0, true, false, "The 17 vertex elements (17 streams) do not fit the 16 of a declaration"},
      {15, 1, 0, 0, true, false, "The 17 vertex elements (15 streams and the skin's two) do not fit the 16 of a declaration"},
      {1, 0, 0, 0, true, false, "Skin \"s\" has no influences"},
      {1, 5, 0, 0, true, false, "Assertion failed: influences <= 4\nSkin \"s\" has 5 influences on a vertex"},
      {1, -1, 0, 0, false, false, "Triangles without a POSITION stream"},
      {1, -1, 0, 0, true, true, "Primitive 0 has 5 indices, short of 1 triangles of 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    collada::Geometry& g = geometry();
    add_stream(g, c.positions ? "POSITION" : "COLOR", 3, {0, 0, 0, 1, 0, 0, 0, 1, 0});
    for (u32 k = 1; k < c.streams; ++k)
      add_stream(g, "NORMAL", 3, {0, 0, 1});
    std::vector<u32> corners = {0, 0, 1, 0, c.position_index, c.normal_index};
    if (c.short_list)
      corners.pop_back();
    add_primitive(g, "m", 1, {{"VERTEX", 0, 0}, {"NORMAL", 1, 0}}, corners);
    collada::Skin* s = nullptr;
    if (c.influences >= 0) {
      s = &skin(g, u32(c.influences));
      // Two lists cover positions 0 and 1, so a corner at position 2 is refused while the other
      // skin cases stay within them.
      s->weights.resize(2);
    }
    MeshGeometry mesh(allocator);
    EXPECT_EQ(test::fatal_message([&] { compile(g, s, mesh); }), c.message + where);
  }
  // Where the reporter returns, the record is left empty.
  test::ReturningErrors returning;
  collada::Geometry& g = geometry();
  add_stream(g, "POSITION", 3, {0, 0, 0});
  add_primitive(g, "m", 1, {{"VERTEX", 0, 0}}, {0, 0, 7});
  MeshGeometry mesh(allocator);
  EXPECT_FALSE(compile(g, nullptr, mesh));
  EXPECT_EQ(mesh.vertex_data.size(), 0u);
  EXPECT_TRUE(mesh.batches.empty());
}

// The stream name POSITION is looked up as VERTEX, the first of several inputs with one semantic
// wins (set 3, not 4), and an unmatched name yields offset 0 and set 0. Those zeros agree with the
// declaration test, where streams without an input read the first index of a tuple and get
// semantic index 0.
TEST_F(GeometryTest, FindInputLooksForPositionsAsVertex) {
  collada::Geometry& g = geometry();
  add_primitive(g, "m", 0, {{"VERTEX", 2, 0}, {"TEXCOORD", 1, 3}, {"TEXCOORD", 0, 4}}, {});
  const Vector<collada::Input>& inputs = g.primitives[0]->inputs;
  EXPECT_EQ(mesh_geometry::find_input(String("POSITION"), inputs).offset, 2u);
  EXPECT_EQ(mesh_geometry::find_input(String("TEXCOORD"), inputs).set, 3u);
  const collada::Input& none = mesh_geometry::find_input(String("NORMAL"), inputs);
  EXPECT_TRUE(none.semantic.empty());
  EXPECT_EQ(none.offset, 0u);
  EXPECT_EQ(none.set, 0u);
}

}  // namespace
}  // namespace tundra
