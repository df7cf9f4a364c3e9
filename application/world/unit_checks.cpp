#include "application/world/unit_checks.h"

#include <cstdio>

#include "application/gui/gui_world.h"
#include "application/rendering/shader_library_loader.h"
#include "application/world/unit.h"
#include "application/world/unit_resource.h"
#include "application/world/world.h"
#include "engine/material/material_resource.h"
#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_rules.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"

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
  for (const ActorResource* actor : unit.actors) {
    if (actor->name != name)
      continue;
    const auto* found = properties._actor_properties.find(actor->actor_template);
    return found != properties._actor_properties.end() && (found->value.flags & ActorProperties::DYNAMIC);
  }
  return false;
}

}  // namespace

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

bool unit_buildable(const UnitResource& unit, const MaterialResource* materials, const PhysicsProperties* properties,
                    char* reason, size_t size) {
  for (const MeshObject* mesh : unit.renderables) {
    if (!mesh->geometry || mesh->geometry->batches.empty())
      continue;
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
  // A disabled actor is not made: no enabled joint and no disabled collision pair can name it.
  const auto disabled = [&](i32 i) { return i >= 0 && u32(i) < unit.actors.size() && !unit.actors[u32(i)]->enabled; };
  const auto actor_index = [&](IdString32 name) {
    i32 found = -1;
    for (u32 i = 0; i < unit.actors.size(); ++i)
      if (unit.actors[i]->name == name)
        found = i32(i);
    return found;
  };
  for (const JointDesc& joint : unit.joints) {
    for (const IdString32 end : {joint.actor_1, joint.actor_2}) {
      if (!joint.enabled || end.id() == 0 || !disabled(actor_index(end)))
        continue;
      char joint_name[64];
      snprintf(joint_name, sizeof joint_name, "%s", joint.name.report_name());
      snprintf(reason, size, "its joint %s names the actor %s, which is not enabled", joint_name, end.report_name());
      return false;
    }
  }
  for (const CollisionPair& pair : unit.disabled_collision_pairs) {
    for (const i32 end : {pair.first, pair.second}) {
      if (end >= 0 && u32(end) < unit.actors.size() && !disabled(end))
        continue;
      if (end < 0 || u32(end) >= unit.actors.size())
        snprintf(reason, size, "its disabled collision pair (%d, %d) names no actor of the unit", pair.first,
                 pair.second);
      else
        snprintf(reason, size, "its disabled collision pair names the actor %s, which is not enabled",
                 unit.actors[u32(end)]->name.report_name());
      return false;
    }
  }
  // Which of a joint's actors are dynamic, the properties loaded now say.
  for (const JointDesc& joint : unit.joints) {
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

bool unit_meshes_feed_their_shaders(const UnitResource& unit, const MaterialResource& materials,
                                    const ShaderLibraryLoader& shaders, char* reason, size_t size) {
  for (const MeshObject* mesh : unit.renderables) {
    if (!mesh->geometry)
      continue;
    const VertexDeclaration& vertices = mesh->geometry->declaration;
    for (const auto& batch : mesh->geometry->batches) {
      if (!materials.has_material(batch.material))
        continue;
      const IdString32 shader = materials.material(batch.material).shader();
      char input[64], kind[160];
      const bool draws = shaders.draws_geometry(shader, kind, sizeof kind);
      if (draws && !shaders.misses_vertex_input(shader, vertices.elements, vertices.element_count, input, sizeof input))
        continue;
      // Report names live in a ring that later ones overwrite: each is copied as it is read.
      char mesh_name[64], material_name[64];
      snprintf(mesh_name, sizeof mesh_name, "%s", mesh->name.report_name());
      snprintf(material_name, sizeof material_name, "%s", batch.material.report_name());
      if (!draws)
        snprintf(reason, size, "it draws its mesh %s with the material %s, whose shader \"%s\" is %s", mesh_name,
                 material_name, shader.report_name(), kind);
      else
        snprintf(reason, size, "it draws its mesh %s with the material %s, whose shader \"%s\" reads %s, which the "
                 "mesh does not give", mesh_name, material_name, shader.report_name(), input);
      return false;
    }
  }
  return true;
}

bool material_reload_keeps_drawing(const Vector<World*>& worlds, const MaterialResource& old,
                                   const MaterialResource& fresh, const ShaderLibraryLoader& shaders, char* reason,
                                   size_t size) {
  for (const World* world : worlds) {
    if (world->gui_world() && !world->gui_world()->draws_with(old, fresh, shaders, reason, size))
      return false;
    for (const Unit* live : world->units()) {
      char why[320];
      if (live->_material_resource == &old &&
          !unit_meshes_feed_their_shaders(*live->_resource, fresh, shaders, why, sizeof why)) {
        snprintf(reason, size, "unit %s: %s", live->_resource->name.report_name(), why);
        return false;
      }
    }
  }
  return true;
}

}  // namespace tundra
