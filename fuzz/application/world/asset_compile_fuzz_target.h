#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// Compiles one source of a kind that reads a source tree (units with their scene and physics,
// animations with their scene and bones, bones, camera animations, state machines, Lua scripts)
// through the data compiler, in both error modes, and loads what the compile made with the
// kind's runtime load. The first byte picks the kind; the rest is the source and up to two
// sibling files, separated by NUL bytes: the ".dae" document and the unit's ".physics" or the
// animation's ".bones" source. A compile either stops with a fatal error or makes bytes the
// runtime loads; where the reporter returns it goes on, and what it made must load all the same.
int fuzz_asset_compile(const uint8_t* data, size_t size);

}  // namespace tundra
