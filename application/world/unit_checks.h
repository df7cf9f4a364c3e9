#pragma once

#include <cstddef>

namespace tundra {

struct ActorResource;
class MaterialResource;
class PhysicsProperties;
class UnitResource;

// Whether units of a unit resource can be built now: every material its meshes draw with is one
// of the unit's material resource, and every template, material and collision filter its actors
// and mover name is defined by the physics properties online (a reload or another package may
// have changed either since the unit was compiled). When one cannot be, the reason is written to
// `reason`, in words that follow the unit's name (" draws with the material M, which its material
// resource lacks", ": actor A names the actor template T, which ...") and the result is false.
// `materials` or `properties` is null when none is loaded.
bool unit_buildable(const UnitResource& unit, const MaterialResource* materials, const PhysicsProperties* properties,
                    char* reason, size_t size);

// The same for one actor of a unit, as it is made again after it was destroyed: the reason
// begins with "actor A names".
bool actor_buildable(const ActorResource& actor, const PhysicsProperties* properties, char* reason, size_t size);

}  // namespace tundra
