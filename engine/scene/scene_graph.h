#pragma once

#include "engine/renderer/state_reflection.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"

namespace tundra {

// A world's scene graph as its render twin sees it: the node world matrices and the handle of
// the twin they are sent to.
class SceneGraph {
public:
  explicit SceneGraph(Allocator& a) : world(a) {}

  u32 node_count() const { return world.size(); }

  RenderStateObject state;
  Vector<Matrix4x4> world;
};

// Writes the pose message for the graph's render twin into `stream` (the world's serial stream,
// or the stream of the reflection work's chunk): the world matrix of every node whose bit is set
// in `changed_mask` (node n at bit n % 8 of byte n / 8), in increasing node order. With no node
// changed the message is its head alone. Nothing is written while the graph has no render twin.
void write_pose_message(CommandStream& stream, const SceneGraph& graph, const u8* changed_mask);

}  // namespace tundra
