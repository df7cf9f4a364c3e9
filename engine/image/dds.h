#pragma once

#include "foundation/utility/types.h"

namespace tundra {

class Allocator;
class InputArchive;
class TextureImage;

// The largest side of a texture image: the largest every device the engine draws with makes. A
// larger image would be refused by the device only as it is made on the render thread.
constexpr u32 MAX_TEXTURE_SIDE = 16384;

namespace image {

// Bytes of one 4x4 block for the block-compressed formats (DXT1, DXT3, DXT5, ATI1, ATI2), bytes
// of one pixel for the others. UNKNOWN has no size and must not be asked (fatal).
u32 format_block_bytes(u32 format);
// DXT1, DXT3, DXT5, ATI1 and ATI2: stored as 4x4 blocks.
bool is_block_compressed(u32 format);

}  // namespace image

// Fills image from the DDS file at the archive's position: its description from the header, then
// one block of the allocator (alignment 4) per (face, mip), face-major, each face starting again
// at full size. Readable formats: DXT1, DXT3, DXT5, ATI1 and ATI2 by their four-character code,
// 32-bit BGRA with an 8-bit or no alpha mask, and the 64- and 128-bit float formats.
//
// The file is outside data and is trusted in nothing: the magic, the header size, the extent (a
// side of 0 or past MAX_TEXTURE_SIDE, a cube whose faces are not square), a mip count beyond the
// full chain and surfaces larger than the bytes that follow are fatal errors naming the image
// (name), raised before anything is allocated.
void read_dds(TextureImage& image, InputArchive& archive, Allocator& allocator, const char* name);

}  // namespace tundra
