/*
 * Builds a unit's mesh object from its template, giving it a material copy for each geometry
 * batch, and posts visibility changes to its render twin.
 */
#include "engine/scene/mesh_object.h"

#include "engine/material/material_resource.h"
#include "engine/scene/mesh_geometry.h"
#include "foundation/error/error.h"

namespace tundra {

MeshObject::MeshObject(Allocator& a, const MeshObject& from, const MaterialResource* resource)
    : name(from.name),
      mesh_index(from.mesh_index),
      node(from.node),
      scene_graph(from.scene_graph),
      geometry(from.geometry),
      skin(from.skin),
      visibility(from.visibility),
      radius(from.radius),
      materials(a) {
  if (!resource) {
    XERROR("Unit has materials, but no material manager");
    return;
  }
  const MaterialResource& mm = *resource;
  // Without geometry there are no batches, and the material list stays empty.
  const u32 n = geometry ? geometry->batches.size() : 0;
  materials.set_capacity(n);
  for (u32 i = 0; i < n; ++i) {
    const IdString32 id = geometry->batches[i].material;
    if (!XCHECK_MSG(mm.has_material(id), "Failed looking up material %s in material manager",
                    IdString32(id.id()).report_name()))
      return;
    materials.push_back(mm.material(id));
  }
}

void MeshObject::set_visibility(bool visible) const {
  // Matches VisibilityMessage after its 8-byte head: the flags, then a whole word whose low byte
  // lands in `visible` on a little-endian machine, leaving the padding zero.
  const u32 fields[2] = {visibility, visible ? 1u : 0u};
  state.post(render_object_type::MESH_OBJECT, 0, fields, sizeof fields);
}

}  // namespace tundra
