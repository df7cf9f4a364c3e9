#include "engine/scene/mesh_geometry.h"

#include "engine/renderer/render_resource_context.h"

namespace tundra {

void MeshGeometry::create_render_resources(RenderResourceContext& context) {
  // The data lives in the geometry, so the streams read it from their holders.
  index_stream.stream_type = vertex_stream.stream_type = geometry::DATA;
  index_stream.data.holder = &index_data;
  vertex_stream.data.holder = &vertex_data;
  context.alloc(index_stream.header);
  context.alloc(declaration.header);
  context.alloc(vertex_stream.header);
}

void MeshGeometry::release_render_resources(RenderResourceContext& context) {
  context.release(index_stream.header);
  context.release(declaration.header);
  context.release(vertex_stream.header);
}

}  // namespace tundra
