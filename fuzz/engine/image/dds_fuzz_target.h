#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

class Allocator;
class TextureImage;

// Gives the image's surfaces back to the allocator when it goes, however the read ends.
struct FreedSurfaces {
  TextureImage& image;
  Allocator& allocator;
  ~FreedSurfaces();
};

// Reads one input as a DDS file in both error modes: it either describes itself consistently with
// one surface per face and mip, or is refused with a known message before anything is allocated.
int fuzz_dds_reader(const uint8_t* data, size_t size);

}  // namespace tundra
