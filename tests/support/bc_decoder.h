#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tundra::test {

// A reference CPU decoder for the 4x4 block-compressed formats, for tests that read compressed
// images back. Every format decodes to 8-bit RGBA: BC4 fills red only (green and blue 0, alpha
// 255), BC5 red and green (blue 0, alpha 255), as the GPU samples them.
enum class BcFormat { BC1, BC2, BC3, BC4, BC5 };

// Bytes of one 4x4 block: 8 for BC1 and BC4, 16 for the others.
size_t bc_block_bytes(BcFormat format);

// Decodes one block into 16 RGBA pixels (64 bytes), rows of 4 from the top.
void decode_bc_block(BcFormat format, const void* block, uint8_t rgba[64]);

// Decodes a whole image of width x height pixels whose blocks are stored row after row, each row
// (width + 3) / 4 blocks wide; pixels of the edge blocks beyond the image are dropped. Returns
// width * height RGBA pixels, rows from the top.
std::vector<uint8_t> decode_bc_image(BcFormat format, const void* blocks, uint32_t width,
                                     uint32_t height);

}  // namespace tundra::test
