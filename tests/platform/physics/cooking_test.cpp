/*
 * Checks that meshes cooked from plain vertex and index arrays behave as their sources do.
 * Geometry holds a source, cook turns it into one block of bytes, and an Sdk or read_cooked reads
 * that block back. The expected answers are worked out here on their own, by testing each triangle
 * against a ray or by integrating over a solid. The block is a header of four 32-bit words (magic,
 * version, vertex count, triangle count), then 12 bytes a vertex and 12 a triangle; the tests that
 * damage it rely on those offsets.
 */
#include "platform/physics/cooking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/physics/bullet/meshes.h"
#include "tests/platform/physics/physics_test_sdk.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

using physics::CookingSource;

struct Geometry {
  std::vector<f32> positions;  // 3 a vertex
  std::vector<u32> indices;

  // Gives the byte stride, vertex count, index size and index count beside pointers into this
  // Geometry. Nothing is copied, so the Geometry must outlive the source; a temporary serves only
  // within one expression, as in cook(true, points(p).source32()).
  CookingSource source32() const {
    return {positions.data(), 12, u32(positions.size() / 3), indices.data(), 4, u32(indices.size())};
  }
};

// A bumpy sheet of n x n cells over [-5, 5]², two triangles a cell, wound alternately.
Geometry terrain(u32 n) {
  // n cells need n + 1 vertices a side: terrain(6) has 49 vertices and 72 triangles.
  Geometry g;
  for (u32 y = 0; y <= n; ++y) {
    for (u32 x = 0; x <= n; ++x) {
      const f32 fx = -5.0f + 10.0f * f32(x) / f32(n), fy = -5.0f + 10.0f * f32(y) / f32(n);
      g.positions.insert(g.positions.end(), {fx, fy, std::sin(fx) * std::cos(0.7f * fy)});
    }
  }
  for (u32 y = 0; y < n; ++y) {
    for (u32 x = 0; x < n; ++x) {
      // The cell's corners: b is one step along x from a, c one row further in y, d opposite a.
      // With n = 4, cell (1, 2) has a = 2 * 5 + 1 = 11, b = 12, c = 16 and d = 17.
      const u32 a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
      // Odd cells are split along a-d and face up, even ones along b-c and face down, so rays from
      // one side meet both windings.
      if ((x + y) % 2)
        g.indices.insert(g.indices.end(), {a, b, d, a, d, c});
      else
        g.indices.insert(g.indices.end(), {a, c, b, b, c, d});
    }
  }
  return g;
}

// The eight corners of a box about the origin with the given half extents, then the points.
std::vector<f32> box_corners(f32 hx, f32 hy, f32 hz) {
  std::vector<f32> p;
  // Bits 0, 1 and 2 of i pick the sign of x, y and z: i = 5 gives (hx, -hy, hz).
  for (u32 i = 0; i < 8; ++i)
    p.insert(p.end(), {i & 1 ? hx : -hx, i & 2 ? hy : -hy, i & 4 ? hz : -hz});
  return p;
}

// Hulls take their positions alone; one triangle makes the source valid.
Geometry points(std::vector<f32> positions) { return {std::move(positions), {0, 1, 2}}; }

// The allocator and output are members so that they outlive the Sdk a test makes on its own stack.
// Cooking goes through cook where it should succeed and through cook_error where the message
// matters.
class CookingTest : public TracedTest {
protected:
  // Returns the refusal's message, or an empty string when cooking succeeds; as a std::string it
  // compares by content, not by address.
  std::string cook_error(bool convex, const CookingSource& source) {
    Vector<u8> out(allocator);
    const char* error = nullptr;
    const bool ok = convex ? physics::cook_convex_mesh(source, out, &error)
                           : physics::cook_triangle_mesh(source, out, &error);
    // out starts empty, so unchanged means still empty; after a success the check compares 0 with
    // 0.
    EXPECT_EQ(ok ? 0u : out.size(), 0u) << "a refusal leaves out unchanged";
    return ok ? "" : error;
  }

  std::vector<u8> cook(bool convex, const CookingSource& source) {
    Vector<u8> out(allocator);
    const char* error = "";
    const bool ok = convex ? physics::cook_convex_mesh(source, out, &error)
                           : physics::cook_triangle_mesh(source, out, &error);
    EXPECT_TRUE(ok) << error;
    return std::vector<u8>(out.begin(), out.end());
  }

  TestPhysicsAllocator physics_allocator{allocator};
  TestPhysicsOutput output;
};

// Nearest crossing of the segment with the triangle (either side) as a fraction, or -1.
f64 segment_triangle(const f64 o[3], const f64 d[3], const f32* a, const f32* b, const f32* c) {
  // Solves o + t * d = a + u * e1 + v * e2 by Cramer's rule. d is the whole segment, not a unit
  // vector, so t is already the fraction. Doubles keep the reference finer than the float result
  // it is compared with.
  const f64 e1[3] = {f64(b[0]) - a[0], f64(b[1]) - a[1], f64(b[2]) - a[2]};
  const f64 e2[3] = {f64(c[0]) - a[0], f64(c[1]) - a[1], f64(c[2]) - a[2]};
  const f64 p[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
  const f64 det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
  // The segment runs parallel to the triangle's plane or the triangle has next to no area, so
  // dividing by det would be meaningless. The absolute value lets both windings through.
  if (std::fabs(det) < 1e-12)
    return -1.0;
  const f64 s[3] = {o[0] - a[0], o[1] - a[1], o[2] - a[2]};
  const f64 u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
  const f64 q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
  const f64 v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) / det;
  const f64 t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
  // The bounds are inclusive: a crossing on a shared edge can count for both triangles.
  if (u < 0.0 || v < 0.0 || u + v > 1.0 || t < 0.0 || t > 1.0)
    return -1.0;
  return t;
}

TEST_F(CookingTest, CookedMeshAnswersRaysAsItsSourceTriangles) {
  const Geometry g = terrain(24);
  const std::vector<u8> cooked = cook(false, g.source32());
  {
    physics::Sdk sdk(physics_allocator, output);
    const char* error = nullptr;
    physics::TriangleMesh* mesh = sdk.create_triangle_mesh(cooked.data(), cooked.size(), &error);
    ASSERT_NE(mesh, nullptr) << error;
    EXPECT_EQ(mesh->triangle_count(), g.indices.size() / 3);
    std::mt19937 rng(45);
    std::uniform_real_distribution<f32> xy(-7.0f, 7.0f), z(-3.0f, 3.0f);
    const u32 triangles = u32(g.indices.size() / 3);
    auto corner = [&](u32 t, u32 k) { return &g.positions[3 * g.indices[3 * t + k]]; };
    u32 hits = 0;
    for (u32 r = 0; r < 10000; ++r) {
      // Odd rays go down from z in [1, 7] to [-7, -1] and even ones go up. The sheet's heights
      // stay within [-1, 1], so each segment spans them all; x and y reach 2 past the sheet's
      // edge, so some rays miss.
      const Vector3 from = {xy(rng), xy(rng), z(rng) + (r % 2 ? 4.0f : -4.0f)};
      const Vector3 to = {xy(rng), xy(rng), z(rng) - (r % 2 ? 4.0f : -4.0f)};
      const f64 o[3] = {from.x, from.y, from.z};
      const f64 d[3] = {f64(to.x) - from.x, f64(to.y) - from.y, f64(to.z) - from.z};
      const f64 length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      // Beyond the largest valid fraction of 1, so the first crossing found replaces it. On a tie
      // the strict comparison below keeps the lower triangle number.
      f64 nearest = 2.0;
      u32 expected = ~0u;
      for (u32 t = 0; t < triangles; ++t) {
        const f64 f = segment_triangle(o, d, corner(t, 0), corner(t, 1), corner(t, 2));
        if (f >= 0.0 && f < nearest) {
          nearest = f;
          expected = t;
        }
      }
      f32 fraction = 0.0f;
      u32 triangle = ~0u;
      const bool hit = mesh->raycast(from, to, fraction, triangle);
      ASSERT_EQ(hit, expected != ~0u) << "ray " << r;
      if (!hit)
        continue;
      ++hits;
      // Scaled by the length, the tolerance is a distance and doesn't depend on how long the ray
      // is.
      EXPECT_NEAR(fraction * length, nearest * length, 1e-4) << "ray " << r;
      if (triangle != expected) {
        // Only where the ray crosses a shared edge may the other triangle answer, at the same place.
        const f64 other = segment_triangle(o, d, corner(triangle, 0), corner(triangle, 1), corner(triangle, 2));
        EXPECT_NEAR(other * length, nearest * length, 1e-4) << "ray " << r << " triangle " << triangle;
      }
    }
    // Guards against a test that passes because almost no ray hit.
    EXPECT_GT(hits, 3000u);
    sdk.release_triangle_mesh(mesh);
    EXPECT_EQ(sdk.mesh_count(), 0u);
  }
}

TEST_F(CookingTest, SixteenAndThirtyTwoBitIndicesCookAlike) {
  const Geometry g = terrain(4);
  std::vector<u16> narrow(g.indices.begin(), g.indices.end());
  // Positions in a wider vertex: a normal follows each.
  std::vector<f32> wide;
  for (size_t i = 0; i < g.positions.size(); i += 3)
    wide.insert(wide.end(), {g.positions[i], g.positions[i + 1], g.positions[i + 2], 0.0f, 0.0f, 1.0f});
  const CookingSource source16 = {wide.data(), 24, u32(wide.size() / 6), narrow.data(), 2, u32(narrow.size())};
  const std::vector<u8> a = cook(false, g.source32()), b = cook(false, source16);
  EXPECT_EQ(a, b);
  // 25 vertices and 96 indices give 16 + 300 + 384 = 700 bytes: the normals are dropped and the
  // 16-bit indices widened. It is an assertion because the header is copied out of these bytes
  // next.
  ASSERT_EQ(a.size(), 16 + 12 * (g.positions.size() / 3) + 4 * g.indices.size());
  u32 header[4];
  memcpy(header, a.data(), 16);
  EXPECT_EQ(header[0], physics::COOKED_MESH_MAGIC);
  EXPECT_EQ(header[1], physics::COOKED_VERSION);
  EXPECT_EQ(header[2], g.positions.size() / 3);
  EXPECT_EQ(header[3], g.indices.size() / 3);
  EXPECT_EQ(cook(true, g.source32()), cook(true, source16));
}

TEST_F(CookingTest, HullOfACubeWithInteriorPointsHasItsEightCorners) {
  std::vector<f32> p = box_corners(1, 1, 1);
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> inside(-0.9f, 0.9f);
  // Puts each interior point in front of one of the first eight vertices, so the corners end up
  // scattered. The offset is a multiple of 3, which keeps a vertex's coordinates together.
  for (u32 i = 0; i < 60; ++i)
    p.insert(p.begin() + 3 * (i % 8), {inside(rng), inside(rng), inside(rng)});
  const std::vector<u8> cooked = cook(true, points(p).source32());
  u32 header[4];
  memcpy(header, cooked.data(), 16);
  EXPECT_EQ(header[0], physics::COOKED_CONVEX_MAGIC);
  EXPECT_EQ(header[2], 8u);
  EXPECT_EQ(header[3], 12u);  // six faces of two triangles
  for (u32 i = 0; i < 8; ++i) {
    f32 v[3];
    memcpy(v, cooked.data() + 16 + 12 * i, 12);
    for (f32 c : v)
      EXPECT_EQ(std::fabs(c), 1.0f);
  }
}

// Volume, centre and inertia of hulls against what integration over the solid gives.
TEST_F(CookingTest, HullMassPropertiesMatchTheSolids) {
  // Expected values for a solid of density 1, so mass equals volume; inertia is taken about the
  // centre, not the origin.
  struct Case {
    const char* name;
    std::vector<f32> positions;
    f64 volume;
    f64 centre[3];
    f64 inertia[3][3];
  };
  std::vector<Case> cases;
  {
    // A cube of side 2 about (1, 2, 3): I = V (a² + b²) / 12 on each axis.
    std::vector<f32> p = box_corners(1, 1, 1);
    for (size_t i = 0; i < p.size(); i += 3) {
      p[i] += 1;
      p[i + 1] += 2;
      p[i + 2] += 3;
    }
    const f64 i = 8.0 * (4.0 + 4.0) / 12.0;
    cases.push_back({"cube", p, 8.0, {1, 2, 3}, {{i, 0, 0}, {0, i, 0}, {0, 0, i}}});
  }
  {
    // The corner tetrahedron: over it the integral of x² is 1/60 and of xy 1/120; moved to its
    // centre (1/4, 1/4, 1/4) by the parallel-axis rule.
    const f64 v = 1.0 / 6.0, c = 0.25;
    const f64 xx = 1.0 / 60.0 - v * c * c, xy = 1.0 / 120.0 - v * c * c;
    // A diagonal term sums two squares and an off-diagonal one is a negated product: xx = 1/160
    // and xy = -1/480 give d = 1/80 and o = 1/480.
    const f64 d = 2 * xx, o = -xy;
    cases.push_back({"tetrahedron", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, v, {c, c, c}, {{d, o, o}, {o, d, o}, {o, o, d}}});
  }
  {
    // A box of half extents (0.5, 1, 1.5) turned by 30° about z and 50° about x: the inertia
    // of the upright box carried by the rotation, R^T I R with row vectors.
    const f64 hx = 0.5, hy = 1.0, hz = 1.5, v = 8 * hx * hy * hz;
    // The sides are twice the half extents, hence 4 * h * h. With v = 6 the moments are 6.5, 5 and
    // 2.5.
    const f64 diag[3] = {v * (4 * hy * hy + 4 * hz * hz) / 12, v * (4 * hx * hx + 4 * hz * hz) / 12,
                         v * (4 * hx * hx + 4 * hy * hy) / 12};
    const f64 a = 30 * M_PI / 180, b = 50 * M_PI / 180;
    const f64 rz[3][3] = {{cos(a), sin(a), 0}, {-sin(a), cos(a), 0}, {0, 0, 1}};
    const f64 rx[3][3] = {{1, 0, 0}, {0, cos(b), sin(b)}, {0, -sin(b), cos(b)}};
    // With row vectors the left factor applies first, so r turns about z and then about x. It must
    // start at zero because the loop adds to it.
    f64 r[3][3] = {};
    for (u32 i = 0; i < 3; ++i)
      for (u32 j = 0; j < 3; ++j)
        for (u32 k = 0; k < 3; ++k)
          r[i][j] += rz[i][k] * rx[k][j];
    std::vector<f32> p = box_corners(f32(hx), f32(hy), f32(hz)), turned;
    for (size_t i = 0; i < p.size(); i += 3)
      for (u32 j = 0; j < 3; ++j)
        turned.push_back(f32(p[i] * r[0][j] + p[i + 1] * r[1][j] + p[i + 2] * r[2][j]));
    Case c = {"rotated box", turned, v, {0, 0, 0}, {}};
    for (u32 i = 0; i < 3; ++i)
      for (u32 j = 0; j < 3; ++j)
        for (u32 k = 0; k < 3; ++k)
          c.inertia[i][j] += r[k][i] * diag[k] * r[k][j];
    cases.push_back(c);
  }
  physics::Sdk sdk(physics_allocator, output);
  for (const Case& c : cases) {
    const std::vector<u8> cooked = cook(true, points(c.positions).source32());
    const char* error = nullptr;
    physics::ConvexMesh* mesh = sdk.create_convex_mesh(cooked.data(), cooked.size(), &error);
    ASSERT_NE(mesh, nullptr) << c.name << ": " << error;
    const physics::MassProperties& m = mesh->mass_properties();
    // The rotated box's corners are floats: its exact values are those of the rounded corners,
    // within 1e-7 of the box's.
    EXPECT_NEAR(m.volume, c.volume, 1e-5 * c.volume) << c.name;
    // The largest diagonal term sets the tolerance for the whole matrix; a relative one for each
    // entry would leave no room around the off-diagonal zeros.
    f64 scale = 0.0;
    for (u32 i = 0; i < 3; ++i)
      scale = std::max(scale, c.inertia[i][i]);
    for (u32 i = 0; i < 3; ++i) {
      EXPECT_NEAR(m.centre[i], c.centre[i], 1e-5 * std::max(1.0, std::fabs(c.centre[i]))) << c.name;
      for (u32 j = 0; j < 3; ++j)
        EXPECT_NEAR(m.inertia[i][j], c.inertia[i][j], 1e-5 * scale) << c.name << " " << i << j;
    }
    sdk.release_convex_mesh(mesh);
  }
}

TEST_F(CookingTest, CookingRefusesWhatItCannotCook) {
  const Geometry g = terrain(2);
  const u32 vertices = u32(g.positions.size() / 3);
  std::vector<f32> nan_positions = g.positions;
  nan_positions[7] = NAN;
  std::vector<f32> inf_positions = g.positions;
  inf_positions[2] = INFINITY;
  std::vector<u32> past = g.indices;
  past[4] = vertices;
  // Points on a sphere: every one is a hull vertex.
  std::vector<f32> sphere;
  for (u32 i = 0; i < 300; ++i) {
    // Heights step evenly from 1 - 1/300 down to its negative while the angle advances, so no two
    // points coincide and r stays above 0.
    const f32 z = 1.0f - 2.0f * (f32(i) + 0.5f) / 300.0f, r = std::sqrt(1.0f - z * z), a = 2.399963f * f32(i);
    sphere.insert(sphere.end(), {r * std::cos(a), r * std::sin(a), z});
  }
  std::vector<f32> flat;
  for (u32 i = 0; i < 12; ++i)
    flat.insert(flat.end(), {std::cos(f32(i)), std::sin(f32(i)), 2.0f});
  // Named, because the sources in the table only point into them; temporaries would be gone before
  // the loop runs.
  const Geometry flat_points = points(flat), sphere_points = points(sphere), three = points({0, 0, 0, 1, 0, 0, 0, 1, 0});
  const struct {
    const char* name;
    bool convex;
    CookingSource source;
    const char* error;
  } cases[] = {
      {"no indices", false, {g.positions.data(), 12, vertices, g.indices.data(), 4, 0}, "no triangles"},
      {"four indices", false, {g.positions.data(), 12, vertices, g.indices.data(), 4, 4}, "indices not in threes"},
      {"index past", false, {g.positions.data(), 12, vertices, past.data(), 4, u32(past.size())},
       "index past the vertices"},
      {"index past, hull", true, {g.positions.data(), 12, vertices, past.data(), 4, u32(past.size())},
       "index past the vertices"},
      {"NaN", false, {nan_positions.data(), 12, vertices, g.indices.data(), 4, u32(g.indices.size())},
       "position not finite"},
      {"infinity, hull", true, {inf_positions.data(), 12, vertices, g.indices.data(), 4, u32(g.indices.size())},
       "position not finite"},
      {"8-bit indices", false, {g.positions.data(), 12, vertices, g.indices.data(), 1, 3},
       "indices are neither 16 nor 32 bits"},
      {"flat hull", true, flat_points.source32(), "convex is flat"},
      {"three points", true, three.source32(), "convex is flat"},
      {"300 hull vertices", true, sphere_points.source32(), "convex too complex"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cook_error(c.convex, c.source), c.error) << c.name;
  // The sheet's own hull is a solid of the bumps.
  EXPECT_EQ(cook_error(true, g.source32()), "");
}

TEST_F(CookingTest, ReaderRefusesDamagedBytes) {
  const Geometry g = terrain(2);
  const std::vector<u8> mesh = cook(false, g.source32());
  const std::vector<u8> hull = cook(true, points(box_corners(1, 2, 3)).source32());
  // Overwrites four bytes of a copy, since bytes is passed by value; mesh and hull stay intact for
  // the other cases.
  auto with = [](std::vector<u8> bytes, size_t at, u32 value) {
    memcpy(bytes.data() + at, &value, 4);
    return bytes;
  };
  auto resized = [](std::vector<u8> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
  };
  const u32 v = u32(g.positions.size() / 3), t = u32(g.indices.size() / 3);
  const size_t first_index = 16 + 12 * v;
  f32 nan = NAN;
  u32 nan_bits;
  memcpy(&nan_bits, &nan, 4);
  u32 first_corners[3];
  // The hull has 8 vertices, so its first triangle starts at byte 16 + 96 = 112.
  memcpy(first_corners, hull.data() + 16 + 12 * 8, 12);
  // Finds the lowest vertex not in that triangle; only three numbers are excluded, so it stops at
  // 3 or before.
  u32 hull_other_corner = 0;
  while (hull_other_corner == first_corners[0] || hull_other_corner == first_corners[1] ||
         hull_other_corner == first_corners[2])
    ++hull_other_corner;
  // A hull whose corners all lie in one plane: its triangles bound nothing.
  std::vector<u8> flat_hull = hull;
  for (u32 i = 0; i < 8; ++i)
    memset(flat_hull.data() + 16 + 12 * i + 8, 0, 4);
  // Where a count is lowered to reach a later check, the size is cut with it: the hull short of a
  // triangle has its count set to 11 and loses 12 bytes, or the size check would answer first.
  const struct {
    const char* name;
    std::vector<u8> bytes;
    u32 magic;
    const char* error;
  } cases[] = {
      {"empty", {}, physics::COOKED_MESH_MAGIC, "shorter than its header"},
      {"header cut", resized(mesh, 15), physics::COOKED_MESH_MAGIC, "shorter than its header"},
      {"hull as mesh", hull, physics::COOKED_MESH_MAGIC, "not a cooked triangle mesh"},
      {"mesh as hull", mesh, physics::COOKED_CONVEX_MAGIC, "not a cooked convex mesh"},
      {"version", with(mesh, 4, 2), physics::COOKED_MESH_MAGIC, "unknown cooked version"},
      {"one byte short", resized(mesh, mesh.size() - 1), physics::COOKED_MESH_MAGIC, "size does not match its counts"},
      {"one byte more", resized(mesh, mesh.size() + 1), physics::COOKED_MESH_MAGIC, "size does not match its counts"},
      // Counts whose sizes wrap around in 32 bits.
      {"vertex count wraps", with(with(mesh, 8, 0x15555556u), 12, t), physics::COOKED_MESH_MAGIC,
       "size does not match its counts"},
      {"triangle count", with(mesh, 12, t + 1), physics::COOKED_MESH_MAGIC, "size does not match its counts"},
      {"no triangles", resized(with(mesh, 12, 0), first_index), physics::COOKED_MESH_MAGIC,
       "too few vertices or triangles"},
      {"index past", with(mesh, first_index + 8, v), physics::COOKED_MESH_MAGIC, "index past the vertices"},
      {"NaN", with(mesh, 16 + 4, nan_bits), physics::COOKED_MESH_MAGIC, "position not finite"},
      {"flat hull", flat_hull, physics::COOKED_CONVEX_MAGIC, "convex without volume"},
      // One corner moved to another vertex: the surface no longer closes.
      {"open hull", with(hull, 16 + 12 * 8 + 4, hull_other_corner), physics::COOKED_CONVEX_MAGIC, "convex not closed"},
      {"hull missing a triangle", resized(with(hull, 12, 11), hull.size() - 12), physics::COOKED_CONVEX_MAGIC,
       "convex not closed"},
  };
  physics::Sdk sdk(physics_allocator, output);
  for (const auto& c : cases) {
    physics::CookedMesh out;
    const char* error = "";
    EXPECT_FALSE(physics::read_cooked(c.bytes.data(), c.bytes.size(), c.magic, out, &error)) << c.name;
    EXPECT_STREQ(error, c.error) << c.name;
    // Cleared so that the second message can't be the first one left over.
    error = "";
    if (c.magic == physics::COOKED_MESH_MAGIC)
      EXPECT_EQ(sdk.create_triangle_mesh(c.bytes.data(), c.bytes.size(), &error), nullptr) << c.name;
    else
      EXPECT_EQ(sdk.create_convex_mesh(c.bytes.data(), c.bytes.size(), &error), nullptr) << c.name;
    EXPECT_STREQ(error, c.error) << c.name;
  }
  EXPECT_EQ(sdk.mesh_count(), 0u);
}

// Meshes are made where unit resources load, on the loader thread, while the main thread makes
// and frees others; the last holder frees a shared one.
TEST_F(CookingTest, MeshesAreMadeOnSeveralThreads) {
  const std::vector<u8> mesh = cook(false, terrain(6).source32());
  const std::vector<u8> hull = cook(true, points(box_corners(1, 2, 3)).source32());
  physics::Sdk sdk(physics_allocator, output);
  // Runs on both threads at once: the Sdk is shared, the cooked bytes are only read, and error is
  // local to each call.
  auto work = [&](u32 rounds) {
    const char* error = nullptr;
    for (u32 i = 0; i < rounds; ++i) {
      physics::TriangleMesh* m = sdk.create_triangle_mesh(mesh.data(), mesh.size(), &error);
      physics::ConvexMesh* c = sdk.create_convex_mesh(hull.data(), hull.size(), &error);
      ASSERT_TRUE(m && c);
      // Adds a second holder, so the first release must leave the mesh alive; its 7 * 7 = 49
      // vertices are counted in between, and the second release frees it.
      m->acquire();
      sdk.release_triangle_mesh(m);
      EXPECT_EQ(m->vertex_count(), 49u);
      sdk.release_triangle_mesh(m);
      sdk.release_convex_mesh(c);
    }
  };
  std::thread loader(work, 50);
  work(50);
  loader.join();
  EXPECT_EQ(sdk.mesh_count(), 0u);
}

// A mesh's form for moving bodies is made at its first use, by whichever thread comes first, and
// shared from then on.
TEST_F(CookingTest, MovingBodiesShareOneFormOfAMesh) {
  const std::vector<u8> mesh = cook(false, terrain(6).source32());
  physics::Sdk sdk(physics_allocator, output);
  const char* error = nullptr;
  // The cast reaches the Bullet class, whose dynamic field shows that creating a mesh doesn't yet
  // make its form for moving bodies.
  auto* m = static_cast<physics::BulletTriangleMesh*>(sdk.create_triangle_mesh(mesh.data(), mesh.size(), &error));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->dynamic, nullptr);
  btGImpactMeshShape* other = nullptr;
  // Either thread may ask first; other is written by this one and read only after the join.
  std::thread first([&] { other = m->dynamic_shape(); });
  btGImpactMeshShape* mine = m->dynamic_shape();
  first.join();
  EXPECT_NE(mine, nullptr);
  EXPECT_EQ(mine, other);
  EXPECT_EQ(m->dynamic_shape(), mine);
  sdk.release_triangle_mesh(m);
}

}  // namespace
}  // namespace tundra::test
