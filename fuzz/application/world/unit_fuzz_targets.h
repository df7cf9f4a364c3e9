#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// Loads one input as a compiled "unit" resource in both error modes: it is refused naming the
// resource (or as another version), or taken with every mesh, skin, node, group and pair index
// inside what it indexes; written again, it loads again to the same bytes.
int fuzz_unit_load(const uint8_t* data, size_t size);

}  // namespace tundra
