#pragma once

#include "engine/renderer/render_messages.h"
#include "foundation/math/math_types.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class RenderResourceContext;

// A stretch of a mesh's triangles drawn with one material, named as the mesh's materials name it.
struct MeshGeometryBatch {
  IdString32 material;
  u32 first_triangle;
  u32 triangle_count;
};

// The geometry of a unit's mesh: its vertex declaration, index and vertex streams over the
// geometry's own data, the batches its mesh objects draw and the bounds of its vertex positions.
class MeshGeometry {
public:
  explicit MeshGeometry(Allocator& a) : index_data(a), vertex_data(a), batches(a) {}

  // Points the streams at the geometry's data, then creates the index stream, the declaration and
  // the vertex stream, in that order.
  void create_render_resources(RenderResourceContext& context);
  // Releases them in the same order.
  void release_render_resources(RenderResourceContext& context);

  VertexDeclaration declaration;
  IndexStream index_stream;
  VertexStream vertex_stream;
  Vector<u8> index_data;
  Vector<u8> vertex_data;
  Vector<MeshGeometryBatch> batches;
  Vector3 bounds_min = {0.f, 0.f, 0.f};
  Vector3 bounds_max = {0.f, 0.f, 0.f};
  f32 radius = 0.f;  // the largest distance of a vertex position from the origin
};

}  // namespace tundra
