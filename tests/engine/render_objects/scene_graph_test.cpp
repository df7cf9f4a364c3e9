/*
 * Changed-node masks are turned into pose messages, decoded from the recorded stream and applied
 * to a fresh render twin, so the writer and the reader of the format are checked against each
 * other. The graph's state must be bound to a stream set before a write has an effect. The set is
 * reset for each case so that exactly one message is read back.
 */
#include <algorithm>

#include "engine/renderer/render_scene_graph.h"
#include "engine/scene/scene_graph.h"
#include "state_fixture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

using SceneGraphTest = TracedTest;

// A graph of 12 nodes whose node n is translated to (n, 0, 0), bound under handle 6.
TEST_F(SceneGraphTest, PoseMessagesCarryTheChangedNodesInOrder) {
  StateStreams streams(allocator);
  SceneGraph graph(allocator);
  for (u32 n = 0; n < 12; ++n) {
    Matrix4x4 m = {};
    m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.f;
    m.v[12] = f32(n);
    graph.world.push_back(m);
  }
  CommandStream& stream = streams.set.stream(0);
  const u8 none[2] = {0, 0};
  write_pose_message(stream, graph, none);  // no render twin yet: nothing
  EXPECT_TRUE(streams.records().empty());
  streams.bind(graph.state, 6);

  // Bit n of the mask, counted from the low bit of the first byte, stands for node n: 0x09 sets
  // bits 0 and 3, and 0x02 in the second byte sets bit 8 + 1 = 9.
  struct Case {
    u8 mask[2];
    std::vector<i16> nodes;
  } cases[] = {
      {{0, 0}, {}},
      {{0x09, 0x02}, {0, 3, 9}},
      {{0xFF, 0x0F}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {{0x00, 0xF0}, {}},  // bits past the last node are not nodes
  };
  // The twin starts from all-zero matrices, so a node that was not sent keeps a translation of 0.
  // Node 0 is at 0 either way; there only node_changed() tells the difference.
  std::vector<u8> blank(graph.node_count() * sizeof(Matrix4x4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes.size());
    streams.set.reset();
    write_pose_message(stream, graph, c.mask);
    const std::vector<RecordedMessage> r = streams.records();
    ASSERT_EQ(r.size(), 1u);
    const auto head = r[0].as<RenderSceneGraph::PoseHead>();
    EXPECT_EQ(r[0].type, 0u);
    EXPECT_EQ(head.head.receiver_type, u32(render_object_type::SCENE_GRAPH));
    EXPECT_EQ(head.head.handle, 6u);
    EXPECT_EQ(head.records_offset, 16u);
    ASSERT_EQ(head.count, c.nodes.size());
    // Three nodes, for example, take 16 + 3 * 68 = 220 bytes.
    EXPECT_EQ(r[0].payload.size(), 16 + 68 * c.nodes.size());
    for (u32 i = 0; i < c.nodes.size(); ++i) {
      const auto record = r[0].as<RenderSceneGraph::PoseRecord>(16 + 68 * i);
      EXPECT_EQ(record.node, c.nodes[i]);
      EXPECT_EQ(record.world.v[12], f32(c.nodes[i]));
    }

    // The render twin takes exactly those nodes.
    RenderSceneGraph twin(allocator, graph.node_count(), reinterpret_cast<const Matrix4x4*>(blank.data()));
    twin.clear_changes();
    twin.apply_pose(r[0].payload.data());
    EXPECT_EQ(twin.changed(), !c.nodes.empty());
    for (u32 n = 0; n < graph.node_count(); ++n) {
      const bool sent = std::find(c.nodes.begin(), c.nodes.end(), i16(n)) != c.nodes.end();
      EXPECT_EQ(twin.node_changed(n), sent) << n;
      EXPECT_EQ(twin.world(n).v[12], sent ? f32(n) : 0.f) << n;
    }
  }
}

}  // namespace
}  // namespace tundra::test
