#pragma once

#include <atomic>

#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"

namespace tundra {

class ColladaDocument;
class SceneGraph;
namespace collada {
struct Skin;
}

// What a skinned mesh needs to make its bone palette: per joint the matrix that takes a vertex of
// the mesh's bind pose into the joint's space, and the scene-graph node that moves the joint.
// Row vectors, as the scene graph's matrices.
struct SkinData {
  explicit SkinData(Allocator& a) : bind_matrices(a), joint_nodes(a) {}
  Vector<Matrix4x4> bind_matrices;  // in the skin's joint order
  Vector<i32> joint_nodes;          // the joint's node in the unit's scene graph
  // The render mesh objects that read this skin on the render thread: each counts itself in when
  // it is made and out when the render thread destroys it. The skin may go only at zero.
  mutable std::atomic<u32> render_users{0};
};

namespace skinning {

// bind matrix i = the skin's bind shape matrix x joint i's inverse bind matrix. Sizes the joint
// nodes to the joint count; `compile` fills them.
void compile_bind_matrices(const collada::Skin& skin, SkinData& data);

// Joint node i = the node of `graph` named as joint i, or else the node whose sid joint i names.
// A joint that names no node is fatal, naming the joint and the skin; where the error reporter
// returns, the result is false and the joint nodes are not to be used.
bool compile(const collada::Skin& skin, const ColladaDocument& document, const SceneGraph& graph, SkinData& data);

// The bone palette: for joint i, bind matrix i x the world transform of its node x
// `inverse_world` (the inverse of the mesh node's world transform), written transposed (columns
// first, as shaders read it) at destination + 16 i. At most `limit` matrices are written; returns
// how many were. Every joint node must lie within `world`.
u32 skin_matrices(f32* destination, const Matrix4x4& inverse_world, const Vector<Matrix4x4>& world,
                  const SkinData& data, u32 limit);

}  // namespace skinning
}  // namespace tundra
