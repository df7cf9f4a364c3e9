#pragma once

#include "engine/renderer/render_context.h"
#include "engine/renderer/render_object.h"
#include "engine/renderer/state_reflection.h"
#include <atomic>

#include "foundation/math/math_types.h"

namespace tundra {

class ConstantBuffer;
class MeshGeometry;
class MeshObject;
class RenderCamera;
class RenderMaterial;
class RenderSceneGraph;
struct SkinData;

// The render side of a mesh object: one batch per geometry batch, each drawn with its material,
// placed by a node of the world's render scene graph.
class RenderMeshObject : public RenderObject {
public:
  struct MeshBatch {
    explicit MeshBatch(Allocator& a) : batch(a) {}
    Batch batch;
    u32 material_handle = RenderStateObject::NOT_INITIALIZED;
    RenderMaterial* material = nullptr;  // resolved from the handle at registration
  };

  // Batches over the geometry's index stream, declaration and vertex stream, which must have
  // their device resources already; materials and scene graph are named by render handle until
  // `resolve`.
  RenderMeshObject(Allocator& a, const MeshObject& mesh);
  ~RenderMeshObject() override;

  // At registration: the scene graph's and the materials' handles become their objects. A handle
  // of -1 is fatal ("Handle not initialized"), and so is a node outside the scene graph, the
  // mesh's own or a joint's of its skin.
  void resolve(RenderObjectLookup& lookup);

  // Draws every batch with its material's pass of the context's shader context, ordered by the
  // node's depth for the camera. Each batch binds the object's matrices into its own copy of the
  // material's data block: render jobs drawing one material at once never see each other's. A
  // skinned mesh whose pass has a bone palette fills it from its joints' world transforms, relative
  // to the node's; joints past the palette's size are left out, with one warning per object.
  void render(RenderContext& context, const RenderCamera& camera, u64 key, const ConstantBuffer* overrides);

  // The node's world matrix (identity before the scene graph is resolved).
  const Matrix4x4& world() const;

  const Vector<MeshBatch>& batches() const { return _batches; }
  u32 node() const { return _node; }
  u32 mesh_index() const { return _mesh_index; }
  u32 visibility() const { return _visibility; }
  f32 radius() const { return _radius; }
  const RenderSceneGraph* scene_graph() const { return _scene_graph; }
  const SkinData* skin() const { return _skin; }

private:
  u32 _node;
  u32 _scene_graph_handle;
  const RenderSceneGraph* _scene_graph = nullptr;
  const MeshGeometry* _geometry;
  const SkinData* _skin;
  std::atomic<bool> _palette_warned{false};
  Vector<MeshBatch> _batches;
  u32 _mesh_index;
  u32 _visibility;
  f32 _radius;
};

}  // namespace tundra
