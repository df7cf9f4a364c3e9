#pragma once

#include <string>

namespace tundra::sample_tools {

// The scene of the sample's light proxies, "core/light_proxies.dae": the meshes deferred shading
// draws to cover a light's volume, positions only, each instanced by a root node of its name.
//
// - "omni": a sphere of radius 0.5 about the origin;
// - "spot": a cone with its apex at the origin, its axis along +y, length 1 and base radius 0.5,
//   closed at the base.
// Both are closed and circumscribe their shape: every face lies on or outside it, so a proxy
// scaled to a light's range covers the whole lit volume. Faces are wound to be front faces seen
// from outside (clockwise on screen).
std::string light_proxies_dae();

}  // namespace tundra::sample_tools
