#pragma once

#include "foundation/collection/sort_map.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class MeshObject;

// A named set of a unit's meshes that scripts show or hide together: indices into the unit's
// mesh objects.
struct VisibilityGroup {
  explicit VisibilityGroup(Allocator& a) : meshes(a) {}

  IdString32 name;
  Vector<u32> meshes;
};

// A unit resource's groups, keyed by the group name's 32-bit id.
using VisibilityGroups = SortMap<u32, VisibilityGroup>;

// Sets the visibility of every mesh of the named group, in the group's order; each mesh posts its
// message again even when nothing changes. A name the groups lack is fatal; where the reporter
// returns (the call comes from scripts) every mesh stays as it was. A mesh index past the unit's
// meshes is reported and skipped; a null mesh (one the unit left out) is skipped.
void set_visibility_group(MeshObject* const* meshes, u32 mesh_count, IdString32 group, bool visible,
                          const VisibilityGroups& groups);

}  // namespace tundra
