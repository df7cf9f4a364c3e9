/*
 * Decides whether a unit can be made from its resources, and writes the reason when it cannot.
 * unit_can_be_made is the full answer at run time: it asks unit_buildable about materials, actors,
 * mover, pairs and joints, then unit_meshes_feed_their_shaders whether the shaders can draw the
 * meshes. A check stops at the first fault it meets. check_unit_materials puts the material and
 * shader checks to what a compile run made, and material_reload_keeps_drawing puts the shader
 * check to live units with the new material data. unit_names_disabled_actor answers the other way
 * round: its true means a fault.
 */
#include "application/world/unit_checks.h"

#include <cstdio>
#include <cstring>

#include "application/gui/gui_world.h"
#include "application/rendering/shader_library_loader.h"
#include "application/rendering/shader_library_resource.h"
#include "application/world/unit.h"
#include "application/world/unit_resource.h"
#include "application/world/world.h"
#include "engine/material/material_resource.h"
#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_rules.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "engine/renderer/shader_library.h"
#include "foundation/config/const_config.h"
#include "foundation/error/error.h"
#include "foundation/filesystem/path.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database_builder.h"

namespace tundra {

namespace {

// The reason a value breaks a rule of the physics world, after "what" ("actor A", "joint J").
bool breaks(const physics_rules::Rule* rule, const char* what, char* reason, size_t size) {
  if (!rule)
    return false;
  snprintf(reason, size, "%s: \"%s\" must be %s", what, rule->key, rule->range);
  return true;
}

// Whether an actor of the unit made with the properties would be dynamic.
bool dynamic_actor(const UnitResource& unit, IdString32 name, const PhysicsProperties& properties) {
  // The first actor of that name decides. A template the properties lack counts as not dynamic,
  // and the KINEMATIC flag is not looked at here.
  for (const ActorResource* actor : unit.actors) {
    if (actor->name != name)
      continue;
    const auto* found = properties._actor_properties.find(actor->actor_template);
    return found != properties._actor_properties.end() && (found->value.flags & ActorProperties::DYNAMIC);
  }
  return false;
}

// The shader a material of the resource draws with: its default's, which an editor may have
// changed, or before the resource is resolved (as a compile reads it) its compiled one.
IdString32 shader_of(const MaterialResource& materials, IdString32 material) {
  // The slot is indexed without a test: unit_meshes_feed_their_shaders asks has_material before it
  // calls this. A shader id of 0 means the default material has no shader yet, and then the
  // compiled data answers.
  const MaterialSlot& slot = materials.materials[material];
  return slot.material.shader().id() != 0 ? slot.material.shader() : slot.data.shader;
}

}  // namespace

// Runs in three stages: properties loaded, values within the rules, names defined. Null
// `properties` fails even an actor without shapes, because the name lookup at the end dereferences
// it.
bool actor_buildable(const ActorResource& actor, const PhysicsProperties* properties, char* reason, size_t size) {
  if (!properties) {
    snprintf(reason, size, "actor %s needs physics properties, but none are loaded", actor.name.report_name());
    return false;
  }
  // The record's own values, which compiled data of another build may hold.
  {
    char what[96];
    snprintf(what, sizeof what, "actor %s", actor.name.report_name());
    if (breaks(physics_rules::actor(actor.pose, actor.shapes.size()), what, reason, size))
      return false;
    for (u32 i = 0; i < actor.shapes.size(); ++i) {
      const ShapeResource& s = actor.shapes[i];
      snprintf(what, sizeof what, "shape %u of actor %s", i + 1, actor.name.report_name());
      if (breaks(physics_rules::shape(s.type, s.geometry, s.local_pose), what, reason, size))
        return false;
    }
  }
  const char* what = nullptr;
  IdString32 undefined;
  // A negative index stands for the actor itself. find_undefined_name returns true when a name is
  // missing, and an index of 0 or more then says which shape holds it: 2 is printed as "shape 3".
  i32 shape = -1;
  if (!actor.find_undefined_name(*properties, what, undefined, shape))
    return true;
  // Report names live in a ring that later ones overwrite: the actor's is copied first.
  char actor_name[64];
  snprintf(actor_name, sizeof actor_name, "%s", actor.name.report_name());
  if (shape < 0)
    snprintf(reason, size, "actor %s names the %s %s, which the physics properties do not define", actor_name, what,
             undefined.report_name());
  else
    snprintf(reason, size, "shape %d of actor %s names the %s %s, which the physics properties do not define",
             int(shape + 1), actor_name, what, undefined.report_name());
  return false;
}

void unit_reason(char* out, size_t size, IdString64 unit, const char* clause) {
  snprintf(out, size, "unit %s: %s", unit.report_name(), clause);
}

bool unit_materials_present(const UnitResource& unit, const MaterialResource* materials, char* reason, size_t size) {
  for (const MeshObject* mesh : unit.renderables) {
    if (!mesh->geometry || mesh->geometry->batches.empty())
      continue;
    // The test sits inside the loop so that null materials matter only once a mesh with batches is
    // met: a unit that draws nothing passes without a material resource.
    if (!materials) {
      snprintf(reason, size, "it draws with materials, but its material resource is not loaded");
      return false;
    }
    for (const auto& batch : mesh->geometry->batches) {
      if (!materials->has_material(batch.material)) {
        snprintf(reason, size, "it draws with the material %s, which its material resource lacks",
                 batch.material.report_name());
        return false;
      }
    }
  }
  return true;
}

bool unit_names_disabled_actor(const UnitResource& unit, const char* physics_file, char* reason, size_t size) {
  // actor_index gives a negative number for a name it does not find, so the sign is tested before
  // the cast: -1 cast to u32 would be 4294967295.
  const auto in_range = [&](i32 i) { return i >= 0 && u32(i) < unit.actors.size(); };
  const auto disabled = [&](i32 i) { return in_range(i) && !unit.actors[u32(i)]->enabled; };
  // Report names live in a ring that later ones overwrite: each is copied as it is read.
  char actor[64];
  for (const JointDesc& joint : unit.joints) {
    for (const IdString32 end : {joint.actor_1, joint.actor_2}) {
      // An end with id 0 holds to the world, and an end whose name matches no actor gives
      // `disabled` an index out of range, hence false: neither is reported here.
      if (!joint.enabled || end.id() == 0 || !disabled(unit.actor_index(end)))
        continue;
      char joint_name[64];
      snprintf(joint_name, sizeof joint_name, "%s", joint.name.id() ? joint.name.report_name() : "without a name");
      snprintf(actor, sizeof actor, "%s", end.report_name());
      if (physics_file)
        snprintf(reason, size, "Joint %s of %s names the actor \"%s\", which is not enabled", joint_name, physics_file,
                 actor);
      else
        snprintf(reason, size, "its joint %s names the actor %s, which is not enabled", joint_name, actor);
      return true;
    }
  }
  for (const CollisionPair& pair : unit.disabled_collision_pairs) {
    // This must come before the loop below, which reads unit.actors at both indices. With 3 actors
    // the pair (0, 3) is refused, as 3 < 3 is false.
    if (!in_range(pair.first) || !in_range(pair.second)) {
      snprintf(reason, size, "its disabled collision pair (%d, %d) names no actor of the unit", pair.first,
               pair.second);
      return true;
    }
    for (const i32 end : {pair.first, pair.second}) {
      if (!disabled(end))
        continue;
      snprintf(actor, sizeof actor, "%s", unit.actors[u32(end)]->name.report_name());
      if (physics_file) {
        char first[64];
        snprintf(first, sizeof first, "%s", unit.actors[u32(pair.first)]->name.report_name());
        snprintf(reason, size, "The disabled collision pair (\"%s\", \"%s\") of %s names the actor \"%s\", which is "
                 "not enabled", first, unit.actors[u32(pair.second)]->name.report_name(), physics_file, actor);
      } else {
        snprintf(reason, size, "its disabled collision pair names the actor %s, which is not enabled", actor);
      }
      return true;
    }
  }
  return false;
}

bool unit_buildable(const UnitResource& unit, const MaterialResource* materials, const PhysicsProperties* properties,
                    char* reason, size_t size) {
  if (!unit_materials_present(unit, materials, reason, size))
    return false;
  // Without actors and movers the joints and disabled pairs are not looked at, and null
  // `properties` is accepted. Past the next test `properties` is not null, which the calls and
  // dereferences below rely on.
  if (unit.actors.empty() && unit.movers.empty())
    return true;
  if (!properties) {
    snprintf(reason, size, "it has physics, but no physics properties are loaded");
    return false;
  }
  for (const ActorResource* actor : unit.actors)
    if (!actor_buildable(*actor, properties, reason, size))
      return false;
  if (!unit.movers.empty() && !properties->has_collision_filter(unit.movers[0].collision_filter)) {
    snprintf(reason, size, "its mover names the collision filter %s, which the physics properties do not define",
             unit.movers[0].collision_filter.report_name());
    return false;
  }
  if (!unit.movers.empty() && breaks(physics_rules::mover(unit.movers[0]), "its mover", reason, size))
    return false;
  if (unit_names_disabled_actor(unit, nullptr, reason, size))
    return false;
  // Which of a joint's actors are dynamic, the properties loaded now say.
  for (const JointDesc& joint : unit.joints) {
    // An id of 0 is an end without an actor. has[0] also guards the comparison of the two names
    // below, or a joint with both ends empty would count as holding one actor twice.
    const bool has[2] = {joint.actor_1.id() != 0, joint.actor_2.id() != 0};
    const physics_rules::Rule* broken = physics_rules::joint(joint);
    if (!broken)
      broken = physics_rules::joint_ends(has[0], has[1], has[0] && joint.actor_1 == joint.actor_2,
                                         has[0] && dynamic_actor(unit, joint.actor_1, *properties),
                                         has[1] && dynamic_actor(unit, joint.actor_2, *properties));
    char what[64];
    snprintf(what, sizeof what, "joint %s", joint.name.report_name());
    if (breaks(broken, what, reason, size))
      return false;
  }
  return true;
}

bool MeshShaders::draws(IdString32 shader, const VertexDeclaration& vertices, char* kind, u32 kind_size, char* input,
                        u32 input_size) const {
  // Both texts are emptied up front because the caller reads kind[0] to tell the two failures
  // apart; each size must therefore be at least 1.
  kind[0] = input[0] = 0;
  // The loader wins when it is given, and the library list is then ignored. The vertex inputs are
  // asked about only after the shader is known to draw geometry.
  if (running)
    return running->draws_geometry(shader, kind, kind_size) &&
           !running->misses_vertex_input(shader, vertices.elements, vertices.element_count, input, input_size);
  // The last library that has the shader, as the loader finds it.
  const ShaderLibrary* library = nullptr;
  // There is no early exit, so a later library replaces an earlier one: if libraries 0 and 2 both
  // have the shader, 2 is used. If none has it, `library` stays null and the mesh passes.
  for (u32 i = 0; i < library_count; ++i)
    if (ShaderLibraryLoader::has_template(*libraries[i], shader))
      library = libraries[i];
  return !library ||
         (ShaderLibraryLoader::draws_geometry(*library, shader, kind, kind_size) &&
          !ShaderLibraryLoader::misses_vertex_input(*library, shader, vertices.elements, vertices.element_count, input,
                                                    input_size));
}

bool unit_meshes_feed_their_shaders(const UnitResource& unit, const MaterialResource& materials,
                                    const MeshShaders& shaders, char* reason, size_t size) {
  for (const MeshObject* mesh : unit.renderables) {
    if (!mesh->geometry)
      continue;
    for (const auto& batch : mesh->geometry->batches) {
      // A missing material is left to unit_materials_present, and skipping it keeps shader_of from
      // asking for a slot the resource does not have.
      if (!materials.has_material(batch.material))
        continue;
      const IdString32 shader = shader_of(materials, batch.material);
      char input[64], kind[160];
      if (shaders.draws(shader, mesh->geometry->declaration, kind, sizeof kind, input, sizeof input))
        continue;
      // Report names live in a ring that later ones overwrite: each is copied as it is read.
      char mesh_name[64], material_name[64];
      snprintf(mesh_name, sizeof mesh_name, "%s", mesh->name.report_name());
      snprintf(material_name, sizeof material_name, "%s", batch.material.report_name());
      // A filled `kind` means the shader does not draw geometry in the layers; otherwise the
      // missing vertex input is the fault.
      if (kind[0])
        snprintf(reason, size, "it draws its mesh %s with the material %s, whose shader \"%s\" is %s%s", mesh_name,
                 material_name, shader.report_name(), kind, shaders.where);
      else
        snprintf(reason, size, "it draws its mesh %s with the material %s, whose shader \"%s\" reads %s%s, which the "
                 "mesh does not give", mesh_name, material_name, shader.report_name(), input, shaders.where);
      return false;
    }
  }
  return true;
}

bool unit_can_be_made(const UnitResource& unit, const MaterialResource* materials,
                      const ShaderLibraryLoader* shaders, char* reason, size_t size) {
  if (!unit_buildable(unit, materials, physics_properties::current(), reason, size))
    return false;
  const MeshShaders running{shaders};
  // Null materials get this far only if no mesh has batches, since unit_buildable refuses the
  // rest, so there is nothing to put to the shaders. Without a renderer there are no shaders to
  // judge by.
  return !materials || !shaders || unit_meshes_feed_their_shaders(unit, *materials, running, reason, size);
}

bool material_reload_keeps_drawing(const Vector<World*>& worlds, const MaterialResource& old,
                                   const MaterialResource& fresh, const ShaderLibraryLoader& shaders, char* reason,
                                   size_t size) {
  for (const World* world : worlds) {
    if (world->gui_world() && !world->gui_world()->draws_with(old, fresh, shaders, reason, size))
      return false;
    for (const Unit* live : world->units()) {
      char why[320];
      // Units are matched by the address of the resource they were made with, so those on other
      // material resources are left out. `fresh` is judged in its place while the unit still holds
      // `old`.
      if (live->_material_resource == &old &&
          !unit_meshes_feed_their_shaders(*live->_resource, fresh, MeshShaders{&shaders}, why, sizeof why)) {
        unit_reason(reason, size, live->_resource->name, why);
        return false;
      }
    }
  }
  return true;
}

namespace {

// Every value of a member named "proxy_geometry" below the value: the units a render
// configuration's modifiers draw the lights with.
void collect_proxy_geometry(const ConstConfigValue& v, Vector<IdString64>& out) {
  // Goes down through objects and arrays at any depth. A matching string is collected and then
  // passed on like the other members, where it ends the descent, being neither object nor array.
  if (v.is_object()) {
    for (u32 i = 0; i < v.member_count(); ++i) {
      const ConstConfigValue member = v.member_value(i);
      if (!strcmp(v.member_key(i), "proxy_geometry") && member.is_string())
        out.push_back(IdString64(member.to_string()));
      collect_proxy_geometry(member, out);
    }
  } else if (v.is_array()) {
    for (u32 i = 0; i < v.size(); ++i)
      collect_proxy_geometry(v[i32(i)], out);
  }
}

}  // namespace

// Two passes over the run's results: the libraries and proxy names must be complete before the
// first unit is judged, whatever the order of the results.
void check_unit_materials(DataCompiler& compiler, ExplodedDatabaseBuilder& builder) {
  // The run's shader libraries and the units its render configurations draw the lights with.
  Vector<ShaderLibrary*> libraries(compiler);
  Vector<IdString64> proxies(compiler);
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    if (key.type == "shader_library") {
      if (void* loaded = compiler.load_result(builder, key, shader_library_resource::load, compiler))
        libraries.push_back(static_cast<ShaderLibrary*>(loaded));
    } else if (key.type == "config") {
      if (void* blob = compiler.load_result(builder, key, config_resource::load, compiler)) {
        collect_proxy_geometry(ConstConfigValue(blob)["resource_generators"], proxies);
        config_resource::unload(nullptr, blob, compiler, nullptr);
      }
    }
  }
  // Points into `libraries`, so nothing may be added to that list from here on: a push_back could
  // move its storage.
  const MeshShaders compiled{nullptr, libraries.data(), libraries.size()};
  const auto find_key = [&](const char* type, const String& name) -> const ExplodedDatabaseBuilder::Key* {
    for (const ExplodedDatabaseBuilder::Key& key : builder.current())
      if (key.type == type && key.name == name)
        return &key;
    return nullptr;
  };
  // The first unit that could not be made, reported once everything read is given back.
  char failure[700] = "";
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    // Once `failure` holds text the remaining keys are skipped, so one run reports one unit.
    if (failure[0] || key.type != "unit")
      continue;
    auto* unit = static_cast<UnitResource*>(compiler.load_result(builder, key, unit_resource::load, compiler));
    if (!unit)
      continue;
    bool draws = false;
    for (const MeshObject* mesh : unit->renderables)
      draws = draws || (mesh->geometry && !mesh->geometry->batches.empty());
    bool proxy = false;
    for (const IdString64& p : proxies)
      proxy = proxy || p == IdString64(key.name);
    TempAllocator ta;
    // The unit's sources: "x.unit" and its materials' "x.material".
    String unit_source(ta), material_source(ta);
    path::change_extension(key.name, String("unit"), unit_source);
    path::change_extension(key.name, String("material"), material_source);
    // No materials are looked up for a unit that draws nothing or is a proxy, so `materials` is
    // null for those. It is also null when the load gives nothing; the branches that test
    // `materials` are then skipped and no failure is set.
    const ExplodedDatabaseBuilder::Key* material_key = draws && !proxy ? find_key("material", key.name) : nullptr;
    auto* materials = material_key ? static_cast<MaterialResource*>(
                                         compiler.load_result(builder, *material_key, material_resource::load, compiler))
                                   : nullptr;
    char why[560];
    if (!draws || proxy) {
    } else if (!material_key) {
      // Spawned, a unit draws with the materials of the material resource of its own name.
      const MeshObject* mesh = nullptr;
      // `draws` is true here, so the search finds a mesh with at least one batch; the reads of
      // mesh->name and batches[0] below depend on that.
      for (const MeshObject* m : unit->renderables)
        if (!mesh && m->geometry && !m->geometry->batches.empty())
          mesh = m;
      char mesh_name[64];
      snprintf(mesh_name, sizeof mesh_name, "%s", mesh->name.report_name());
      snprintf(failure, sizeof failure, "%s: its mesh %s draws with the material %s, but there is no %s to define it: a "
               "unit draws with the materials of the material source of its own name, and no spawn could make it",
               unit_source.c_str(), mesh_name, mesh->geometry->batches[0].material.report_name(),
               material_source.c_str());
    } else if (materials && !unit_materials_present(*unit, materials, why, sizeof why)) {
      snprintf(failure, sizeof failure, "%s: %s (%s), and no spawn could make it", unit_source.c_str(), why,
               material_source.c_str());
    } else if (materials && !unit_meshes_feed_their_shaders(*unit, *materials, compiled, why, sizeof why)) {
      snprintf(failure, sizeof failure, "%s: %s", unit_source.c_str(), why);
    }
    if (materials)
      material_resource::unload(nullptr, materials, compiler, nullptr);
    unit_resource::unload(nullptr, unit, compiler, nullptr);
  }
  for (ShaderLibrary* library : libraries)
    shader_library_resource::unload(nullptr, library, compiler, nullptr);
  // The lists release their memory by hand before the error is raised, not at the end of the
  // function, which a fatal error may not reach.
  libraries.set_capacity(0);
  proxies.set_capacity(0);
  if (failure[0])
    XERROR("%s", failure);
}

}  // namespace tundra
