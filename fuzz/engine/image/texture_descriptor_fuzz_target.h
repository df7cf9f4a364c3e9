#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// A "texture" source and the DDS image it names, compiled as a compile run does, in both error
// modes. The input is the source text, a NUL byte, then the image's bytes (written as
// fuzz/x.dds). A compile either stops at a fatal error or makes a DDS file that the runtime's
// reader takes whole.
int fuzz_texture_descriptor(const uint8_t* data, size_t size);

}  // namespace tundra
