#pragma once

#include "engine/scene/mesh_geometry.h"
#include "foundation/collection/vector.h"
#include "foundation/utility/id_string.h"

namespace tundra {

// A loaded "unit" resource, as far as the renderer reads one: its meshes, each found by the
// 32-bit id of its name. The record owns its geometries, made from its own allocator.
class UnitResource {
public:
  struct Mesh {
    IdString32 name;
    MeshGeometry* geometry;
  };

  explicit UnitResource(Allocator& a) : meshes(a), _allocator(a) {}
  ~UnitResource() {
    for (Mesh& m : meshes)
      _allocator.make_delete(m.geometry);
  }
  UnitResource(const UnitResource&) = delete;
  UnitResource& operator=(const UnitResource&) = delete;

  // A new, empty geometry listed under the name.
  MeshGeometry& add_mesh(IdString32 name) {
    meshes.push_back(Mesh{name, _allocator.make_new<MeshGeometry>(_allocator)});
    return *meshes.back().geometry;
  }
  // The geometry of that name, or null.
  MeshGeometry* mesh(IdString32 name) const {
    for (const Mesh& m : meshes)
      if (m.name == name)
        return m.geometry;
    return nullptr;
  }

  Vector<Mesh> meshes;

private:
  Allocator& _allocator;
};

namespace unit_resource {
// The resource type units are loaded under.
constexpr const char* TYPE = "unit";
}  // namespace unit_resource

}  // namespace tundra
