#include "application/resource_users.h"

#include <cstdio>

#include "application/application.h"
#include "application/particle/billboard_visualizer.h"
#include "application/particle/particle_system.h"
#include "application/particle/particle_world.h"
#include "application/rendering/render_interface.h"
#include "application/rendering/resource_generator/resource_generator.h"
#include "application/rendering/shader_library_loader.h"
#include "application/world/unit.h"
#include "application/world/unit_checks.h"
#include "application/world/unit_resource.h"
#include "application/world/world.h"
#include "engine/material/material_editor.h"
#include "engine/material/material_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_rules.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource.h"
#include "engine/renderer/shader_library.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.inl"
#include "foundation/error/captured_errors.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/resource_database.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"

namespace tundra {
namespace resource_users {

namespace {

const IdString64 UNIT_TYPE(unit_resource::TYPE);
const IdString64 TEXTURE_TYPE("texture");
const IdString64 MATERIAL_TYPE("material");
const IdString64 PARTICLES_TYPE("particles");
const IdString64 PACKAGE_TYPE("package");

template <class T> i32 index_of(const Vector<const T*>& list, const T* item) {
  for (u32 i = 0; i < list.size(); ++i)
    if (list[i] == item)
      return i32(i);
  return -1;
}

}  // namespace

bool material_in_use(MaterialEditor& editor, const Vector<const MaterialResource*>& going,
                     const Vector<const TextureImage*>& textures, MaterialUse& use) {
  MaterialEditor::Live live;
  const bool found = editor.find_live(
      [&](const Material& m) {
        // The going resources' own defaults go with them.
        for (const MaterialResource* r : going)
          if (r->is_default(&m))
            return false;
        use = MaterialUse();
        for (const MaterialResource* r : going)
          if (!use.resource && r->material_of(&m))
            use.resource = r;
        for (const TextureImage* t : m.textures())
          if (t && !use.texture && index_of(textures, t) >= 0)
            use.texture = t;
        return use.resource || use.texture;
      },
      live);
  use.material = live.material;
  use.made_from = live.made_from;
  use.name = live.name;
  return found;
}

bool materials_kept(MaterialEditor& editor, const MaterialResource& old, const MaterialResource& fresh,
                    IdString32& missing) {
  MaterialEditor::Live live;
  return !editor.find_live(
      [&](const Material& m) {
        const IdString32* name = old.material_of(&m);
        if (!name || old.is_default(&m) || fresh.has_material(*name))
          return false;
        missing = *name;
        return true;
      },
      live);
}

bool package_in_use(const Application& app, const ResourcePackage& package, char* reason, u32 size) {
  char text[256];
  ResourceManager& resources = package.manager();
  // Only what the package loaded itself goes with it; what it shares stays with its owner, which
  // must not take it away while another package shares it.
  const Vector<ResourcePair>& held = package.resources();
  for (u32 i = 0; i < held.size(); ++i) {
    if (!package.owns(i))
      continue;
    for (const ResourcePackage* other : *app.packages()) {
      if (other == &package || !other->shares(held[i]))
        continue;
      // What shares a resource loaded it after its holder did.
      char by[320];
      snprintf(reason, size, "the package %s holds the %s '%s', which %s shares: unload that first",
               package.describe(text, sizeof text), held[i].type.report_name(), held[i].name.report_name(),
               other->describe_beside(package, "later", by, sizeof by));
      return true;
    }
  }
  for (u32 i = 0; i < held.size(); ++i) {
    const ResourcePair& p = held[i];
    if (p.type != UNIT_TYPE || !package.owns(i))
      continue;
    const auto* resource = static_cast<const UnitResource*>(resources.find_online(p.type, p.name));
    if (resource && resource->live_units > 0) {
      snprintf(reason, size, "the package %s holds the unit '%s', of which %u live: destroy them first",
               package.describe(text, sizeof text), p.name.report_name(), resource->live_units);
      return true;
    }
  }
  // The package's textures and materials, which live objects may draw with.
  TempAllocator ta;
  Vector<const TextureImage*> textures(ta);
  Vector<const MaterialResource*> materials(ta);
  Vector<IdString64> texture_names(ta), material_names(ta);
  for (u32 i = 0; i < held.size(); ++i) {
    const ResourcePair& p = held[i];
    if (!package.owns(i))
      continue;
    if (p.type == TEXTURE_TYPE) {
      if (const void* t = resources.find_online(p.type, p.name)) {
        textures.push_back(static_cast<const TextureImage*>(t));
        texture_names.push_back(p.name);
      }
    } else if (p.type == MATERIAL_TYPE) {
      if (const void* m = resources.find_online(p.type, p.name)) {
        materials.push_back(static_cast<const MaterialResource*>(m));
        material_names.push_back(p.name);
      }
    }
  }
  if (textures.empty() && materials.empty())
    return false;
  const auto refuse = [&](bool texture, i32 at, const char* user, const char* advice) {
    const IdString64& name = texture ? texture_names[u32(at)] : material_names[u32(at)];
    snprintf(reason, size, "the package %s holds the %s '%s', which %s uses: %s", package.describe(text, sizeof text),
             texture ? "texture" : "material", name.report_name(), user, advice);
    return true;
  };
  // The units are named: what they draw with is their material resource and the textures of
  // their meshes' materials.
  for (World* world : app.worlds()) {
    for (const Unit* unit : world->units()) {
      char user[192];
      snprintf(user, sizeof user, "the live unit '%s'", unit->name());
      if (const i32 at = index_of(materials, static_cast<const MaterialResource*>(unit->_material_resource)); at >= 0)
        return refuse(false, at, user, "destroy it first");
      for (const MeshObject* mesh : unit->_meshes) {
        if (!mesh)
          continue;
        for (const Material& m : mesh->materials)
          for (const TextureImage* t : m.textures())
            if (const i32 at = t ? index_of(textures, t) : -1; at >= 0)
              return refuse(true, at, user, "destroy it first");
      }
    }
  }
  // Then any other live material: a viewport's, a gui's, the default of another package's
  // material resource.
  MaterialEditor* editor = render_globals::material_editor();
  MaterialUse use;
  if (!editor || !material_in_use(*editor, materials, textures, use))
    return false;
  char user[192];
  if (use.made_from)
    snprintf(user, sizeof user, "the material '%s' of '%s'", use.name.report_name(), use.made_from->name.c_str());
  else
    snprintf(user, sizeof user, "a live material");
  if (use.resource)
    return refuse(false, index_of(materials, use.resource), user, "release that first");
  return refuse(true, index_of(textures, use.texture), user, "release that first");
}

namespace {

// Live materials made from a reloaded material resource take the new data of their material: a
// material they use that the new data lacks keeps the old resource running.
bool material_users_refuse(const Application& app, const Vector<ReloadEntry>& list, String& reason) {
  MaterialEditor* editor = render_globals::material_editor();
  if (!editor)
    return false;
  ResourceManager& resources = *app.resource_manager();
  for (const ReloadEntry& e : list) {
    IdString32 missing;
    const auto* old_materials = static_cast<const MaterialResource*>(e.old_resource);
    const auto* new_materials = static_cast<const MaterialResource*>(resources.find_online(e.type, e.name));
    if (old_materials && new_materials && !materials_kept(*editor, *old_materials, *new_materials, missing)) {
      char text[256];
      snprintf(text, sizeof text, "the new data of material %s lacks the material %s, which live objects use",
               e.name.report_name(), missing.report_name());
      reason = String(text);
      return true;
    }
  }
  // A reloaded material resource whose shaders read vertex inputs that the meshes of live units or
  // the guis drawing with it lack keeps them on the old.
  RenderInterface* renderer = app.render_interface();
  if (!renderer || !renderer->shader_library_loader())
    return false;
  char why[420] = "";
  for (const ReloadEntry& e : list) {
    const auto* fresh = static_cast<const MaterialResource*>(resources.find_online(e.type, e.name));
    if (e.old_resource && fresh &&
        !material_reload_keeps_drawing(app.worlds(), *static_cast<const MaterialResource*>(e.old_resource), *fresh,
                                       *renderer->shader_library_loader(), why, sizeof why)) {
      reason = String(why);
      return true;
    }
  }
  return false;
}

const char* image_kind(u32 image_type) { return image_type == IMAGE_CUBE ? "cube map" : "2D image"; }

// Live materials sample a reloaded texture as the kind of image it was: new data of another kind
// (a cube map where a 2D image was) keeps them on the old.
bool texture_users_refuse(const Application& app, const Vector<ReloadEntry>& list, String& reason) {
  MaterialEditor* editor = render_globals::material_editor();
  if (!editor)
    return false;
  ResourceManager& resources = *app.resource_manager();
  for (const ReloadEntry& e : list) {
    const auto* old_texture = static_cast<const TextureImage*>(e.old_resource);
    const auto* fresh = static_cast<const TextureImage*>(resources.find_online(e.type, e.name));
    if (!old_texture || !fresh || fresh->image.image_type == old_texture->image.image_type)
      continue;
    TempAllocator ta;
    Vector<const TextureImage*> textures(ta);
    textures.push_back(old_texture);
    const Vector<const MaterialResource*> going(ta);
    MaterialUse use;
    if (!material_in_use(*editor, going, textures, use))
      continue;
    // Report names live in a ring that later ones overwrite: each is copied as it is read.
    char user[192] = "a live material", texture[64];
    if (use.made_from)
      snprintf(user, sizeof user, "the material %s of %s", use.name.report_name(), use.made_from->name.c_str());
    snprintf(texture, sizeof texture, "%s", e.name.report_name());
    char text[420];
    snprintf(text, sizeof text, "the new data of texture %s is a %s, and %s samples it as a %s", texture,
             image_kind(fresh->image.image_type), user, image_kind(old_texture->image.image_type));
    reason = String(text);
    return true;
  }
  return false;
}

// Live units are built again from their new data at once: data they cannot be built from now (a
// material their material resource lacks, a physics name the properties online do not define)
// keeps them on the old.
bool unit_users_refuse(const Application& app, const IdString64& name, const Vector<ReloadEntry>& list,
                       String& reason) {
  ResourceManager& resources = *app.resource_manager();
  RenderInterface* renderer = app.render_interface();
  const ShaderLibraryLoader* shaders = renderer ? renderer->shader_library_loader() : nullptr;
  char why[320] = "";
  const ReloadEntry* unbuildable = nullptr;
  // A live unit's mover is made again where the unit stands: its capsule must lie within the float
  // range there.
  const auto mover_fits = [&](const UnitResource& unit, const Unit& live) {
    if (unit.movers.empty())
      return true;
    const Matrix4x4& pose = live._scene_graph.world[0];
    if (physics_rules::mover_fits_at(Vector3{pose.v[12], pose.v[13], pose.v[14]}))
      return true;
    snprintf(why, sizeof why, "a live unit stands where its mover would lie beyond the float range (a position %s "
             "is wanted)", physics_rules::MOVER_PLACE_RANGE);
    return false;
  };
  for (const ReloadEntry& e : list) {
    const auto* unit = static_cast<const UnitResource*>(resources.find_online(e.type, e.name));
    for (World* world : app.worlds())
      for (const Unit* live : world->units())
        if (!unbuildable && unit && live->_resource == e.old_resource &&
            (!unit_can_be_made(*unit, live->_material_resource, shaders, why, sizeof why) ||
             !mover_fits(*unit, *live)))
          unbuildable = &e;
  }
  if (!unbuildable)
    return false;
  // One unit's reply names it already; the reply of every unit names the one refused.
  char text[400];
  if (name.id() != 0)
    snprintf(text, sizeof text, "%s", why);
  else
    unit_reason(text, sizeof text, unbuildable->name, why);
  reason = String(text);
  return true;
}

// The renderer's modifiers draw with some units themselves (the lights' proxy meshes): new data
// they would not find their meshes in keeps the old.
bool renderer_refuses(const Application& app, const Vector<ReloadEntry>& list, String& reason) {
  RenderInterface* renderer = app.render_interface();
  if (!renderer)
    return false;
  ResourceManager& resources = *app.resource_manager();
  char why[320];
  for (const ReloadEntry& e : list) {
    if (!renderer->resource_generator().takes(e.old_resource, resources.find_online(e.type, e.name), why, sizeof why)) {
      reason = String(why);
      return true;
    }
  }
  return false;
}

// The running effects of a reloaded "particles" resource are made again from its new data at
// once, as World.create_particles would make them: new data whose billboards miss an input of
// their shader, or whose effects made again would take the effects running together past their
// bound of memory, keeps them on the old.
bool particle_users_refuse(const Application& app, const Vector<ReloadEntry>& list, String& reason) {
  ResourceManager& resources = *app.resource_manager();
  RenderInterface* renderer = app.render_interface();
  const ShaderLibraryLoader* loader = renderer ? renderer->shader_library_loader() : nullptr;
  char text[420];
  u64 going = 0, coming = 0;
  u32 made_again = 0;
  for (const ReloadEntry& e : list) {
    const void* fresh = resources.find_online(e.type, e.name);
    const u32 running = e.old_resource && fresh ? ParticleWorld::effects_running(e.old_resource) : 0;
    if (running == 0)
      continue;
    const auto* materials = resources.is_online(MATERIAL_TYPE, e.name)
                                ? static_cast<const MaterialResource*>(resources.get(MATERIAL_TYPE, e.name))
                                : nullptr;
    char message[256];
    if (loader && BillboardVisualizer::effect_misses_shader_input(fresh, *loader, materials, message, sizeof message)) {
      char effect[64];
      snprintf(effect, sizeof effect, "%s", e.name.report_name());
      snprintf(text, sizeof text, "the new data of particles %s, which %u running effects would take: %s", effect,
               running, message);
      reason = String(text);
      return true;
    }
    going += u64(running) * ParticleSystem::storage_bytes(e.old_resource);
    coming += u64(running) * ParticleSystem::storage_bytes(fresh);
    made_again += running;
  }
  const u64 in_use = ParticleWorld::storage_bytes_in_use();
  const u64 others = in_use > going ? in_use - going : 0;
  const u64 bound = ParticleWorld::MAX_STORAGE_BYTES;
  if (coming <= going || (coming <= bound && others <= bound - coming))
    return false;
  const auto mib = [](u64 bytes) { return unsigned((bytes + (1 << 20) - 1) >> 20); };
  snprintf(text, sizeof text, "the %u running effects made again from the new data would need %u MiB for their "
           "particles, and the other effects running hold %u of the %u MiB they may together", made_again,
           mib(coming), mib(others), mib(bound));
  reason = String(text);
  return true;
}

// A script makes packages from a package's list, and their loads refuse a name the compiled data
// lacks, or whose file does not match its checksum: new data of a list naming one keeps the old
// list. What is online already a package shares, and does not read.
bool package_users_refuse(const Application& app, const Vector<ReloadEntry>& list, String& reason) {
  ResourceManager& resources = *app.resource_manager();
  ResourceDatabase* database = resources.loader().database();
  if (!database)
    return false;
  for (const ReloadEntry& e : list) {
    const auto* fresh = static_cast<const Vector<ResourcePair>*>(resources.find_online(e.type, e.name));
    if (!fresh)
      continue;
    for (const ResourcePair& p : *fresh) {
      if (resources.is_online(p.type, p.name))
        continue;
      const bool held = database->has(p.type, p.name);
      char damage[1024] = "";
      if (held) {
        TempAllocator ta;
        CapturedErrors errors;
        database->open(p.type, p.name, ta);
        snprintf(damage, sizeof damage, "%s", errors.message());
      }
      if (held && !damage[0])
        continue;
      // Report names live in a ring that later ones overwrite: each is copied as it is read.
      char package[64], type[64];
      snprintf(package, sizeof package, "%s", e.name.report_name());
      snprintf(type, sizeof type, "%s", p.type.report_name());
      char text[1400];
      if (!held)
        snprintf(text, sizeof text, "the new data of package %s lists the %s %s, which the compiled data does not "
                 "hold", package, type, p.name.report_name());
      else
        snprintf(text, sizeof text, "the new data of package %s lists the %s %s, whose data is damaged: %s", package,
                 type, p.name.report_name(), damage);
      reason = String(text);
      return true;
    }
  }
  return false;
}

}  // namespace

bool shader_library_fits(void* application, const ShaderLibrary* running, const ShaderLibrary& fresh,
                         String& reason) {
  if (!running)
    return true;
  const Application& app = *static_cast<const Application*>(application);
  char text[420];
  // The shaders live materials draw with: a viewport's, a gui's, a unit's, an effect's.
  if (MaterialEditor* editor = render_globals::material_editor()) {
    IdString32 lost;
    MaterialEditor::Live live;
    if (editor->find_live(
            [&](const Material& m) {
              if (!ShaderLibraryLoader::has_template(*running, m.shader()) ||
                  ShaderLibraryLoader::has_template(fresh, m.shader()))
                return false;
              lost = m.shader();
              return true;
            },
            live)) {
      // Report names live in a ring that later ones overwrite: each is copied as it is read.
      char user[192] = "a live material";
      if (live.made_from)
        snprintf(user, sizeof user, "the material %s of %s", live.name.report_name(), live.made_from->name.c_str());
      char shader[64];
      snprintf(shader, sizeof shader, "%s", lost.report_name());
      snprintf(text, sizeof text, "the new data lacks the shader \"%s\", which %s draws with", shader, user);
      reason = String(text);
      return false;
    }
  }
  // The new programs, against the meshes of the live units drawn with them.
  const ShaderLibrary* const libraries[] = {&fresh};
  const MeshShaders in_fresh{nullptr, libraries, 1, " in the new data"};
  for (const World* world : app.worlds()) {
    for (const Unit* live : world->units()) {
      char why[320];
      if (live->_material_resource &&
          !unit_meshes_feed_their_shaders(*live->_resource, *live->_material_resource, in_fresh, why, sizeof why)) {
        unit_reason(text, sizeof text, live->_resource->name, why);
        reason = String(text);
        return false;
      }
    }
  }
  return true;
}

bool reload_refused(const Application& app, const IdString64& type, const IdString64& name,
                    const Vector<ReloadEntry>& list, String& reason) {
  // Each kind of user in turn; the first that cannot take the new data gives the reason. Both
  // types check that a material's shader reads only vertex inputs the meshes drawn with it give:
  // materials against the live units' meshes and guis, units against their materials.
  if (type == MATERIAL_TYPE)
    return material_users_refuse(app, list, reason);
  if (type == TEXTURE_TYPE)
    return texture_users_refuse(app, list, reason);
  if (type == UNIT_TYPE)
    return unit_users_refuse(app, name, list, reason) || renderer_refuses(app, list, reason);
  if (type == PARTICLES_TYPE)
    return particle_users_refuse(app, list, reason);
  if (type == PACKAGE_TYPE)
    return package_users_refuse(app, list, reason);
  return false;
}

}  // namespace resource_users
}  // namespace tundra
