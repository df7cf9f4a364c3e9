/*
 * Draws one mesh object: the constructor turns its geometry into batches and keeps handles,
 * resolve turns the handles into pointers, and render fills a constant block per batch and passes
 * it to the context. resolve must run before render, because it also checks the node indices that
 * render then uses unchecked. A missing scene graph means an identity world and no skinning, and a
 * batch without a material is not drawn.
 */
#include "engine/renderer/render_mesh_object.h"

#include "engine/geometry/skinning.h"
#include "engine/material/material.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {

namespace {

// world returns a reference, so the fallback matrix has to outlive the call.
const Matrix4x4 IDENTITY = binder_math::identity();

// Takes the handle by value, so the geometry's streams must have their final handles before the
// mesh object is built.
BatchResource resource_of(const RenderResource& r) { return {r.type, r.render_resource_handle}; }

// An uninitialised handle yields null where the assertion returns. Callers cast the result without
// a check, so a handle must name an object of the expected kind.
RenderObject* resolved(RenderObjectLookup& lookup, u32 handle) {
  XASSERT_MSG(handle != RenderStateObject::NOT_INITIALIZED, "Handle not initialized");
  return handle == RenderStateObject::NOT_INITIALIZED ? nullptr : lookup.lookup(handle);
}

}  // namespace

RenderMeshObject::RenderMeshObject(Allocator& a, const MeshObject& mesh)
    : RenderObject(render_object_type::MESH_OBJECT),
      _node(u32(mesh.node)),
      _scene_graph_handle(mesh.scene_graph),
      _geometry(mesh.geometry),
      _skin(mesh.skin),
      _batches(a),
      _mesh_index(mesh.mesh_index),
      _visibility(mesh.visibility),
      _radius(mesh.radius) {
  // Held for this object's whole life and given back in the destructor, so the skin's owner can
  // tell when nothing draws with it.
  if (_skin)
    _skin->render_users.fetch_add(1, std::memory_order_relaxed);
  const u32 n = _geometry ? _geometry->batches.size() : 0;
  _batches.resize(n);
  for (u32 i = 0; i < n; ++i) {
    const MeshGeometryBatch& g = _geometry->batches[i];
    MeshBatch& b = _batches[i];
    b.batch.resources.push_back(resource_of(_geometry->index_stream.header));
    b.batch.resources.push_back(resource_of(_geometry->declaration.header));
    b.batch.resources.push_back(resource_of(_geometry->vertex_stream.header));
    b.batch.primitive_type = TRIANGLE_LIST;
    b.batch.first_vertex = 0;
    b.batch.primitive_count = g.triangle_count;
    // Converts triangles to indices: first triangle 10 with a count of 4 reads indices 30 to 41.
    b.batch.first_index = 3 * g.first_triangle;
    b.batch.vertex_count = 0;
    b.batch.instance_count = 1;
    b.batch.copy_constants = true;
    // A batch past the end of the material list gets no handle, so resolve leaves its material
    // null and render skips it.
    b.material_handle = i < mesh.materials.size() ? mesh.materials[i].state.handle : RenderStateObject::NOT_INITIALIZED;
  }
}

RenderMeshObject::~RenderMeshObject() {
  // Released: the skin's owner, waiting on another thread, may free it once the count is zero.
  if (_skin)
    _skin->render_users.fetch_sub(1, std::memory_order_release);
}

void RenderMeshObject::resolve(RenderObjectLookup& lookup) {
  _scene_graph = static_cast<const RenderSceneGraph*>(resolved(lookup, _scene_graph_handle));
  // _node is unsigned, so a mesh node of -1 has become 4294967295 and is rejected here too.
  if (_scene_graph && _node >= _scene_graph->node_count()) {
    XERROR("Mesh node %u is outside its scene graph of %u nodes", _node, _scene_graph->node_count());
    _scene_graph = nullptr;
  }
  if (_scene_graph && _skin) {
    for (const i32 joint : _skin->joint_nodes) {
      // The cast makes a negative joint fail the same test. One bad joint drops the whole scene
      // graph, which also turns skinning off.
      if (u32(joint) >= _scene_graph->node_count()) {
        XERROR("Joint node %d of mesh node %u is outside its scene graph of %u nodes", joint, _node,
               _scene_graph->node_count());
        _scene_graph = nullptr;
        break;
      }
    }
  }
  for (MeshBatch& b : _batches)
    b.material = static_cast<RenderMaterial*>(resolved(lookup, b.material_handle));
}

const Matrix4x4& RenderMeshObject::world() const { return _scene_graph ? _scene_graph->world(_node) : IDENTITY; }

void RenderMeshObject::render(RenderContext& context, const RenderCamera& camera, u64 key,
                              const ConstantBuffer* overrides) {
  const Matrix4x4& w = world();
  // Elements 12 to 14 are the world translation, so depth is measured at the node's origin and all
  // batches share it.
  const f32 sort_depth = camera.sort_depth({w.v[12], w.v[13], w.v[14]});
  XASSERT(sort_depth >= 0.f && sort_depth <= 1.f);
  if (_batches.empty())
    return;
  TempAllocator scratch;
  Matrix4x4 inverse_world;
  bool inverted = false;
  for (MeshBatch& b : _batches) {
    if (!b.material)
      continue;
    const ShaderInstanceEntry entry = b.material->instance().pass(context.shader_context());
    // The values are bound into a scratch copy of the pass data, leaving the material's own block
    // unchanged for other draws.
    PassData copy(entry, scratch);
    if (!copy.data().data)
      continue;
    const PerObjectVariableBinder& binder = entry.shader->_binder;
    binder.execute(copy.data(), w, camera.view, camera.projection, b.material, overrides);
    // A negative bones offset means the shader takes no bone palette.
    if (_skin && _scene_graph && binder.bones_offset() >= 0) {
      // The inverse is computed at the first skinned batch and reused by the rest, so unskinned
      // meshes never pay for it.
      if (!inverted) {
        inverse_world = binder_math::rigid_inverse(w);
        inverted = true;
      }
      const u32 joints = _skin->bind_matrices.size();
      // The exchange comes last in the test, so only a real excess sets the flag and each object
      // warns once. With 80 joints and 64 bones, joints 64 to 79 are left out.
      if (joints > binder.bones_count() && !_palette_warned.exchange(true, std::memory_order_relaxed))
        log_warning("renderer", "A skin of %u joints is drawn with a palette of %u bones: joints past it are left out "
                    "(mesh %u, node %u)", joints, binder.bones_count(), _mesh_index, _node);
      f32* palette = reinterpret_cast<f32*>(copy.data().data + binder.bones_offset());
      skinning::skin_matrices(palette, inverse_world, _scene_graph->world_matrices(), *_skin, binder.bones_count());
    }
    b.batch.sort_depth = sort_depth;
    context.render(b.batch, entry, key, copy.data().data);
  }
}

}  // namespace tundra
