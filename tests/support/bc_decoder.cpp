/*
 * Decodes BC1 to BC5 blocks to RGBA on the CPU. decode_bc_image walks the blocks and clips them to
 * the image, while decode_bc_block splits one block into its colour and channel halves for the
 * helpers. Colour decoding writes all four bytes of a pixel, so separate alpha has to be decoded
 * after it.
 */
#include "tests/support/bc_decoder.h"

#include <cstring>

namespace tundra::test {
namespace {

// Assembles the value from the highest byte down, so the result does not depend on the host's byte
// order: 34 12 in hex gives 0x1234. At most 8 bytes fit.
uint64_t read_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// 5:6:5 to 8:8:8 by repeating the top bits, so 0 and the maximum map to 0 and 255 exactly.
void expand_565(uint16_t c, uint8_t rgb[3]) {
  uint8_t r = uint8_t(c >> 11), g = uint8_t((c >> 5) & 63), b = uint8_t(c & 31);
  rgb[0] = uint8_t(r << 3 | r >> 2);
  rgb[1] = uint8_t(g << 2 | g >> 4);
  rgb[2] = uint8_t(b << 3 | b >> 2);
}

// Weighted mean of two 8-bit values, rounded to nearest.
uint8_t mix(int a, int wa, int b, int wb) {
  int total = wa + wb;
  // Adding half the total before dividing does the rounding: 255 and 0 weighted 2 to 1 give (510 +
  // 1) / 3 = 170.
  return uint8_t((a * wa + b * wb + total / 2) / total);
}

// The colour half of every format but BC4/BC5. BC1 switches to three colours plus transparent
// black when the first endpoint is not above the second; BC2 and BC3 always use four colours.
void decode_colour(const uint8_t* block, bool punch_through_allowed, uint8_t out[64]) {
  uint16_t c0 = uint16_t(read_le(block, 2)), c1 = uint16_t(read_le(block + 2, 2));
  uint32_t indices = uint32_t(read_le(block + 4, 4));
  uint8_t palette[4][4];
  expand_565(c0, palette[0]);
  expand_565(c1, palette[1]);
  palette[0][3] = palette[1][3] = palette[2][3] = palette[3][3] = 255;
  // The packed 16-bit endpoints are compared, not the expanded colours, since their order is what
  // selects the mode.
  bool four_colours = !punch_through_allowed || c0 > c1;
  for (int k = 0; k < 3; ++k) {
    if (four_colours) {
      palette[2][k] = mix(palette[0][k], 2, palette[1][k], 1);
      palette[3][k] = mix(palette[0][k], 1, palette[1][k], 2);
    } else {
      palette[2][k] = mix(palette[0][k], 1, palette[1][k], 1);
      palette[3][k] = 0;
    }
  }
  if (!four_colours)
    palette[3][3] = 0;
  // Two bits per pixel, the first pixel lowest: a low byte of 0xE4 gives the first four pixels
  // entries 0, 1, 2 and 3.
  for (int i = 0; i < 16; ++i)
    std::memcpy(out + 4 * i, palette[(indices >> (2 * i)) & 3], 4);
}

// An 8-byte BC3 alpha / BC4 channel block into one channel of 16 RGBA pixels.
void decode_channel(const uint8_t* block, uint8_t* out, int channel) {
  int e0 = block[0], e1 = block[1];
  uint8_t values[8] = {uint8_t(e0), uint8_t(e1)};
  // The endpoint order picks six blends, or four plus fixed 0 and 255; equal endpoints take the
  // latter. With 255 and 0, values[2] is (255 * 6 + 3) / 7 = 219; with 0 and 255 it is (255 + 2) /
  // 5 = 51.
  if (e0 > e1) {
    for (int i = 1; i <= 6; ++i)
      values[i + 1] = mix(e0, 7 - i, e1, i);
  } else {
    for (int i = 1; i <= 4; ++i)
      values[i + 1] = mix(e0, 5 - i, e1, i);
    values[6] = 0;
    values[7] = 255;
  }
  // Sixteen 3-bit indices fill 48 bits and may straddle bytes, hence one 64-bit value.
  uint64_t indices = read_le(block + 2, 6);
  for (int i = 0; i < 16; ++i)
    out[4 * i + channel] = values[(indices >> (3 * i)) & 7];
}

}  // namespace

size_t bc_block_bytes(BcFormat format) {
  return format == BcFormat::BC1 || format == BcFormat::BC4 ? 8 : 16;
}

void decode_bc_block(BcFormat format, const void* block, uint8_t rgba[64]) {
  const uint8_t* b = static_cast<const uint8_t*>(block);
  switch (format) {
    case BcFormat::BC1:
      decode_colour(b, true, rgba);
      break;
    case BcFormat::BC2: {
      decode_colour(b + 8, false, rgba);
      // Four bits per pixel; times 17 maps 15 to 255 and 8 to 136. This replaces the 255 that
      // decode_colour stored.
      uint64_t alpha = read_le(b, 8);
      for (int i = 0; i < 16; ++i)
        rgba[4 * i + 3] = uint8_t(((alpha >> (4 * i)) & 15) * 17);
      break;
    }
    case BcFormat::BC3:
      decode_colour(b + 8, false, rgba);
      decode_channel(b, rgba, 3);
      break;
    case BcFormat::BC4:
    case BcFormat::BC5:
      for (int i = 0; i < 16; ++i) {
        rgba[4 * i + 1] = rgba[4 * i + 2] = 0;
        rgba[4 * i + 3] = 255;
      }
      decode_channel(b, rgba, 0);
      if (format == BcFormat::BC5)
        decode_channel(b + 8, rgba, 1);
      break;
  }
}

std::vector<uint8_t> decode_bc_image(BcFormat format, const void* blocks, uint32_t width,
                                     uint32_t height) {
  std::vector<uint8_t> image(size_t(width) * height * 4);
  const uint8_t* in = static_cast<const uint8_t*>(blocks);
  // Rounds up, so a width of 5 takes 2 blocks, and the second gives only its first column.
  uint32_t blocks_wide = (width + 3) / 4, blocks_high = (height + 3) / 4;
  uint8_t pixels[64];
  for (uint32_t by = 0; by < blocks_high; ++by) {
    for (uint32_t bx = 0; bx < blocks_wide; ++bx) {
      decode_bc_block(format, in, pixels);
      in += bc_block_bytes(format);
      for (uint32_t y = 0; y < 4 && by * 4 + y < height; ++y)
        for (uint32_t x = 0; x < 4 && bx * 4 + x < width; ++x)
          std::memcpy(&image[((by * 4 + y) * size_t(width) + bx * 4 + x) * 4], pixels + 4 * (4 * y + x),
                      4);
    }
  }
  return image;
}

}  // namespace tundra::test
