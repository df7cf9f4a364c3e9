#pragma once

#include <cstddef>

#include "foundation/collection/vector.h"

namespace tundra {

struct ActorResource;
class MaterialResource;
class PhysicsProperties;
class ShaderLibraryLoader;
class UnitResource;
class World;

// Whether units of a unit resource can be built now: every material its meshes draw with is one
// of the unit's material resource, and every template, material and collision filter its actors
// and mover name is defined by the physics properties online (a reload or another package may
// have changed either since the unit was compiled). When one cannot be, the reason is written to
// `reason` as a whole clause, which callers put after the unit's name and a colon ("it draws with
// the material M, which its material resource lacks", "actor A names the actor template T, which
// ...") and the result is false.
// The values of its actors, joints and mover must keep the rules of the physics world, and each
// joint hold a dynamic actor (by the properties online). `materials` or `properties` is null when
// none is loaded.
bool unit_buildable(const UnitResource& unit, const MaterialResource* materials, const PhysicsProperties* properties,
                    char* reason, size_t size);

// The same for one actor of a unit, as it is made again after it was destroyed: the reason
// begins with "actor A names".
bool actor_buildable(const ActorResource& actor, const PhysicsProperties* properties, char* reason, size_t size);

// Whether every mesh of the unit gives each vertex input that the shader of the material it draws
// with (from `materials`) reads: the device can make no input layout for a pair that lacks one,
// and nothing of the pair can be drawn. When one does not, the reason is a clause as
// unit_buildable's ("it draws its mesh M with the material X, whose shader \"S\" reads TEXCOORD1,
// which the mesh does not give"; a shader of another kind, such as a compute shader, is named so) and the result
// is false. Materials the resource lacks are unit_buildable's.
bool unit_meshes_feed_their_shaders(const UnitResource& unit, const MaterialResource& materials,
                                    const ShaderLibraryLoader& shaders, char* reason, size_t size);

// Whether what the worlds draw with materials of `old` (live units made with it, guis' copies of
// its materials) could draw with `fresh`, the resource reloaded: the meshes and a gui's vertices
// must give every vertex input the new shaders read. When not, the reason ("unit U: it draws its
// mesh ...", "a gui draws with the material ...") is written and the result is false.
bool material_reload_keeps_drawing(const Vector<World*>& worlds, const MaterialResource& old,
                                   const MaterialResource& fresh, const ShaderLibraryLoader& shaders, char* reason,
                                   size_t size);

}  // namespace tundra
