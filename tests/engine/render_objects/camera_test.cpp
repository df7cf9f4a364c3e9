/*
 * Checks the renderer's cameras, lights and scene graphs against values worked out by hand. A
 * camera derives its projection, view and frustum planes in update_projection, so the tests set
 * the world matrix or resolve the scene graph first and read the results afterwards. Setters on a
 * bound object emit records, which the render-side twin applies through update. Poses move the
 * nodes of a scene graph and mark them changed.
 */
#include <cmath>
#include <new>

#include "engine/renderer/camera.h"
#include "engine/renderer/render_scene_graph.h"
#include "state_fixture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

constexpr f32 PI = 3.14159265358979f;

// Matrices are row-major with the offset in the fourth row: v[4 * r + k] is row r, column k, and
// points multiply from the left as row vectors.
Matrix4x4 translation(f32 x, f32 y, f32 z) {
  Matrix4x4 m = {};
  m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.f;
  m.v[12] = x;
  m.v[13] = y;
  m.v[14] = z;
  return m;
}

// A plane keeps the points whose dot product with its normal is at least d, so normals point into
// the frustum and a point exactly on a plane counts as inside.
bool inside(const RenderCamera& c, Vector3 p) {
  for (const Plane& pl : c.planes)
    if (pl.x * p.x + pl.y * p.y + pl.z * p.z < pl.d)
      return false;
  return true;
}

using CameraTest = TracedTest;

TEST_F(CameraTest, ProjectionNumbers) {
  RenderCamera c(1.f, 101.f, PI / 2, 1.f);
  // With 90 degrees, g = 1 / tan(45 degrees) = 1. A positive third argument sets the aspect
  // whatever the size says: g / 2 = 0.5, where 100 by 100 alone would give 1.
  c.update_projection(100.f, 100.f, 2.f);
  EXPECT_NEAR(c.projection.v[0], 0.5f, 1e-6f);     // m[0][0] = g / aspect
  EXPECT_NEAR(c.projection.v[9], 1.f, 1e-6f);      // m[2][1] = g
  EXPECT_NEAR(c.projection.v[6], 1.01f, 1e-6f);    // m[1][2] = far / (far - near)
  EXPECT_EQ(c.projection.v[7], 1.f);               // m[1][3]
  EXPECT_NEAR(c.projection.v[14], -1.01f, 1e-6f);  // m[3][2] = -near * far / (far - near)
  // Local y is depth and z is up, so the usual diagonal places 5 and 10 stay empty: y feeds output
  // z and w through 6 and 7, z feeds output y through 9.
  for (u32 i : {1u, 2u, 3u, 4u, 5u, 8u, 10u, 11u, 12u, 13u, 15u})
    EXPECT_EQ(c.projection.v[i], 0.f) << i;

  // A negative aspect asks for width / height instead, here 1.78.
  c.update_projection(1280.f, 720.f, -1.f);
  EXPECT_FLOAT_EQ(c.aspect, 1280.f / 720.f);
  EXPECT_EQ(c.width, 1280.f);
  EXPECT_EQ(c.height, 720.f);
  EXPECT_NEAR(c.projection.v[0], 720.f / 1280.f, 1e-6f);
}

// A camera at (10, 0, 5) looking down -x (right is +y, up is +z), 90 degrees vertically, twice as
// wide as high, from 1 to 101: a point at distance y ahead is inside when |right| <= 2y and
// |up| <= y.
TEST_F(CameraTest, FrustumPlanesAgainstPoints) {
  RenderCamera c(1.f, 101.f, PI / 2, 1.f);
  c.world = translation(10.f, 0.f, 5.f);
  // Each row is the world direction of a local axis: right, forward, up. Only the upper 3x3 part
  // is replaced, so the translation set above stays.
  const f32 rows[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  for (u32 r = 0; r < 3; ++r)
    for (u32 k = 0; k < 3; ++k)
      c.world.v[4 * r + k] = rows[3 * r + k];
  c.update_projection(200.f, 100.f, -1.f);

  // The view undoes the world transform.
  for (u32 r = 0; r < 4; ++r)
    for (u32 k = 0; k < 4; ++k) {
      f32 sum = 0;
      for (u32 j = 0; j < 4; ++j)
        sum += c.world.v[4 * r + j] * c.view.v[4 * j + k];
      EXPECT_NEAR(sum, r == k ? 1.f : 0.f, 1e-5f) << r << k;
    }
  // The near plane faces forward, one unit ahead of the eye.
  EXPECT_NEAR(c.planes[NEAR_PLANE].x, -1.f, 1e-6f);
  EXPECT_NEAR(c.planes[NEAR_PLANE].d, -9.f, 1e-5f);
  EXPECT_NEAR(c.planes[FAR_PLANE].x, 1.f, 1e-6f);
  EXPECT_NEAR(c.planes[FAR_PLANE].d, -91.f, 1e-4f);  // x >= -91: 101 ahead of x = 10

  // At x = 5 a point is 5 ahead, so the limits are 10 sideways and 5 up or down around z = 5; at x
  // = -40 it is 50 ahead and the side limit grows to 100.
  const struct {
    Vector3 p;
    bool in;
  } cases[] = {
      {{5, 0, 5}, true},       {{11, 0, 5}, false},    {{9.5f, 0, 5}, false},  {{8.5f, 0, 5}, true},
      {{-90, 0, 5}, true},     {{-92, 0, 5}, false},   {{5, 9, 5}, true},      {{5, 11, 5}, false},
      {{5, -9, 5}, true},      {{5, -11, 5}, false},   {{5, 0, 9.9f}, true},   {{5, 0, 10.1f}, false},
      {{5, 0, 0.1f}, true},    {{5, 0, -0.1f}, false}, {{-40, 99, 5}, true},   {{-40, 101, 5}, false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(inside(c, k.p), k.in) << k.p.x << " " << k.p.y << " " << k.p.z;
  for (const Plane& pl : c.planes)
    EXPECT_NEAR(pl.x * pl.x + pl.y * pl.y + pl.z * pl.z, 1.f, 1e-5f);
}

TEST_F(CameraTest, SortDepthsAreClampedToTheDepthSpan) {
  RenderCamera c(1.f, 101.f, PI / 2, 1.f);  // looking down +y from the origin
  c.update_projection(1.f, 1.f, 1.f);
  // The depths follow (y - near) / far, not a division by far - near: 51.5 gives 50.5 / 101 = 0.5,
  // and only 102 reaches exactly 1.
  const struct {
    f32 y;
    f32 depth;
  } cases[] = {{-5.f, 0.f}, {0.5f, 0.f}, {1.f, 0.f}, {51.5f, 0.5f}, {102.f, 1.f}, {1e30f, 1.f}};
  for (const auto& k : cases)
    EXPECT_FLOAT_EQ(c.sort_depth({0.f, k.y, 0.f}), k.depth) << k.y;

  // A far range of 0 makes the frustum degenerate: every depth is 0, never NaN.
  RenderCamera flat(0.f, 0.f, PI / 2, 1.f);
  flat.update_projection(1.f, 1.f, 1.f);
  for (f32 y : {-1.f, 0.f, 1.f})
    EXPECT_EQ(flat.sort_depth({0.f, y, 0.f}), 0.f) << y;
}

TEST_F(CameraTest, SettersSendTheirValuesOnlyWhileBound) {
  StateStreams streams(allocator);
  Camera camera;
  camera.values = {1.f, 100.f, 1.f, 1.f};
  // Not bound yet: the value changes without a record, yet it must show up in the records sent
  // later.
  camera.set_near_range(0.5f);
  Light light;
  light.set_color({0.f, 0.5f, 1.f});
  EXPECT_TRUE(streams.records().empty());

  streams.bind(camera.state, 7);
  streams.bind(light.state, 8);
  camera.set_far_range(50.f);
  camera.set_vertical_fov(0.75f);
  light.set_falloff_end(20.f);
  const auto records = streams.records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records)
    EXPECT_EQ(r.type, 0u);
  // A record is the object type, its handle and then the whole value block: 8 + 16 bytes for a
  // camera, 8 + 40 for a light.
  ASSERT_EQ(records[0].payload.size(), 24u);
  EXPECT_EQ(records[0].as<u32>(0), u32(render_object_type::CAMERA));
  EXPECT_EQ(records[0].as<u32>(4), 7u);
  EXPECT_EQ(records[1].as<CameraValues>(8).vertical_fov, 0.75f);
  ASSERT_EQ(records[2].payload.size(), 48u);
  EXPECT_EQ(records[2].as<u32>(0), u32(render_object_type::LIGHT));
  EXPECT_EQ(records[2].as<u32>(4), 8u);

  // The render twins take the values from the records.
  RenderCamera render_camera(Camera{});
  // The second record is enough, since it carries the whole block: also the near range set before
  // binding and the far range sent by the first.
  render_camera.update(records[1].type, records[1].payload.data());
  EXPECT_EQ(render_camera.values.near_range, 0.5f);
  EXPECT_EQ(render_camera.values.far_range, 50.f);
  EXPECT_EQ(render_camera.values.vertical_fov, 0.75f);
  RenderLight render_light{Light{}};
  render_light.update(records[2].type, records[2].payload.data());
  EXPECT_EQ(render_light.values.color.y, 0.5f);
  EXPECT_EQ(render_light.values.falloff_end, 20.f);
  EXPECT_EQ(render_light.values.intensity, 1.f);
  render_light.update(1, records[0].payload.data());  // other message types change nothing
  EXPECT_EQ(render_light.values.falloff_end, 20.f);
}

TEST_F(CameraTest, NodesComeFromTheSceneGraphAndAreResolvedByHandle) {
  const Matrix4x4 nodes[2] = {translation(1, 2, 3), translation(4, 5, 6)};
  RenderSceneGraph graph(allocator, 2, nodes);
  TableLookup lookup;
  lookup.objects[4] = &graph;

  Camera camera;
  camera.values = {1.f, 10.f, 1.f, 1.f};
  camera.node = 1;
  camera.scene_graph = 4;
  RenderCamera c(camera);
  c.resolve(lookup);
  // Resolving comes first, because the view is computed from the node's matrix; without rotation
  // it is the negated translation, hence -5.
  c.update_projection(1.f, 1.f, 1.f);
  EXPECT_EQ(c.world.v[12], 4.f);
  EXPECT_EQ(c.view.v[13], -5.f);

  Light light;
  light.node = 0;
  light.scene_graph = 4;
  RenderLight l(light);
  l.resolve(lookup);
  EXPECT_EQ(l.world_matrix().v[14], 3.f);

  // Without a node the camera keeps the world matrix it was given, and needs no scene graph.
  RenderCamera own(1.f, 10.f, 1.f, 1.f);
  own.resolve(lookup);
  own.world = translation(7, 0, 0);
  own.update_projection(1.f, 1.f, 1.f);
  EXPECT_EQ(own.world.v[12], 7.f);

  camera.scene_graph = RenderStateObject::NOT_INITIALIZED;
  RenderCamera unresolved(camera);
  EXPECT_FATAL(unresolved.resolve(lookup),
               "Assertion failed: handle != RenderStateObject::NOT_INITIALIZED\nHandle not initialized");
}

TEST_F(CameraTest, DestroyedCameraFailsTheTagCheck) {
  // The object lives in a local buffer so that its bytes outlast the destructor; memcpy then reads
  // the tag without using the dead object.
  alignas(Camera) unsigned char storage[sizeof(Camera)];
  Camera* camera = new (storage) Camera;
  EXPECT_EQ(camera->tag, Camera::TAG);
  camera->~Camera();
  u32 tag;
  memcpy(&tag, storage + offsetof(Camera, tag), sizeof tag);
  EXPECT_EQ(tag, 0u);
}

using SceneGraphTest = TracedTest;

TEST_F(SceneGraphTest, PosesAndLimits) {
  std::vector<Matrix4x4> nodes(RenderSceneGraph::MAX_NODES + 1, translation(0, 0, 0));
  EXPECT_FATAL(RenderSceneGraph(allocator, RenderSceneGraph::MAX_NODES + 1, nodes.data()),
               "A scene graph of 513 nodes is more than the 512 the renderer keeps");
  {
    // Where the reporter returns, the graph keeps the nodes its mask holds and marks no bit past it.
    ReturningErrors returning;
    RenderSceneGraph big(allocator, RenderSceneGraph::MAX_NODES + 1, nodes.data());
    EXPECT_EQ(big.node_count(), RenderSceneGraph::MAX_NODES);
    EXPECT_TRUE(big.node_changed(RenderSceneGraph::MAX_NODES - 1));
  }

  RenderSceneGraph graph(allocator, 3, nodes.data());
  EXPECT_TRUE(graph.changed() && graph.node_changed(2));
  graph.clear_changes();
  EXPECT_FALSE(graph.changed() || graph.node_changed(0));

  struct {
    RenderSceneGraph::PoseHead head;
    RenderSceneGraph::PoseRecord records[2];
  } pose = {};
  pose.head = {{render_object_type::SCENE_GRAPH, 0}, 0, 16};
  graph.apply_pose(&pose);  // a pose without changed nodes changes nothing
  EXPECT_FALSE(graph.changed());

  pose.head.count = 1;
  pose.records[0] = {translation(1, 1, 1), 2, {}};
  graph.apply_pose(&pose);
  EXPECT_TRUE(graph.changed() && graph.node_changed(2) && !graph.node_changed(1));
  EXPECT_EQ(graph.world(2).v[12], 1.f);

  // The first record stays valid, so the failure comes from the second: nodes run from 0 to 2, and
  // 3 is the first index too high. The index is signed, so -1 is tried as well.
  pose.head.count = 2;
  pose.records[1] = {translation(1, 1, 1), 3, {}};
  EXPECT_FATAL(graph.apply_pose(&pose), "A pose names node 3 of a scene graph of 3 nodes");
  pose.records[1].node = -1;
  EXPECT_FATAL(graph.apply_pose(&pose), "A pose names node -1 of a scene graph of 3 nodes");
}

}  // namespace
}  // namespace tundra::test
