#pragma once

#include <string>

#include "application/world/unit_resource.h"

namespace tundra {
class RenderResourceContext;
class ResourceManager;
}  // namespace tundra

namespace tundra::test {

// The sample's light proxies, "core/light_proxies": its unit source and scene compiled by the unit
// compiler and loaded as a "unit" resource (samples/tools/light_proxies.h says what the meshes
// are).
namespace light_proxies {

constexpr f32 SPHERE_RADIUS = 0.5f;
constexpr f32 CONE_LENGTH = 1.f;
constexpr f32 CONE_RADIUS = 0.5f;

// The compiled resource's bytes.
std::string compile();
// The proxies loaded, without render resources.
UnitResource* make(Allocator& a);

// Puts the proxies online under the name, as a package would, with their render resources made
// through the context. The test registers the "unit" type (unit_resource::callbacks) and unloads
// them (ResourceManager::unload) with a context provider installed, or takes them back with `take`.
UnitResource* put(ResourceManager& manager, const char* name, Allocator& a, RenderResourceContext& context);
// Takes the proxies offline without a context provider: releases their render resources through
// the context, then unloads them.
void take(ResourceManager& manager, const char* name, Allocator& a, RenderResourceContext& context);

}  // namespace light_proxies
}  // namespace tundra::test
