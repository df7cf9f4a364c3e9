/*
 * Builds DDS files in memory, runs them through read_dds and checks either the resulting image or
 * the exact message of the refusal. Accepted files come from a table of headers with the expected
 * size of each mip, and their data is a pattern, so a surface copied from the wrong place shows
 * up. Refused files must leave the image as it was constructed. The last test covers the block
 * sizes of the formats on their own.
 */
#include "engine/image/dds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/renderer/render_resource.h"
#include "tests/engine/image/dds_file.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

using test::DdsHeader;
using test::bgra_header;
using test::dds_file;
using test::four_cc;
using test::four_cc_header;

// Surfaces are allocated on the fixture's allocator, so a test that reads an image successfully
// has to free them. The name given here is the one the expected messages end with or contain.
class DdsTest : public test::TracedTest {
protected:
  void read(const std::string& file, TextureImage& image) {
    test::read_dds_bytes(file, image, allocator, "textures/test");
  }
};

// Takes and returns the header by value so that it can wrap another header call inside a table
// entry.
DdsHeader cube(DdsHeader h) {
  h.cube = true;
  return h;
}

DdsHeader with_alpha_mask(DdsHeader h, uint32_t alpha) {
  h.alpha = alpha;
  return h;
}

struct ReadCase {
  const char* name;
  DdsHeader header;
  // mips is the count expected in the image, not the header's: a header count of 0 reads as one
  // mip.
  u32 format, image_type, array_size, mips;
  // Compressed mips are counted in whole 4 x 4 blocks, so DXT1 at 256 x 256 takes 64 * 64 * 8 =
  // 32768 bytes and its 4, 2 and 1 pixel mips take 8 each. Uncompressed extents are halved
  // rounding down: 5 x 3 at 4 bytes is 60, then 2 x 1 is 8 and 1 x 1 is 4.
  std::vector<u32> mip_bytes;  // of every face
};

const ReadCase kReads[] = {
    {"dxt1_256_full_chain", four_cc_header(four_cc("DXT1"), 256, 256, 9), texture_format::DXT1, IMAGE_2D, 1, 9,
     {32768, 8192, 2048, 512, 128, 32, 8, 8, 8}},
    {"dxt5_cube_3_mips", cube(four_cc_header(four_cc("DXT5"), 16, 16, 3)), texture_format::DXT5, IMAGE_CUBE, 6, 3,
     {256, 64, 16}},
    {"dxt3_no_mip_count_is_one_mip", four_cc_header(four_cc("DXT3"), 8, 4), texture_format::DXT3, IMAGE_2D, 1, 1,
     {32}},
    {"ati1", four_cc_header(four_cc("ATI1"), 8, 8, 4), texture_format::ATI1, IMAGE_2D, 1, 4, {32, 8, 8, 8}},
    {"ati2_wide", four_cc_header(four_cc("ATI2"), 16, 4, 5), texture_format::ATI2, IMAGE_2D, 1, 5,
     {64, 32, 16, 16, 16}},
    {"bgra_odd_extent", bgra_header(5, 3, 3), texture_format::R8G8B8A8, IMAGE_2D, 1, 3, {60, 8, 4}},
    {"bgra_without_alpha_mask", with_alpha_mask(bgra_header(2, 2), 0), texture_format::R8G8B8A8, IMAGE_2D, 1, 1,
     {16}},
    {"half_float", four_cc_header(113, 4, 2, 2), texture_format::A16B16G16R16F, IMAGE_2D, 1, 2, {64, 16}},
    {"float_cube", cube(four_cc_header(116, 2, 2)), texture_format::R32G32B32A32F, IMAGE_CUBE, 6, 1, {64}},
};

// Each surface must be the bytes of the file at its own place, face-major, every face starting
// again at full size.
TEST_F(DdsTest, ReadsDescriptionAndSurfaces) {
  for (const ReadCase& c : kReads) {
    SCOPED_TRACE(c.name);
    size_t face_bytes = 0;
    for (u32 b : c.mip_bytes)
      face_bytes += b;
    const std::string data = test::pattern_bytes(face_bytes * c.array_size);
    TextureImage image(allocator);
    read(dds_file(c.header, data), image);
    EXPECT_EQ(image.image.format, c.format);
    EXPECT_EQ(image.image.image_type, c.image_type);
    EXPECT_EQ(image.image.width, c.header.width);
    EXPECT_EQ(image.image.height, c.header.height);
    EXPECT_EQ(image.image.array_size, c.array_size);
    EXPECT_EQ(image.image.mip_levels, c.mips);
    ASSERT_EQ(image._data.size(), c.array_size * c.mips);
    size_t offset = 0;
    for (u32 face = 0; face < c.array_size; ++face) {
      for (u32 mip = 0; mip < c.mips; ++mip) {
        // All mips of one face come before the next face: with 3 mips, face 2 mip 1 is surface 2 *
        // 3 + 1 = 7.
        const void* surface = image._data[face * c.mips + mip];
        EXPECT_EQ(allocator.allocated_size(surface) >= c.mip_bytes[mip], true);
        EXPECT_EQ(std::string(static_cast<const char*>(surface), c.mip_bytes[mip]),
                  data.substr(offset, c.mip_bytes[mip]))
            << "face " << face << " mip " << mip;
        offset += c.mip_bytes[mip];
      }
    }
    test::free_surfaces(image, allocator);
  }
}

// The change is a plain function pointer, so the lambdas passed to it cannot capture anything.
DdsHeader with(DdsHeader h, void (*change)(DdsHeader&)) {
  change(h);
  return h;
}

struct RefusedCase {
  const char* name;
  std::string file;
  const char* message;
};

// Every refusal happens before anything is allocated: the fixture sees nothing left over.
TEST_F(DdsTest, RefusesWhatItCannotTrust) {
  // 8 x 8 in DXT1 is 2 x 2 blocks of 8 bytes, so the cases that give it 32 bytes of data have
  // complete data and only their header is wrong.
  const DdsHeader dxt1 = four_cc_header(four_cc("DXT1"), 8, 8);
  // Sizes sit right at the limits. Four DXT1 mips of 8 x 8 need 32 + 8 + 8 + 8 = 56 bytes and get
  // 55. The huge extent's first mip is 16384 * 16384 * 16 bytes, exactly 2^32, which would wrap to
  // 0 in 32 bits. The 16385-wide and oblong cube files carry all their data, so truncation cannot
  // be what refuses them.
  const RefusedCase cases[] = {
      {"truncated_header", dds_file(dxt1, 0).substr(0, 100), "DDS header truncated: textures/test has 100 bytes"},
      {"wrong_magic", dds_file(with(dxt1, [](DdsHeader& h) { h.magic = 0x20534443; }), 32),
       "Not a DDS image: textures/test"},
      {"oversized_header", dds_file(with(dxt1, [](DdsHeader& h) { h.header_size = 4000; }), 32),
       "DDS header of 4000 bytes instead of 124: textures/test"},
      {"red_mask_not_bgra", dds_file(with(bgra_header(2, 2), [](DdsHeader& h) { h.red = 0xFF; }), 16),
       "Unsupported DDS type: textures/test"},
      {"24_bits", dds_file(with(bgra_header(2, 2), [](DdsHeader& h) { h.bit_count = 24; }), 16),
       "Unsupported DDS type: textures/test"},
      {"zero_width", dds_file(four_cc_header(four_cc("DXT1"), 0, 8), 32),
       "DDS image of 0 x 8 pixels: textures/test"},
      {"mips_beyond_chain", dds_file(four_cc_header(four_cc("DXT1"), 8, 8, 5), 64),
       "DDS image of 8 x 8 pixels with 5 mips, more than its full chain of 4: textures/test"},
      {"dxt5_width_30", dds_file(four_cc_header(four_cc("DXT5"), 30, 32), 1024),
       "Assertion failed: !compressed || (width % 4 == 0 && height % 4 == 0)\n"
       "Compressed DDS needs to have a width/height that is a multiple of 4: textures/test"},
      {"one_byte_short", dds_file(four_cc_header(four_cc("DXT1"), 8, 8, 4), 55),
       "DDS image truncated: textures/test needs more than the 55 bytes after its header"},
      {"short_cube_face", dds_file(cube(bgra_header(2, 2)), 16 * 6 - 1),
       "DDS image truncated: textures/test needs more than the 95 bytes after its header"},
      {"huge_extent_small_file", dds_file(four_cc_header(116, 16384, 16384, 15), 64),
       "DDS image truncated: textures/test needs more than the 64 bytes after its header"},
      // What no device makes: the device would refuse it only as it makes it, on the render thread.
      {"wider_than_a_device_makes", dds_file(four_cc_header(113, 16385, 1), 16385 * 8),
       "DDS image of 16385 x 1 pixels: a texture's sides are at most 16384 pixels: textures/test"},
      {"largest_extent", dds_file(four_cc_header(116, 0xFFFFFFFF, 0xFFFFFFFF, 32), 64),
       "DDS image of 4294967295 x 4294967295 pixels: a texture's sides are at most 16384 pixels: textures/test"},
      {"cube_of_oblong_faces", dds_file(cube(bgra_header(4, 2)), 32 * 6),
       "DDS cube map of 4 x 2 pixels: a cube's faces are square: textures/test"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextureImage image(allocator);
    EXPECT_FATAL(read(c.file, image), c.message);
    EXPECT_EQ(image._data.size(), 0u);
    // The image must still have its initial format, so a refusal may not fill in the description
    // first.
    EXPECT_EQ(image.image.format, texture_format::UNKNOWN);
  }
}

TEST(ImageFormat, BlockBytesPerFormat) {
  // Indexed by format number, so it must hold a value for each format below UNKNOWN, in the same
  // order; a format added there needs its entry here, or the loop reads past the end. UNKNOWN
  // itself has no block size and is refused.
  const u32 expected[] = {4, 4, 2, 4, 8, 16, 16, 8, 16, 16, 4, 8, 4, 2, 8};
  for (u32 format = 0; format < texture_format::UNKNOWN; ++format)
    EXPECT_EQ(image::format_block_bytes(format), expected[format]) << "format " << format;
  EXPECT_FATAL(image::format_block_bytes(texture_format::UNKNOWN),
               "Assertion failed: format < texture_format::UNKNOWN\n");
}

}  // namespace
}  // namespace tundra
