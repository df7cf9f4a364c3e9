#pragma once

#include "application/world/unit_resource.h"
#include "foundation/resource/resource_type_callbacks.h"

namespace tundra {
class RenderResourceContext;
class ResourceManager;
}  // namespace tundra

namespace tundra::test {

// The "unit" type as tests register it while the engine compiles no units: whatever bytes a unit
// was compiled to, it loads as the light proxies made in code.
//
// Meshes, positions only (POSITION as three floats, 12-byte vertices, 16-bit indices), one batch:
// - "omni": a sphere of radius 0.5 about the origin;
// - "spot": a cone with its apex at the origin, its axis along +y, length 1 and base radius 0.5,
//   closed at the base.
// Both are closed and circumscribe their shape: every face lies on or outside it, so a proxy
// scaled to a light's range covers the whole lit volume. Faces are wound to be front faces seen
// from outside (clockwise on screen).
namespace light_proxies {

constexpr f32 SPHERE_RADIUS = 0.5f;
constexpr f32 CONE_LENGTH = 1.f;
constexpr f32 CONE_RADIUS = 0.5f;

// The proxies without render resources.
UnitResource* make(Allocator& a);

// The type's callbacks. Load creates the meshes' render resources through the load's context
// (a RenderResourceContext*) and unload releases them through its own; a null context skips that.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& a, void* context);
void unload(void* user_data, void* resource, Allocator& a, void* context);
ResourceTypeCallbacks callbacks();

// Puts the proxies online under the name, as a package would, with their render resources made
// through the context. The test unloads them (ResourceManager::unload) with a context provider
// installed, or takes them back with `take`.
UnitResource* put(ResourceManager& manager, const char* name, Allocator& a, RenderResourceContext& context);
// Takes the proxies offline without the resource manager's unload: releases their render
// resources through the context and frees them.
void take(ResourceManager& manager, const char* name, Allocator& a, RenderResourceContext& context);

}  // namespace light_proxies
}  // namespace tundra::test
