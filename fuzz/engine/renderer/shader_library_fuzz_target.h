#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// Reads one input as a stored shader library in both error modes: it is either read whole, with
// programs matching its shaders and passes and bindings inside their shaders' resources, or
// refused with a known message, leaving the library empty. In the mode where the reporter returns,
// a library read whole is also registered with a shader manager, every template instanced, an
// object bound into every pass and every variable set, as drawing it would, and what the device
// would copy checked to lie inside the data blocks.
int fuzz_shader_library_reader(const uint8_t* data, size_t size);

}  // namespace tundra
