#pragma once

#include "engine/material/material.h"
#include "engine/renderer/state_reflection.h"

namespace tundra {

class MaterialResource;
class MeshGeometry;
struct SkinData;

// A unit's mesh on the world side: which node of the world's scene graph places it, the geometry
// it draws and one material per geometry batch. Its render twin draws it; visibility changes go
// there as state messages.
class MeshObject {
public:
  // Which of the render world's lists the mesh is in.
  enum Visibility : u32 {
    VIEW = 1,     // drawn by the camera
    SHADOWS = 2,  // cast shadows
  };

  // A template, as the unit resource holds it: no materials.
  explicit MeshObject(Allocator& a) : materials(a) {}
  // A copy of the template's fields with the batches' materials copied from the unit's material
  // resource, found by each batch's material name. A null resource, and a name it lacks, are
  // fatal.
  MeshObject(Allocator& a, const MeshObject& from, const MaterialResource* resource);
  MeshObject(const MeshObject&) = delete;
  MeshObject& operator=(const MeshObject&) = delete;

  // Message 0 to the render twin: the lists the mesh is in and whether it is now drawn in them.
  void set_visibility(bool visible) const;

  // The payload of the visibility message.
  struct VisibilityMessage {
    StateMessageHead head;
    u32 lists;  // the mesh's visibility flags: the render world's lists to change
    u8 visible;
    u8 padding[3];
  };
  static_assert(sizeof(VisibilityMessage) == 16);

  RenderStateObject state;
  IdString32 name;  // of the node that places the mesh
  u32 mesh_index = 0;
  i32 node = 0;
  u32 scene_graph = RenderStateObject::NOT_INITIALIZED;  // render handle of the world's scene graph
  const MeshGeometry* geometry = nullptr;
  const SkinData* skin = nullptr;  // null when the mesh is not skinned
  u32 visibility = VIEW | SHADOWS;
  f32 radius = 0.f;  // of the bounding sphere around the node's position
  // One per geometry batch, in batch order. They are listed with the material editor by
  // address: the vector's room is reserved before any is made, so none ever moves.
  Vector<Material> materials;
};

}  // namespace tundra
