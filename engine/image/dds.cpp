/*
 * Reads a DDS file into a TextureImage in two phases. read_dds first decodes the header with the
 * helpers above it and measures the surfaces against the bytes left in the archive; only then does
 * it describe the image, allocate and copy. An error in the first phase therefore leaves the image
 * untouched, though the archive may have moved past the header. Both phases take sizes from
 * mip_units and format_block_bytes, so what was measured is what is read.
 */
#include "engine/image/dds.h"

#include <cstring>

#include "engine/renderer/render_resource.h"
#include "foundation/error/error.h"
#include "foundation/io/archive.h"

namespace tundra {
namespace {

// The first character lands in the lowest byte, matching a little-endian read of the file: 'DXT1'
// is 0x31545844. The u8 casts stop a negative char from spreading its sign into the higher bytes.
constexpr u32 four_cc(char a, char b, char c, char d) {
  return u32(u8(a)) | u32(u8(b)) << 8 | u32(u8(c)) << 16 | u32(u8(d)) << 24;
}

constexpr u32 DDS_MAGIC = four_cc('D', 'D', 'S', ' ');
constexpr u32 DDS_HEADER_SIZE = 124;
constexpr u32 DDS_CAPS2_CUBEMAP = 0x200;
// The two float formats have no four-character code, only these numbers in its place.
constexpr u32 DDS_FORMAT_A16B16G16R16F = 113;
constexpr u32 DDS_FORMAT_A32B32G32R32F = 116;

// Byte offsets of the fields read from the 124-byte header.
constexpr u32 HEADER_SIZE = 0, HEADER_HEIGHT = 8, HEADER_WIDTH = 12, HEADER_MIP_COUNT = 24,
              PIXEL_FOUR_CC = 80, PIXEL_BIT_COUNT = 84, PIXEL_RED_MASK = 88, PIXEL_GREEN_MASK = 92,
              PIXEL_BLUE_MASK = 96, PIXEL_ALPHA_MASK = 100, HEADER_CAPS2 = 108;

// Offsets count from the end of the magic, so height at 8 is byte 12 of the file. memcpy is used
// because the byte array need not be aligned for a u32.
u32 field(const u8* header, u32 offset) {
  u32 v;
  memcpy(&v, header + offset, 4);
  return v;
}

// The texture format of a header, or UNKNOWN.
u32 pixel_format(const u8* header) {
  switch (field(header, PIXEL_FOUR_CC)) {
    case four_cc('D', 'X', 'T', '1'): return texture_format::DXT1;
    case four_cc('D', 'X', 'T', '3'): return texture_format::DXT3;
    case four_cc('D', 'X', 'T', '5'): return texture_format::DXT5;
    case four_cc('A', 'T', 'I', '1'): return texture_format::ATI1;
    case four_cc('A', 'T', 'I', '2'): return texture_format::ATI2;
  }
  // No code matched, so the channel masks are tried: 32 bits with blue in the lowest byte. An
  // alpha mask of 0 is accepted as the same format; another channel order falls through to
  // UNKNOWN.
  const u32 alpha = field(header, PIXEL_ALPHA_MASK);
  if (field(header, PIXEL_BIT_COUNT) == 32 && field(header, PIXEL_RED_MASK) == 0x00FF0000 &&
      field(header, PIXEL_GREEN_MASK) == 0x0000FF00 && field(header, PIXEL_BLUE_MASK) == 0x000000FF &&
      (alpha == 0xFF000000 || alpha == 0))
    return texture_format::R8G8B8A8;
  switch (field(header, PIXEL_FOUR_CC)) {
    case DDS_FORMAT_A16B16G16R16F: return texture_format::A16B16G16R16F;
    case DDS_FORMAT_A32B32G32R32F: return texture_format::R32G32B32A32F;
  }
  return texture_format::UNKNOWN;
}

// Mips of the full chain down to 1x1.
u32 full_chain_mips(u32 width, u32 height) {
  // The larger side sets the length: 256 x 64 halves eight times to reach 1, giving 9 mips.
  u32 largest = width > height ? width : height, mips = 1;
  while (largest > 1) {
    largest >>= 1;
    ++mips;
  }
  return mips;
}

// The units (blocks or pixels) of one mip of the given extent.
u64 mip_units(bool compressed, u32 width, u32 height) {
  // The shorter side of a long chain shifts down to 0 but still counts as 1. Blocks round up, so a
  // 2 x 2 mip takes one whole 4 x 4 block.
  width = width > 0 ? width : 1;
  height = height > 0 ? height : 1;
  if (compressed)
    return u64((width + 3) / 4) * ((height + 3) / 4);
  return u64(width) * height;
}

}  // namespace

namespace image {

u32 format_block_bytes(u32 format) {
  // Bytes per block for 4-8, per pixel for the rest; the unnamed format 2 is 16 bits wide.
  static constexpr u32 BYTES[texture_format::UNKNOWN] = {4, 4, 2, 4, 8, 16, 16, 8, 16, 16, 4, 8, 4, 2, 8};
  XASSERT(format < texture_format::UNKNOWN);
  return BYTES[format];
}

bool is_block_compressed(u32 format) {
  // Relies on the block formats having consecutive codes from DXT1 to ATI2.
  return format >= texture_format::DXT1 && format <= texture_format::ATI2;
}

}  // namespace image

void read_dds(TextureImage& image, InputArchive& archive, Allocator& allocator, const char* name) {
  // Checked first, so that the two reads below have their 128 bytes.
  if (archive.remaining() < 4 + DDS_HEADER_SIZE) {
    XERROR("DDS header truncated: %s has %llu bytes", name, (unsigned long long)archive.remaining());
    return;
  }
  const u32 magic = archive.read_value<u32>();
  u8 header[DDS_HEADER_SIZE];
  archive.read(header, DDS_HEADER_SIZE);
  if (magic != DDS_MAGIC) {
    XERROR("Not a DDS image: %s", name);
    return;
  }
  if (field(header, HEADER_SIZE) != DDS_HEADER_SIZE) {
    XERROR("DDS header of %u bytes instead of %u: %s", field(header, HEADER_SIZE), DDS_HEADER_SIZE, name);
    return;
  }

  const u32 format = pixel_format(header);
  if (format == texture_format::UNKNOWN) {
    XERROR("Unsupported DDS type: %s", name);
    return;
  }
  const u32 width = field(header, HEADER_WIDTH), height = field(header, HEADER_HEIGHT);
  if (width == 0 || height == 0) {
    XERROR("DDS image of %u x %u pixels: %s", width, height, name);
    return;
  }
  if (width > MAX_TEXTURE_SIDE || height > MAX_TEXTURE_SIDE) {
    XERROR("DDS image of %u x %u pixels: a texture's sides are at most %u pixels: %s", width, height,
           MAX_TEXTURE_SIDE, name);
    return;
  }
  // A mip count of 0 means just the full-size image.
  const u32 mips = field(header, HEADER_MIP_COUNT) > 0 ? field(header, HEADER_MIP_COUNT) : 1;
  // This also bounds the shifts below: a side of at most 16384 allows 15 mips, so no shift exceeds
  // 14.
  if (mips > full_chain_mips(width, height)) {
    XERROR("DDS image of %u x %u pixels with %u mips, more than its full chain of %u: %s", width,
           height, mips, full_chain_mips(width, height), name);
    return;
  }
  const bool cube = (field(header, HEADER_CAPS2) & DDS_CAPS2_CUBEMAP) != 0;
  if (cube && width != height) {
    XERROR("DDS cube map of %u x %u pixels: a cube's faces are square: %s", width, height, name);
    return;
  }
  // A cube is measured and read as six faces, whichever faces the header lists.
  const u32 faces = cube ? 6 : 1;
  const bool compressed = image::is_block_compressed(format);
  // Applies to the full-size image; smaller mips may fall below 4 and are rounded up to whole
  // blocks.
  if (!XCHECK_MSG(!compressed || (width % 4 == 0 && height % 4 == 0),
                  "Compressed DDS needs to have a width/height that is a multiple of 4: %s", name))
    return;

  // Every surface is measured against the bytes that follow before anything is allocated, so a
  // lying header can neither make a huge allocation nor leave the image half filled. Dividing
  // instead of multiplying keeps the sums clear of overflow whatever the header says.
  const u32 unit_bytes = image::format_block_bytes(format);
  // Stays within archive.remaining(), so the subtraction below cannot wrap. An 8 x 8 DXT1 image
  // with 2 mips needs 4 blocks of 8 bytes, then 1 more: 40 bytes. Bytes beyond the sum are not an
  // error.
  u64 needed = 0;
  for (u32 mip = 0; mip < mips; ++mip) {
    const u64 units = mip_units(compressed, width >> mip, height >> mip);
    if (units > (archive.remaining() - needed) / unit_bytes / faces) {
      XERROR("DDS image truncated: %s needs more than the %llu bytes after its header", name,
             (unsigned long long)archive.remaining());
      return;
    }
    // Keeps the u32 cast of the size below exact. The side limit alone does not: 16384 x 16384
    // pixels of 16 bytes are 2^32 bytes, one more than fits.
    if (units * unit_bytes > 0xFFFFFFFFu) {
      XERROR("DDS surface of %llu bytes is too large: %s", (unsigned long long)(units * unit_bytes), name);
      return;
    }
    needed += units * unit_bytes * faces;
  }

  image.image.format = format;
  image.image.image_type = cube ? IMAGE_CUBE : IMAGE_2D;
  image.image.width = width;
  image.image.height = height;
  image.image.array_size = faces;
  image.image.mip_levels = mips;
  image._data.resize(mips * faces);
  // The archive is read in sequence, so the loops must follow the file: a face with its whole mip
  // chain, then the next face. In a cube with 3 mips, face 2, mip 1 is entry 2 * 3 + 1 = 7.
  for (u32 face = 0; face < faces; ++face) {
    for (u32 mip = 0; mip < mips; ++mip) {
      const u32 size = u32(mip_units(compressed, width >> mip, height >> mip) * unit_bytes);
      void* data = allocator.allocate(size, 4);
      archive.read(data, size);
      image._data[face * mips + mip] = data;
    }
  }
}

}  // namespace tundra
