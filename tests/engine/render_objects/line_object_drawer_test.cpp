/*
 * Checks how line objects become one vertex buffer and one batch. The drawer packs each object's
 * lines as vertex pairs in a range of its own, and the batch and stream counts are the sum of the
 * ranges. Lines arrive directly through set_lines or as a manager's messages through update;
 * render then records a stream update and a batch. Resources are created on a resource context
 * before rendering and released before the drawer is deleted.
 */
#include <cmath>

#include "engine/renderer/culling_list.h"
#include "engine/renderer/line_object_drawer.h"
#include "drawing_fixture.h"
#include "state_fixture.h"

namespace tundra::test {
namespace {

class LineObjectDrawerTest : public DrawingTest {
protected:
  LineObjectDrawerTest() : drawer(*allocator.make_new<RenderLineObjectDrawer>(allocator, *manager)) {}
  // The drawer comes from the fixture's allocator and holds a shader instance made with the
  // fixture's manager, so it has to go before DrawingTest tears down the shaders.
  void TearDown() override {
    run([&](RenderResourceContext& rc) { drawer.release_resources(rc); });
    allocator.make_delete(&drawer);
    DrawingTest::TearDown();
  }

  // `count` lines from (base + i, 0, 0) to (base + i, 1, 0) in colour base.
  static std::vector<Line> lines(u32 count, f32 base) {
    // base marks a set of lines: it is both the first x and the colour, so vertices can still be
    // told apart after they move.
    std::vector<Line> out;
    for (u32 i = 0; i < count; ++i)
      out.push_back({{base + f32(i), 0, 0}, {base + f32(i), 1, 0}, u32(base)});
    return out;
  }
  // The vector may die right after the call, so the drawer has to keep the lines as vertices of
  // its own.
  void set(u32 id, const std::vector<Line>& l) { drawer.set_lines(id, u32(l.size()), l.data()); }

  // The drawer's ranges as {id, first, end} and its counts agree with each other.
  void expect_ranges(std::vector<RenderLineObjectDrawer::Range> expected) {
    const auto& ranges = drawer.ranges();
    // ASSERT_EQ leaves only this helper: it keeps the loop from indexing missing ranges, while the
    // calling test goes on.
    ASSERT_EQ(ranges.size(), expected.size());
    u32 vertices = 0;
    for (u32 i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(ranges[i].id, expected[i].id) << i;
      EXPECT_EQ(ranges[i].first, expected[i].first) << i;
      EXPECT_EQ(ranges[i].end, expected[i].end) << i;
      vertices += expected[i].end - expected[i].first;
    }
    EXPECT_EQ(drawer.batch().vertex_count, vertices);
    EXPECT_EQ(drawer.batch().primitive_count, vertices / 2);
    EXPECT_EQ(drawer.vertex_stream().count, vertices);
  }
  // Vertex pair of line `line` of object range `r` holds the line (base + line).
  void expect_line(u32 range, u32 line, f32 base) {
    const RenderLineObjectDrawer::Vertex* v = drawer.vertices() + drawer.ranges()[range].first + 2 * line;
    EXPECT_EQ(v[0].position.x, base + f32(line));
    EXPECT_EQ(v[0].position.y, 0.f);
    EXPECT_EQ(v[1].position.y, 1.f);
    EXPECT_EQ(v[1].color, u32(base));
  }

  RenderLineObjectDrawer& drawer;
};

TEST_F(LineObjectDrawerTest, ResourcesAreTheVertexStreamAndDeclaration) {
  EXPECT_EQ(drawer.type_id(), u32(render_object_type::LINE_OBJECT_DRAWER));
  const VertexStream& s = drawer.vertex_stream();
  EXPECT_EQ(s.header.type, u32(RenderResource::VERTEX_STREAM));
  EXPECT_EQ(s.buffer_kind, 1u);
  EXPECT_EQ(s.stride, 16u);
  EXPECT_EQ(s.stream_type, u32(geometry::DATA));
  const VertexDeclaration& d = drawer.vertex_declaration();
  ASSERT_EQ(d.element_count, 2u);
  EXPECT_EQ(d.elements[0].semantic, 0u);  // position
  EXPECT_EQ(d.elements[0].format, 2u);
  EXPECT_EQ(d.elements[1].semantic, 5u);  // colour
  EXPECT_EQ(d.elements[1].format, 4u);
  for (const VertexElement& e : d.elements) {
    EXPECT_EQ(e.input_slot, 0u);
    EXPECT_EQ(e.per_instance, 0u);
  }
  EXPECT_TRUE(drawer.shader_instance()._initialized);

  run([&](RenderResourceContext& rc) { drawer.create_resources(rc); });
  ASSERT_EQ(device->resource_messages.size(), 2u);
  EXPECT_EQ(device->resource_messages[0].type, u32(resource_message::CREATE_VERTEX_STREAM));
  EXPECT_EQ(device->resource_messages[1].type, u32(resource_message::CREATE_VERTEX_DECLARATION));
  const Batch& b = drawer.batch();
  EXPECT_EQ(b.primitive_type, u32(LINE_LIST));
  // Constants are not copied for the batch; it reads the shader instance's own block, which the
  // render test below sees as constants_offset 0.
  EXPECT_FALSE(b.copy_constants);
  ASSERT_EQ(b.resources.size(), 2u);
  EXPECT_EQ(b.resources[0].type, u32(RenderResource::VERTEX_STREAM));
  EXPECT_EQ(b.resources[0].handle, s.header.render_resource_handle);
  EXPECT_EQ(b.resources[1].type, u32(RenderResource::VERTEX_DECLARATION));
  EXPECT_EQ(b.resources[1].handle, d.header.render_resource_handle);
}

TEST_F(LineObjectDrawerTest, SetLinesRewritesInPlaceOrMovesLaterObjectsDown) {
  set(7, lines(2, 10));
  set(8, lines(3, 20));
  set(9, lines(1, 30));
  expect_ranges({{7, 0, 4}, {8, 4, 10}, {9, 10, 12}});
  const RenderLineObjectDrawer::Vertex* before = drawer.vertices();

  set(8, lines(3, 40));  // the same count: in place
  expect_ranges({{7, 0, 4}, {8, 4, 10}, {9, 10, 12}});
  EXPECT_EQ(drawer.vertices(), before);
  for (u32 i = 0; i < 3; ++i)
    expect_line(1, i, 40);

  set(7, lines(1, 50));  // fewer: the later objects move down, 7 goes to the end
  // Taking out 7's four vertices moves 8 from 4 to 0 and 9 from 10 to 6; 7 is then appended at 8
  // with its two vertices. Ranges are therefore not ordered by id.
  expect_ranges({{8, 0, 6}, {9, 6, 8}, {7, 8, 10}});
  expect_line(0, 2, 40);
  expect_line(1, 0, 30);
  expect_line(2, 0, 50);

  set(9, {});  // none: the range goes
  set(5, {});  // none for an object the drawer never had: nothing
  expect_ranges({{8, 0, 6}, {7, 6, 8}});
  expect_line(1, 0, 50);
  set(8, {});
  set(7, {});
  expect_ranges({});
}

TEST_F(LineObjectDrawerTest, TakesTheManagersMessages) {
  StateStreams streams(allocator);
  LineObjectManager world(allocator);
  streams.bind(world.drawer, 4);
  LineObject* a = world.create();
  LineObject* b = world.create();
  a->add_line(0xFF0000FF, {1, 2, 3}, {4, 5, 6});
  b->add_circle(0xFF00FF00, {0, 0, 0}, 1.f, {0, 0, 1}, 4);
  world.dispatch(*a);
  world.dispatch(*b);
  a->reset();
  world.dispatch(*a);
  for (const RecordedMessage& m : streams.records())
    drawer.update(m.type, m.payload.data());
  // a's line took vertices 0 and 1. Its empty update after the reset removes that range, so b's
  // four circle segments, 8 vertices, move down to 0.
  expect_ranges({{b->id, 0, 8}});
  EXPECT_EQ(drawer.vertices()[7].position.x, 1.f);  // the circle closes where it began
  EXPECT_EQ(drawer.vertices()[7].color, 0xFF00FF00u);
}

TEST_F(LineObjectDrawerTest, RendersTheStreamUpdateAndOneBatch) {
  run([&](RenderResourceContext& rc) { drawer.create_resources(rc); });
  LineObject* own = drawer.create_line_object();
  own->add_cross(3, {0, 0, 0}, 1.f);
  drawer.set_lines(*own);
  drawer.render(*context, camera);

  const std::vector<RecordedMessage> m = messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].type, u32(render_command::UPDATE_VERTEX_STREAM));
  EXPECT_EQ(m[1].type, u32(render_command::BATCH));
  ASSERT_EQ(context->sort_entries().size(), 2u);
  // The upload's key 0 is below the batch's key, so an ascending sort puts the new vertices ahead
  // of the draw that reads them.
  EXPECT_EQ(context->sort_entries()[0].key, 0);
  EXPECT_EQ(context->sort_entries()[1].key, i64(PASS_KEY));  // key 0 besides the pass
  const BatchPayload p = m[1].as<BatchPayload>();
  EXPECT_EQ(p.primitive_type, u32(LINE_LIST));
  EXPECT_EQ(p.primitive_count, 3u);
  EXPECT_EQ(p.vertex_count, 6u);
  EXPECT_EQ(p.constants_offset, 0u);  // the live block
  const ShaderData& data = *drawer.shader_instance().pass(0).data;
  EXPECT_EQ(p.shader_data, &data);
  // Line vertices are already in world space, so the world matrix is the identity.
  expect_matrix(bound(data.data, "line_object", 0), scaling(1.f), "world");
  expect_matrix(bound(data.data, "line_object", 1), camera.view, "view");
  expect_matrix(bound(data.data, "line_object", 2), camera.projection, "projection");

  drawer.destroy_line_object(own);
  LineObject* other = drawer.create_line_object();
  EXPECT_EQ(other->id, 1u);  // ids are not reused
}

TEST_F(LineObjectDrawerTest, CullingDebugDrawIsARedSpherePerEntry) {
  CullingList list(allocator);
  const Vector3 centres[] = {{1, 2, 3}, {-4, 0, 8}};
  for (u32 i = 0; i < 2; ++i) {
    CullEntry e = {};
    e.owner_handle = i;
    e.world = translation(centres[i].x, centres[i].y, centres[i].z);
    e.radius = 2.f;
    list.add(e, {nullptr, 0});
  }
  LineObject lines(allocator, 0);
  list.debug_draw(lines);
  const u32 per_sphere = 3 * (20 + 2 * 17);  // rings at 0 and +-r/2 about each axis
  ASSERT_EQ(lines.lines.size(), 2 * per_sphere);
  for (u32 i = 0; i < lines.lines.size(); ++i) {
    const Line& l = lines.lines[i];
    const Vector3& c = centres[i / per_sphere];
    // Points of every ring must lie on the sphere: for r = 2 an offset ring sits 1 from the centre
    // with radius 1.732, and sqrt(1 + 3) = 2.
    const f32 d = std::sqrt((l.from.x - c.x) * (l.from.x - c.x) + (l.from.y - c.y) * (l.from.y - c.y) +
                            (l.from.z - c.z) * (l.from.z - c.z));
    ASSERT_NEAR(d, 2.f, 1e-4f) << i;
    ASSERT_EQ(l.color, 0xFFFF0000u);
  }
}

}  // namespace
}  // namespace tundra::test
