#pragma once

#include <cstddef>

#include "foundation/collection/vector.h"
#include "foundation/utility/id_string.h"

namespace tundra {

struct ActorResource;
class DataCompiler;
class ExplodedDatabaseBuilder;
class MaterialResource;
class PhysicsProperties;
struct ShaderLibrary;
class ShaderLibraryLoader;
class UnitResource;
struct VertexDeclaration;
class World;

// The reasons below are whole clauses about one unit ("it draws with the material M, which its
// material resource lacks", "actor A names the actor template T, which ..."); where the unit is
// not named already, unit_reason puts its name before them.

// "unit U: <clause>", the one way a reason names the unit it is about.
void unit_reason(char* out, size_t size, IdString64 unit, const char* clause);

// Whether units of a unit resource can be built now: every material its meshes draw with is one
// of the unit's material resource (unit_materials_present), and every template, material and
// collision filter its actors and mover name is defined by the physics properties online (a
// reload or another package may have changed either since the unit was compiled). When one
// cannot be, the reason is written to `reason` and the result is false.
// The values of its actors, joints and mover must keep the rules of the physics world, no enabled
// joint or disabled pair may name a disabled actor (unit_names_disabled_actor), and each joint
// hold a dynamic actor (by the properties online). `materials` or `properties` is null when none
// is loaded.
bool unit_buildable(const UnitResource& unit, const MaterialResource* materials, const PhysicsProperties* properties,
                    char* reason, size_t size);

// Whether every material the unit's meshes draw with is one of `materials` (null: its material
// resource is not loaded).
bool unit_materials_present(const UnitResource& unit, const MaterialResource* materials, char* reason, size_t size);

// Whether an enabled joint or a disabled collision pair of the unit names an actor that is not
// enabled (a disabled actor is not made at the spawn, so neither could hold it), or a pair an actor
// the unit lacks. When one does, the reason is written: as a clause ("its joint J names the actor
// A, which is not enabled"), or, given the physics file that made it, as the compile's sentence
// ("Joint J of F names the actor \"A\", which is not enabled"), and the result is true.
bool unit_names_disabled_actor(const UnitResource& unit, const char* physics_file, char* reason, size_t size);

// The same for one actor of a unit, as it is made again after it was destroyed: the reason
// begins with "actor A names".
bool actor_buildable(const ActorResource& actor, const PhysicsProperties* properties, char* reason, size_t size);

// The shaders meshes are judged against: the libraries running (the loader's), or the libraries
// given (those a compile made, or the new data of a reloaded library; `where` then says so, " in
// the new data"). A shader none of them has is not judged here.
struct MeshShaders {
  const ShaderLibraryLoader* running = nullptr;
  const ShaderLibrary* const* libraries = nullptr;
  u32 library_count = 0;
  const char* where = "";

  // Whether the shader can draw a mesh of those vertices in the layers. When it cannot, `kind`
  // gets what it is (draws_geometry's words), or else `input` the first input the mesh lacks.
  bool draws(IdString32 shader, const VertexDeclaration& vertices, char* kind, u32 kind_size, char* input,
             u32 input_size) const;
};

// Whether every mesh of the unit can be drawn with the shader of the material it draws with (from
// `materials`): the shader draws geometry in the layers (not a compute shader, nor one whose
// passes name no layer, which only the renderer's own passes draw) and reads only vertex inputs
// the mesh gives, or the device could make no input layout for the pair. When not, the reason is
// a clause ("it draws its mesh M with the material X, whose shader \"S\" reads TEXCOORD1, which
// the mesh does not give"; "... whose shader \"S\" is a compute shader") and the result is false.
// Materials the resource lacks are unit_materials_present's.
bool unit_meshes_feed_their_shaders(const UnitResource& unit, const MaterialResource& materials,
                                    const MeshShaders& shaders, char* reason, size_t size);

// Whether a unit can be made now from the resource, with its material resource (null when none is
// loaded) and the running shaders (null without a renderer), by the physics properties online: the
// one answer of a spawn and of a reload that makes live units again. The reason is a clause.
bool unit_can_be_made(const UnitResource& unit, const MaterialResource* materials,
                      const ShaderLibraryLoader* shaders, char* reason, size_t size);

// Whether what the worlds draw with materials of `old` (live units made with it, guis' copies of
// its materials) could draw with `fresh`, the resource reloaded: the meshes and a gui's vertices
// must give every vertex input the new shaders read. When not, the reason ("unit U: it draws its
// mesh ...", "a gui draws with the material ...") is written and the result is false.
bool material_reload_keeps_drawing(const Vector<World*>& worlds, const MaterialResource& old,
                                   const MaterialResource& fresh, const ShaderLibraryLoader& shaders, char* reason,
                                   size_t size);

// A check of the compile run (DataCompiler::RunCheck), the spawn's own checks on what the run
// compiled: every unit whose meshes draw must have a material source of its own name ("x.material")
// that defines each material they draw with, and each of those materials a shader of the run's
// libraries that can draw the mesh (unit_meshes_feed_their_shaders). A unit the renderer draws its
// lights with (a render configuration's "proxy_geometry") needs no materials. Otherwise the run
// stops with a fatal error naming the unit's source and what is wrong.
void check_unit_materials(DataCompiler& compiler, ExplodedDatabaseBuilder& builder);

}  // namespace tundra
