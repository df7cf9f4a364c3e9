/*
 * Fills the render thread's copy of the node matrices at construction and then from pose messages.
 * Both paths store a matrix and mark its node, and the mask and the _changed flag stay in step
 * until clear_changes resets both.
 */
#include "engine/renderer/render_scene_graph.h"

#include <cstring>

#include "foundation/error/error.h"

namespace tundra {

RenderSceneGraph::RenderSceneGraph(Allocator& a, u32 count, const Matrix4x4* world_matrices)
    : RenderObject(render_object_type::SCENE_GRAPH), _world(a), _changed_mask{}, _changed(count > 0) {
  if (count > MAX_NODES) {
    XERROR("A scene graph of %u nodes is more than the %u the renderer keeps", count, MAX_NODES);
    count = MAX_NODES;  // where the reporter returns: the nodes the mask holds
  }
  _world.resize(count);
  if (count)
    memcpy(_world.data(), world_matrices, count * sizeof(Matrix4x4));
  for (u32 i = 0; i < count; ++i)
    mark(i);
}

void RenderSceneGraph::apply_pose(const void* payload) {
  // Head and records are copied out with memcpy, so the payload needs no particular alignment.
  PoseHead head;
  memcpy(&head, payload, sizeof head);
  const u8* records = static_cast<const u8*>(payload) + head.records_offset;
  for (u32 i = 0; i < head.count; ++i) {
    PoseRecord r;
    memcpy(&r, records + i * sizeof(PoseRecord), sizeof r);
    // A bad record is skipped where the reporter returns; later ones still apply.
    if (r.node < 0 || u32(r.node) >= _world.size()) {
      XERROR("A pose names node %d of a scene graph of %u nodes", i32(r.node), _world.size());
      continue;
    }
    _world[u32(r.node)] = r.world;
    mark(u32(r.node));
    _changed = true;
  }
}

void RenderSceneGraph::clear_changes() {
  memset(_changed_mask, 0, sizeof _changed_mask);
  _changed = false;
}

}  // namespace tundra
