#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// A material source compiled as a compile run does, in both error modes: it either stops at a
// fatal error or makes bytes that load, with every material of the source found by its name.
int fuzz_material_source(const uint8_t* data, size_t size);
// A compiled "material" resource as the loader thread reads it, with the material editor present:
// it is loaded whole, every material found by its name, or refused with a known message; what
// loads is listed with the editor and unlisted again when it goes.
int fuzz_material_resource(const uint8_t* data, size_t size);

}  // namespace tundra
