/*
 * Prepares a skin for drawing and computes its bone palette. compile_bind_matrices and compile
 * fill the two arrays of SkinData, both in joint order; skin_matrices then combines them with the
 * current world transforms, so both must have run before it.
 */
#include "engine/geometry/skinning.h"

#include "engine/collada/collada_document.h"
#include "engine/renderer/variable_binders.h"
#include "engine/scene/scene_graph.h"
#include "foundation/error/error.h"

namespace tundra::skinning {

void compile_bind_matrices(const collada::Skin& skin, SkinData& data) {
  const u32 n = skin.joints.size();
  data.bind_matrices.resize(n);
  data.joint_nodes.resize(n);
  // With row vectors the left matrix applies first: the bind shape, then the joint's inverse bind.
  for (u32 i = 0; i < n; ++i)
    data.bind_matrices[i] = binder_math::multiply(skin.bind_shape_matrix, skin.joints[i].inverse_bind_matrix);
}

bool compile(const collada::Skin& skin, const ColladaDocument& document, const SceneGraph& graph, SkinData& data) {
  const u32 n = skin.joints.size();
  data.joint_nodes.resize(n);
  for (u32 i = 0; i < n; ++i) {
    const String& name = skin.joints[i].name;
    // A node's own name wins; the sid is tried only when that finds nothing. On failure, earlier
    // joints are already filled in.
    i32 index = graph.find(IdString32(name));
    if (index == SceneGraph::NOT_FOUND) {
      const String node = document.node_name_for_sid(name);
      if (!node.empty())
        index = graph.find(IdString32(node));
    }
    if (!XCHECK_MSG(index != SceneGraph::NOT_FOUND,
                    "Joint \"%s\" of skin \"%s\" names no node, by name or by sid, in %s", name.c_str(),
                    skin.id.c_str(), document.name()))
      return false;
    data.joint_nodes[i] = index;
  }
  return true;
}

u32 skin_matrices(f32* destination, const Matrix4x4& inverse_world, const Vector<Matrix4x4>& world,
                  const SkinData& data, u32 limit) {
  // Joints past the limit get no matrix: 75 joints with a limit of 60 write 60, or 960 floats.
  const u32 n = data.bind_matrices.size() < limit ? data.bind_matrices.size() : limit;
  for (u32 i = 0; i < n; ++i) {
    const f32* b = data.bind_matrices[i].v;
    const f32* w = world[u32(data.joint_nodes[i])].v;
    const f32* m = inverse_world.v;
    f32 bw[16];
    for (u32 r = 0; r < 4; ++r) {
      for (u32 c = 0; c < 4; ++c)
        bw[r * 4 + c] = b[r * 4] * w[c] + b[r * 4 + 1] * w[4 + c] + b[r * 4 + 2] * w[8 + c] + b[r * 4 + 3] * w[12 + c];
    }
    // (bind x world x M)[r][c] goes to column-first position c * 4 + r.
    f32* out = destination + 16 * i;
    // Translation x, at row 3 and column 0, moves from element 12 to element 3.
    for (u32 r = 0; r < 4; ++r) {
      for (u32 c = 0; c < 4; ++c)
        out[c * 4 + r] =
            bw[r * 4] * m[c] + bw[r * 4 + 1] * m[4 + c] + bw[r * 4 + 2] * m[8 + c] + bw[r * 4 + 3] * m[12 + c];
    }
  }
  return n;
}

}  // namespace tundra::skinning
