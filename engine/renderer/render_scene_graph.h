#pragma once

#include "engine/renderer/render_object.h"
#include "engine/renderer/state_reflection.h"
#include "engine/scene/scene_graph.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"

namespace tundra {

// The render-side copy of a world's scene graph: the node world matrices the render thread draws
// with, and which nodes changed since the culling lists last took their transforms.
class RenderSceneGraph : public RenderObject {
public:
  // The scene graph's: the copy holds each of its nodes, and the changed mask one bit per node.
  static constexpr u32 MAX_NODES = SceneGraph::MAX_NODES;

  // A copy of `count` node world matrices, every node marked changed. More than MAX_NODES nodes
  // is fatal: the changed mask could not hold them; where the reporter returns, the graph keeps
  // the first MAX_NODES (users look nodes up within node_count).
  RenderSceneGraph(Allocator& a, u32 count, const Matrix4x4* world_matrices);

  // Pose message: the head, then `count` records at `records_offset` from the payload's start.
  struct PoseHead {
    StateMessageHead head;
    u32 count;
    u32 records_offset;
  };
  struct PoseRecord {
    Matrix4x4 world;
    i16 node;
    u8 padding[2];
  };
  static_assert(sizeof(PoseHead) == 16 && sizeof(PoseRecord) == 68);

  // Copies the matrices of a pose message and marks their nodes changed; a record naming a node
  // outside the graph is fatal.
  void apply_pose(const void* payload);
  // Forgets which nodes changed (once the culling lists have their transforms).
  void clear_changes();

  u32 node_count() const { return _world.size(); }
  const Matrix4x4& world(u32 node) const { return _world[node]; }
  const Vector<Matrix4x4>& world_matrices() const { return _world; }
  bool changed() const { return _changed; }
  bool node_changed(u32 node) const { return (_changed_mask[node / 64] >> (node % 64)) & 1; }

private:
  void mark(u32 node) { _changed_mask[node / 64] |= u64(1) << (node % 64); }

  Vector<Matrix4x4> _world;
  u64 _changed_mask[MAX_NODES / 64];
  bool _changed;
};

}  // namespace tundra
