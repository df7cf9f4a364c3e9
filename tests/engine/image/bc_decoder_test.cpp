/*
 * Checks a block-compression decoder against results worked out by hand. The first test decodes
 * single blocks from a table and compares chosen pixels; the second decodes a whole image to see
 * where each block lands and how the edges are cut.
 */
#include "tests/support/bc_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tundra::test {
namespace {

using Pixel = std::array<int, 4>;

struct BlockCase {
  const char* name;
  BcFormat format;
  // Endpoints are stored low byte first and their order picks the mode. In BC1, 0xF800 before
  // 0x001F gives four colours, the third with red (2 * 255 + 0) / 3 = 170; the reverse order gives
  // a midpoint and a transparent entry. BC2 keeps four colours in either order.
  std::vector<uint8_t> block;
  // Pixels not listed go unchecked. Interpolated values are rounded: alpha index 2 between 255 and
  // 0 in BC3 is 6/7 of 255, or 219.
  std::vector<std::pair<int, Pixel>> pixels;  // pixel index (row-major) and its expected RGBA
};

// 0xE4 is indices 0, 1, 2, 3 for four pixels; 88 C6 FA is 3-bit indices 0..7 for eight pixels.
const BlockCase kBlocks[] = {
    {"bc1_four_colours", BcFormat::BC1, {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4, 0xE4},
     {{0, {255, 0, 0, 255}}, {1, {0, 0, 255, 255}}, {2, {170, 0, 85, 255}}, {3, {85, 0, 170, 255}},
      {15, {85, 0, 170, 255}}}},
    {"bc1_punch_through", BcFormat::BC1, {0x1F, 0x00, 0x00, 0xF8, 0xE4, 0xE4, 0xE4, 0xE4},
     {{0, {0, 0, 255, 255}}, {1, {255, 0, 0, 255}}, {2, {128, 0, 128, 255}}, {3, {0, 0, 0, 0}}}},
    {"bc1_565_expansion", BcFormat::BC1, {0x10, 0x84, 0x00, 0x00, 0, 0, 0, 0},
     {{0, {132, 130, 132, 255}}, {9, {132, 130, 132, 255}}}},
    {"bc2_explicit_alpha_and_four_colours_always",
     BcFormat::BC2,
     {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x1F, 0x00, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF},
     {{0, {170, 0, 85, 0}}, {1, {170, 0, 85, 17}}, {7, {170, 0, 85, 119}}, {15, {170, 0, 85, 255}}}},
    {"bc3_eight_alpha_values",
     BcFormat::BC3,
     {0xFF, 0x00, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA, 0x1F, 0x00, 0x00, 0xF8, 0, 0, 0, 0},
     {{0, {0, 0, 255, 255}}, {1, {0, 0, 255, 0}}, {2, {0, 0, 255, 219}}, {3, {0, 0, 255, 182}},
      {4, {0, 0, 255, 146}}, {5, {0, 0, 255, 109}}, {6, {0, 0, 255, 73}}, {15, {0, 0, 255, 36}}}},
    {"bc4_six_values_with_0_and_255", BcFormat::BC4, {0x00, 0xFF, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA},
     {{0, {0, 0, 0, 255}}, {1, {255, 0, 0, 255}}, {2, {51, 0, 0, 255}}, {3, {102, 0, 0, 255}},
      {4, {153, 0, 0, 255}}, {5, {204, 0, 0, 255}}, {6, {0, 0, 0, 255}}, {15, {255, 0, 0, 255}}}},
    {"bc5_two_channels",
     BcFormat::BC5,
     {0xFF, 0x00, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA, 0x00, 0xFF, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA},
     {{1, {0, 255, 0, 255}}, {2, {219, 51, 0, 255}}, {7, {36, 255, 0, 255}}}},
};

TEST(BcDecoder, DecodesHandComputedBlocks) {
  for (const BlockCase& c : kBlocks) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.block.size(), bc_block_bytes(c.format));
    uint8_t rgba[64];
    decode_bc_block(c.format, c.block.data(), rgba);
    for (const auto& [index, expected] : c.pixels)
      EXPECT_EQ((Pixel{rgba[4 * index], rgba[4 * index + 1], rgba[4 * index + 2], rgba[4 * index + 3]}),
                expected)
          << "pixel " << index;
  }
}

// A 6x5 image is 2x2 blocks: each pixel comes from its own block and the edge blocks are cut.
TEST(BcDecoder, ImageTakesBlocksRowByRowAndCutsTheEdges) {
  // BC4 blocks of one value each: 10, 20 on the first block row, 30, 40 on the second.
  std::vector<uint8_t> blocks;
  // With equal endpoints and all indices 0, the 16 pixels of a block share one value.
  for (uint8_t v : {10, 20, 30, 40})
    blocks.insert(blocks.end(), {v, v, 0, 0, 0, 0, 0, 0});
  // 6 x 5 rounds up to 2 x 2 blocks; the right-hand blocks supply two columns and the lower ones a
  // single row.
  std::vector<uint8_t> image = decode_bc_image(BcFormat::BC4, blocks.data(), 6, 5);
  ASSERT_EQ(image.size(), 6u * 5u * 4u);
  auto red = [&](int x, int y) { return image[(y * 6 + x) * 4]; };
  EXPECT_EQ(red(0, 0), 10);
  EXPECT_EQ(red(3, 3), 10);
  EXPECT_EQ(red(4, 0), 20);
  EXPECT_EQ(red(5, 3), 20);
  EXPECT_EQ(red(0, 4), 30);
  EXPECT_EQ(red(5, 4), 40);
}

}  // namespace
}  // namespace tundra::test
