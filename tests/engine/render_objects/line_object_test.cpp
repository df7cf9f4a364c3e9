#include <cmath>

#include "engine/renderer/line_object.h"
#include "state_fixture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

f32 distance(Vector3 a, Vector3 b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}
f32 dot(Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Every line continues where the one before ended, and (closed) the last ends at the first's
// start.
void expect_chain(const LineObject& o, u32 first, u32 count, bool closed) {
  for (u32 i = first + 1; i < first + count; ++i)
    EXPECT_EQ(distance(o.lines[i - 1].to, o.lines[i].from), 0.f) << i;
  if (closed) {
    EXPECT_EQ(distance(o.lines[first + count - 1].to, o.lines[first].from), 0.f);
  }
}

using LineObjectTest = TracedTest;

TEST_F(LineObjectTest, CirclesAndArcsLieOnTheirShape) {
  LineObject o(allocator, 0);
  const Vector3 center = {1, 2, 3};
  const Vector3 normals[] = {{0, 0, 1}, {1, 0, 0}, {0.6f, 0.8f, 0}, {0, -0.8f, 0.6f}};
  for (const Vector3& n : normals) {
    o.reset();
    o.add_circle(7, center, 2.f, n, 4);
    ASSERT_EQ(o.lines.size(), 4u);
    expect_chain(o, 0, 4, true);
    for (const Line& l : o.lines) {
      EXPECT_NEAR(distance(l.from, center), 2.f, 1e-5f);
      EXPECT_NEAR(dot({l.from.x - 1, l.from.y - 2, l.from.z - 3}, n), 0.f, 1e-5f);  // in the plane across n
      EXPECT_NEAR(distance(l.from, l.to), 2.f * std::sqrt(2.f), 1e-5f);          // a square
      EXPECT_EQ(l.color, 7u);
    }
  }

  o.reset();
  o.add_arc(1, {0, 0, 0}, {2, 0, 0}, {0, 0, 1}, 3.14159265f / 2, 8);
  ASSERT_EQ(o.lines.size(), 8u);
  expect_chain(o, 0, 8, false);
  EXPECT_EQ(o.lines[0].from.x, 2.f);
  EXPECT_NEAR(o.lines[7].to.x, 0.f, 1e-5f);
  EXPECT_NEAR(o.lines[7].to.y, 2.f, 1e-5f);  // a quarter turn about +z
  o.reset();
  o.add_circle(1, center, 1.f, {0, 0, 1}, 0);
  EXPECT_EQ(o.lines.size(), 0u);
}

TEST_F(LineObjectTest, PrimitiveLineCounts) {
  Matrix4x4 pose = {};
  pose.v[0] = pose.v[5] = pose.v[10] = pose.v[15] = 1.f;
  pose.v[12] = 10.f;
  struct Case {
    const char* name;
    void (*add)(LineObject&, const Matrix4x4&);
    u32 lines;
  };
  const Case cases[] = {
      {"cross", [](LineObject& o, const Matrix4x4&) { o.add_cross(1, {0, 0, 0}, 1.f); }, 3},
      {"box", [](LineObject& o, const Matrix4x4& p) { o.add_box(1, p, {1, 2, 3}); }, 12},
      // rings at h = 0 (20 segments) and h = r/2 (ring radius 0.866r: 17 segments, twice)
      {"sphere", [](LineObject& o, const Matrix4x4&) { o.add_sphere(1, {0, 0, 0}, 2.f, 20, 2); }, 3 * (20 + 2 * 17)},
      {"sphere of radius 0", [](LineObject& o, const Matrix4x4&) { o.add_sphere(1, {0, 0, 0}, 0.f, 20, 2); }, 0},
      {"sphere without rings", [](LineObject& o, const Matrix4x4&) { o.add_sphere(1, {0, 0, 0}, 1.f, 20, 0); }, 0},
      // per ring: a circle and two half arcs, each arc doubled off the middle ring
      {"half sphere", [](LineObject& o, const Matrix4x4&) { o.add_half_sphere(1, {0, 0, 0}, 2.f, {0, 0, 1}, 20, 2); },
       (20 + 2 * 20) + (17 + 4 * 17)},
      {"cone", [](LineObject& o, const Matrix4x4&) { o.add_cone(1, {0, 0, 5}, {0, 0, 0}, 1.f, 12, 4); }, 12 + 4},
      {"capsule", [](LineObject& o, const Matrix4x4&) { o.add_capsule(1, {0, 0, 0}, {0, 0, 4}, 1.f, 20, 6); },
       6 + 2 * ((20 + 2 * 20) + (17 + 4 * 17))},
  };
  for (const Case& c : cases) {
    LineObject o(allocator, 0);
    c.add(o, pose);
    EXPECT_EQ(o.lines.size(), c.lines) << c.name;
  }

  LineObject box(allocator, 0);
  box.add_box(1, pose, {1, 2, 3});
  for (const Line& l : box.lines) {
    // Every edge runs along one axis, between corners of the placed box.
    const f32 d = distance(l.from, l.to);
    EXPECT_TRUE(d == 2.f || d == 4.f || d == 6.f) << d;
    EXPECT_EQ(std::fabs(l.from.x - 10.f), 1.f);
    EXPECT_EQ(std::fabs(l.to.z), 3.f);
  }

  // Cone lines run from the apex to the base circle; the half sphere's dome lies below its normal.
  LineObject cone(allocator, 0);
  cone.add_cone(1, {0, 0, 5}, {0, 0, 0}, 1.f, 12, 4);
  for (u32 i = 12; i < 16; ++i) {
    EXPECT_EQ(cone.lines[i].from.z, 5.f);
    EXPECT_NEAR(distance(cone.lines[i].to, {0, 0, 0}), 1.f, 1e-5f);
  }
  LineObject dome(allocator, 0);
  dome.add_half_sphere(1, {0, 0, 0}, 2.f, {0, 0, 1}, 20, 2);
  for (const Line& l : dome.lines) {
    EXPECT_LE(l.from.z, 1e-5f);
    EXPECT_NEAR(distance(l.from, {0, 0, 0}), 2.f, 1e-4f);
  }
}

TEST_F(LineObjectTest, TheManagerOwnsItsObjectsAndDispatchesTheirLines) {
  StateStreams streams(allocator);
  LineObjectManager manager(allocator);
  LineObject* a = manager.create();
  LineObject* b = manager.create();
  manager.create();  // left to the manager's destructor
  EXPECT_EQ(a->id, 0u);
  EXPECT_EQ(b->id, 1u);
  b->add_line(0xFF00FF00, {1, 2, 3}, {4, 5, 6});
  manager.dispatch(*b);  // no drawer yet: nothing
  EXPECT_TRUE(streams.records().empty());

  streams.bind(manager.drawer, 3);
  manager.dispatch(*b);
  manager.dispatch(*a);
  const auto records = streams.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].as<u32>(0), u32(render_object_type::LINE_OBJECT_DRAWER));
  const auto head = records[0].as<LineMessageHead>();
  EXPECT_EQ(head.head.handle, 3u);
  EXPECT_EQ(head.id, 1u);
  EXPECT_EQ(head.count, 1u);
  EXPECT_EQ(records[0].as<Line>(head.lines_offset).to.z, 6.f);
  EXPECT_EQ(records[0].as<Line>(head.lines_offset).color, 0xFF00FF00u);
  EXPECT_EQ(records[1].payload.size(), 20u);  // no lines: the head alone

  manager.destroy(a);
  EXPECT_EQ(manager.size(), 2u);
  EXPECT_EQ(manager.create()->id, 3u);
}

}  // namespace
}  // namespace tundra::test
