#include "engine/scene/scene_graph.h"

#include <cstring>

#include "engine/renderer/render_scene_graph.h"

namespace tundra {

void write_pose_message(CommandStream& stream, const SceneGraph& graph, const u8* changed_mask) {
  if (graph.state.handle == RenderStateObject::NOT_INITIALIZED)
    return;
  auto changed = [&](u32 node) { return (changed_mask[node / 8] >> (node % 8)) & 1; };
  const u32 nodes = graph.node_count();
  u32 count = 0;
  for (u32 n = 0; n < nodes; ++n)
    count += changed(n);

  using Head = RenderSceneGraph::PoseHead;
  using Record = RenderSceneGraph::PoseRecord;
  u8* p = static_cast<u8*>(stream.write_message(0, u32(sizeof(Head) + count * sizeof(Record))));
  const Head head = {{render_object_type::SCENE_GRAPH, graph.state.handle}, count, u32(sizeof(Head))};
  memcpy(p, &head, sizeof head);
  u8* out = p + sizeof head;
  for (u32 n = 0; n < nodes; ++n) {
    if (!changed(n))
      continue;
    Record r = {graph.world[n], i16(n), {}};
    memcpy(out, &r, sizeof r);
    out += sizeof r;
  }
}

}  // namespace tundra
