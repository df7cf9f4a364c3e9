#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// Compiles one input as particle effect text in both error modes: it is either refused with a
// known message (and nothing comes back where the reporter returns), or compiled into a block
// whose records walk exactly to their list ends and whose clouds, made live at the size they
// declare, spawn, simulate and write their billboards' vertices without a byte outside their
// blocks.
int fuzz_particle_effect_compiler(const uint8_t* data, size_t size);

// Takes one input as a compiled "particles" resource: the runtime's load check refuses it, or its
// clouds, made live at the size they declare, spawn, simulate and write their billboards' vertices
// without a byte outside their blocks.
int fuzz_particle_load_check(const uint8_t* data, size_t size);

}  // namespace tundra
