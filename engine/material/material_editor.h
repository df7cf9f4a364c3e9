#pragma once

#include <type_traits>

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
  // Whether a live Material draws with the shader.
  bool uses_shader(IdString32 shader);
  // A texture was reloaded: every live Material that shows the old one shows the new one instead,
  // and a bound Material that already holds the new one (a default its resource's resolve gave
  // it) sends it to its render twin again, so every twin receives the new handle.
  void texture_reloaded(const TextureImage* old_texture, const TextureImage* new_texture);

  // A material resource was reloaded: every live Material made from old whose material fresh
  // has takes the data of that material in fresh and sends it to its render twin; a default of
  // old that has a twin hands it on to fresh's default. (Whether the live ones all find theirs in
  // fresh is asked first: resource_users::reload_refused.)
  void material_reloaded(MaterialResource& old, MaterialResource& fresh);

  // A live Material and what it was made from: the registered resource and its material's name
  // there (null and 0 when it was made from none the editor knows).
  struct Live {
    const Material* material = nullptr;
    const MaterialResource* made_from = nullptr;
    IdString32 name;
  };
  // The first live Material, in list order, for which uses(material) holds, walked under the
  // lock; false when none does. (Who uses what is asked in resource_users.)
  template <class Uses> bool find_live(Uses&& uses, Live& found) {
    return find_live([](const Material& m, void* c) { return (*static_cast<std::remove_reference_t<Uses>*>(c))(m); },
                     &uses, found);
  }
  bool find_live(bool (*uses)(const Material& material, void* context), void* context, Live& found);

  // Resolves every registered resource that was resolved before the texture channels were known
  // (material_resource::resolve), now that they are.
  void resolve_waiting(ResourceManager& resources);
  // The first of those still waiting that sets a texture channel the known channels lack: its
  // resource and that channel. False when each finds its channels.
  bool find_waiting_without_channel(const MaterialResource*& resource, IdString32& channel);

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
