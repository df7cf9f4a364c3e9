#include "application/rendering/visibility_groups.h"

#include "engine/scene/mesh_object.h"
#include "foundation/error/error.h"

namespace tundra {

void set_visibility_group(MeshObject* const* meshes, u32 mesh_count, IdString32 group, bool visible,
                          const VisibilityGroups& groups) {
  const auto* it = groups.find(group.id());
  if (!XCHECK_MSG(it != groups.end(), "Could not find visibility group in unit"))
    return;
  for (u32 index : it->value.meshes) {
    // The indices come from compiled data: one past the unit's meshes must not reach memory.
    if (!XCHECK_MSG(index < mesh_count, "Visibility group mesh %u of a unit with %u meshes", index, mesh_count))
      continue;
    // A mesh the unit left out (it had no render resources) has nothing to show.
    if (meshes[index])
      meshes[index]->set_visibility(visible);
  }
}

}  // namespace tundra
