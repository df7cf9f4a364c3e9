#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "tests/support/light_proxies.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

struct Point {
  f32 x, y, z;
  Point operator-(const Point& o) const { return {x - o.x, y - o.y, z - o.z}; }
  f32 dot(const Point& o) const { return x * o.x + y * o.y + z * o.z; }
  Point cross(const Point& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  f32 length() const { return sqrtf(dot(*this)); }
};

class LightProxiesTest : public TracedTest {};

// The proxies stand for light volumes: a face inside the shape would leave lit pixels unshaded, so
// every face plane must keep the whole shape on its inner side, and the mesh must be closed and
// wound outwards for the light shaders' culling.
TEST_F(LightProxiesTest, ProxiesAreClosedOutwardWoundAndCircumscribeTheirShapes) {
  UnitResource* unit = light_proxies::make(allocator);
  std::vector<Point> omni_shape, spot_shape{{0.f, 0.f, 0.f}};
  for (u32 i = 0; i < 720; ++i) {
    const f32 a = f32(i) * 3.14159265f / 360.f;
    spot_shape.push_back({0.5f * cosf(a), 1.f, 0.5f * sinf(a)});
    for (u32 j = 0; j <= 180; j += 5) {
      const f32 b = f32(j) * 3.14159265f / 180.f;
      omni_shape.push_back({0.5f * sinf(b) * cosf(a), 0.5f * cosf(b), 0.5f * sinf(b) * sinf(a)});
    }
  }
  struct Case {
    const char* mesh;
    Point inside;                      // a point well inside the convex shape
    const std::vector<Point>* shape;   // points of the ideal shape's surface
    Point low, high;                   // the shape's box
  } cases[] = {
      {"omni", {0.f, 0.f, 0.f}, &omni_shape, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}},
      {"spot", {0.f, 0.6f, 0.f}, &spot_shape, {-0.5f, 0.f, -0.5f}, {0.5f, 1.f, 0.5f}},
  };
  for (const Case& c : cases) {
    const MeshGeometry* g = unit->mesh(IdString32(c.mesh));
    ASSERT_NE(g, nullptr) << c.mesh;
    ASSERT_EQ(g->declaration.element_count, 1u);
    EXPECT_EQ(g->declaration.elements[0].semantic, 0u);  // POSITION
    EXPECT_EQ(g->declaration.elements[0].format, 2u);    // three floats
    ASSERT_EQ(g->vertex_stream.stride, 12u);
    ASSERT_EQ(g->vertex_data.size(), g->vertex_stream.count * 12);
    ASSERT_EQ(g->index_stream.stride, 0u);  // 16-bit
    ASSERT_EQ(g->index_data.size(), g->index_stream.count * 2);
    ASSERT_EQ(g->index_stream.count % 3, 0u);
    ASSERT_EQ(g->batches.size(), 1u);
    EXPECT_EQ(g->batches[0].triangle_count, g->index_stream.count / 3);

    std::vector<Point> v(g->vertex_stream.count);
    memcpy(v.data(), g->vertex_data.data(), g->vertex_data.size());
    std::vector<u16> index(g->index_stream.count);
    memcpy(index.data(), g->index_data.data(), g->index_data.size());

    std::map<std::pair<u16, u16>, int> edges;  // directed edge -> uses
    for (size_t t = 0; t < index.size(); t += 3) {
      const Point a = v[index[t]], b = v[index[t + 1]], cc = v[index[t + 2]];
      for (u32 k = 0; k < 3; ++k)
        ++edges[{index[t + k], index[t + (k + 1) % 3]}];
      // As stored, a front face turns clockwise on screen, so (b - a) x (c - a) points into the mesh.
      const Point inward = (b - a).cross(cc - a);
      ASSERT_GT(inward.length(), 0.f) << c.mesh << " triangle " << t / 3;
      EXPECT_GT(inward.dot(c.inside - a), 0.f) << c.mesh << " triangle " << t / 3 << " is wound inwards";
      // The whole shape lies on the inner side of the face's plane.
      f32 worst = -1.f;
      for (const Point& p : *c.shape)
        worst = std::fmax(worst, -inward.dot(p - a) / inward.length());
      EXPECT_LE(worst, 1e-6f) << c.mesh << " triangle " << t / 3 << " cuts the shape";
    }
    for (const auto& [edge, uses] : edges) {
      EXPECT_EQ(uses, 1) << c.mesh;
      const auto back = edges.find({edge.second, edge.first});
      EXPECT_TRUE(back != edges.end() && back->second == 1) << c.mesh << " is open at an edge";
    }
    // Close around the shape: no vertex strays more than a tenth of the size outside its box.
    for (const Point& p : v) {
      EXPECT_TRUE(p.x >= c.low.x - 0.05f && p.y >= c.low.y - 0.05f && p.z >= c.low.z - 0.05f) << c.mesh;
      EXPECT_TRUE(p.x <= c.high.x + 0.05f && p.y <= c.high.y + 0.05f && p.z <= c.high.z + 0.05f) << c.mesh;
    }
  }
  EXPECT_EQ(unit->mesh(IdString32("directional")), nullptr);
  allocator.make_delete(unit);
}

}  // namespace
}  // namespace tundra::test
