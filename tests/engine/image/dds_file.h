#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/image/dds.h"
#include "engine/renderer/render_resource.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "tests/support/temp_directory.h"

namespace tundra::test {

// What a generated DDS file says of itself; the defaults make a valid header.
struct DdsHeader {
  uint32_t magic = 0x20534444;  // "DDS "
  uint32_t header_size = 124;
  uint32_t width = 4, height = 4, mip_count = 0;
  uint32_t four_cc = 0;
  uint32_t bit_count = 0, red = 0, green = 0, blue = 0, alpha = 0;
  bool cube = false;
};

constexpr uint32_t four_cc(const char (&code)[5]) {
  return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 |
         uint32_t(uint8_t(code[2])) << 16 | uint32_t(uint8_t(code[3])) << 24;
}

// A 32-bit BGRA header (alpha mask 0xFF000000).
inline DdsHeader bgra_header(uint32_t width, uint32_t height, uint32_t mip_count = 0) {
  DdsHeader h;
  h.width = width;
  h.height = height;
  h.mip_count = mip_count;
  h.bit_count = 32;
  h.red = 0x00FF0000;
  h.green = 0x0000FF00;
  h.blue = 0x000000FF;
  h.alpha = 0xFF000000;
  return h;
}

inline DdsHeader four_cc_header(uint32_t code, uint32_t width, uint32_t height, uint32_t mip_count = 0) {
  DdsHeader h;
  h.width = width;
  h.height = height;
  h.mip_count = mip_count;
  h.four_cc = code;
  return h;
}

// The magic and the 124-byte header laid out as a DDS file has them, then the data.
inline std::string dds_file(const DdsHeader& h, const std::string& data) {
  std::string f(128, '\0');
  auto put = [&](size_t offset, uint32_t v) { memcpy(&f[offset], &v, 4); };
  put(0, h.magic);
  put(4, h.header_size);
  put(8, 0x1007 | (h.mip_count > 0 ? 0x20000 : 0));  // caps, height, width, pixel format, mip count
  put(12, h.height);
  put(16, h.width);
  put(28, h.mip_count);
  put(76, 32);  // pixel format size
  put(80, h.four_cc != 0 ? 0x4 : 0x41);  // four-character code, or RGB with alpha
  put(84, h.four_cc);
  put(88, h.bit_count);
  put(92, h.red);
  put(96, h.green);
  put(100, h.blue);
  put(104, h.alpha);
  put(108, 0x1000 | (h.mip_count > 0 ? 0x400008 : 0) | (h.cube ? 0x8 : 0));
  put(112, h.cube ? 0xFE00 : 0);  // the cube-map bit and all six faces
  return f + data;
}

// A DDS file with n bytes of never-repeating pattern data.
inline std::string dds_file(const DdsHeader& h, size_t n) { return dds_file(h, pattern_bytes(n)); }

// read_dds of a file held in memory, its surfaces on the allocator.
inline void read_dds_bytes(const std::string& file, TextureImage& image, Allocator& allocator, const char* name) {
  InputArchive archive(
      SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(file.data(), u32(file.size())), allocator),
      allocator);
  read_dds(image, archive, allocator, name);
}

// Gives back the surfaces read_dds allocated.
inline void free_surfaces(TextureImage& image, Allocator& allocator) {
  for (const void* p : image._data)
    allocator.deallocate(const_cast<void*>(p));
}

}  // namespace tundra::test
