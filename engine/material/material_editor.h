#pragma once

#include "foundation/collection/map.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"
#include "platform/os/critical_section.h"

namespace tundra {

class DynamicConfigValue;
class Material;
class MaterialResource;
class ResourceManager;
class TextureImage;

// Changes materials while the game runs, for a remote tool (the console's "editor" messages with
// "editor_type" "material"), scripts and texture reloads. It knows every loaded material resource
// by name and every live world-side Material, so a change addressed to (resource, material)
// reaches every Material made from that material.
//
// Resources and their default Materials register from the resource loader thread while the main
// thread runs commands: one lock guards the tables and every walk over them.
class MaterialEditor : public TraceAllocator {
public:
  explicit MaterialEditor(Allocator& backing);
  ~MaterialEditor() override;

  // Replaces an entry of the same name.
  void register_resource(const IdString64& name, MaterialResource* resource);
  // A resource that is not registered changes nothing.
  void unregister_resource(MaterialResource* resource);
  // Each live Material is listed once, from its construction to its destruction; removing a
  // pointer that is not listed changes nothing.
  void add_material(Material* material);
  void remove_material(Material* material);

  // One console message: "resource", "material" and "command" ("set_shader", "set_scalar",
  // "set_vector2", "set_vector3", "set_texture") with the command's members. A message whose
  // members are missing or of the wrong type is logged with the usage and changes nothing; names
  // that are not found, textures that are not online and slots that are no channel change
  // nothing.
  void handle_command(const DynamicConfigValue& message, ResourceManager& resources);
  // Every live Material with the old shader gets the new one.
  void change_shader(IdString32 old_shader, IdString32 new_shader);
  // A texture was reloaded: every live Material that shows the old one shows the new one instead,
  // and a bound Material that already holds the new one (a default its resource's resolve gave
  // it) sends it to its render twin again, so every twin receives the new handle.
  void texture_reloaded(const TextureImage* old_texture, const TextureImage* new_texture);

  // Whether every live Material made from old (its own defaults aside) finds its material in
  // fresh; when not, missing gets the first name fresh lacks.
  bool reload_keeps_materials(const MaterialResource& old, const MaterialResource& fresh, IdString32& missing);
  // A material resource was reloaded: every live Material made from old (reload_keeps_materials
  // must hold) takes the data of its material in fresh and sends it to its render twin; a default
  // of old that has a twin hands it on to fresh's default.
  void material_reloaded(MaterialResource& old, MaterialResource& fresh);

  // What a live Material uses of resources that are to go.
  struct Use {
    const Material* material = nullptr;
    const MaterialResource* made_from = nullptr;  // the registered resource it was copied from, if known
    IdString32 name;                              // its material's name in made_from
    const MaterialResource* resource = nullptr;   // the going resource it was made from, or
    const TextureImage* texture = nullptr;        // the going texture it shows
  };
  // The first live Material, other than the defaults of `going`, that was made from one of
  // `going` or shows one of `textures`.
  bool find_use(const Vector<const MaterialResource*>& going, const Vector<const TextureImage*>& textures, Use& use);

  // Resolves every registered resource that was resolved before the texture channels were known
  // (material_resource::resolve), now that they are.
  void resolve_waiting(ResourceManager& resources);

  u32 resource_count();
  u32 material_count();

private:
  // The live Materials made from (resource, material), in registration order. Under the lock.
  void find_materials(const IdString64& resource, const String& material, Vector<Material*>& out);

  CriticalSection _lock;
  Map<IdString64, MaterialResource*> _resources;
  Vector<Material*> _materials;
};

}  // namespace tundra
