#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// Reads one input as a stored shader library in both error modes: it is either read whole, with
// programs matching its shaders and passes and bindings inside their shaders' resources, or
// refused with a known message, leaving the library empty.
int fuzz_shader_library_reader(const uint8_t* data, size_t size);

}  // namespace tundra
