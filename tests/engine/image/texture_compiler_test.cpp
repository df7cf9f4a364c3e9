#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/image/dds.h"
#include "engine/image/texture_resource.h"
#include "engine/renderer/render_resource.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "tests/engine/image/dds_file.h"
#include "tests/support/bc_decoder.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

using test::BcFormat;

// A 64x64 BGRA image with smooth colour ramps, a binary-alpha disc and a soft alpha ramp in the
// lower half, so every format has colour, sharp and smooth alpha to keep.
std::string test_image(uint32_t size = 64) {
  std::string bgra(size * size * 4, '\0');
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      char* p = &bgra[(y * size + x) * 4];
      const int dx = int(x) - 20, dy = int(y) - 20;
      p[0] = char((x + y) * 2);  // blue
      p[1] = char(y * 4);        // green
      p[2] = char(x * 4);        // red
      p[3] = char(y < 32 ? (dx * dx + dy * dy < 100 ? 0 : 255) : (x * 4));
    }
  }
  return bgra;
}

class TextureCompilerTest : public test::TracedTest {
protected:
  test::TempDirectory source, data;

  void put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(source / path).parent_path());
    source.write(path, bytes);
  }
  // A source naming textures/input.dds with the given output settings.
  void put_source(const std::string& win32_settings) {
    put("textures/a.texture",
        "input = [{texture = \"textures/input.dds\"}]\noutput = {win32 = {" + win32_settings + "}}\n");
  }
  // Compiles textures/a.texture; the compiled bytes.
  std::string compile() {
    DataCompiler compiler(source.path().c_str(), data.path().c_str(), "", "win32", allocator);
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path("textures/a.texture");
    CompileOutput out;
    texture_resource::compile(params, out);
    std::string bytes(static_cast<const char*>(out.data), out.size);
    params.allocator().deallocate(out.data);
    return bytes;
  }
  // The compiled DDS read back; the caller frees it with free_image.
  void read_back(const std::string& file, TextureImage& image) {
    test::read_dds_bytes(file, image, allocator, "compiled");
  }
  void free_image(TextureImage& image) { test::free_surfaces(image, allocator); }
};

// Which channels of the input a format keeps, after the compressor's own swizzle (DXT5n keeps red
// in alpha and green, with red 255 and blue 0; BC4 keeps the alpha channel): for each output channel
// (R, G, B, A as decoded) the input channel it carries (0 red, 1 green, 2 blue, 3 alpha), or a
// constant written as -1 - value.
struct FormatCase {
  const char* name;
  u32 format;
  BcFormat decoder;
  int channels[4];
  double max_rmse[4];  // per output channel over the top mip, in 8-bit steps; constants exact
};

const FormatCase kFormats[] = {
    {"DXT1", texture_format::DXT1, BcFormat::BC1, {0, 1, 2, -1 - 255}, {6, 6, 6, 0}},
    {"DXT1a", texture_format::DXT1, BcFormat::BC1, {0, 1, 2, 3}, {}},  // checked apart below
    {"DXT3", texture_format::DXT3, BcFormat::BC2, {0, 1, 2, 3}, {6, 6, 6, 5}},
    {"DXT5", texture_format::DXT5, BcFormat::BC3, {0, 1, 2, 3}, {6, 6, 6, 2}},
    {"DXT5n", texture_format::DXT5, BcFormat::BC3, {-1 - 255, 1, -1 - 0, 0}, {0, 3, 0, 2}},
    {"BC4", texture_format::ATI1, BcFormat::BC4, {3, -1 - 0, -1 - 0, -1 - 255}, {2, 0, 0, 0}},
    {"BC5", texture_format::ATI2, BcFormat::BC5, {0, 1, -1 - 0, -1 - 255}, {2, 2, 0, 0}},
};

int input_channel(const std::string& bgra, size_t pixel, int channel) {
  static const int kOffset[4] = {2, 1, 0, 3};  // red, green, blue, alpha in BGRA
  return uint8_t(bgra[pixel * 4 + kOffset[channel]]);
}

TEST_F(TextureCompilerTest, CompressesToEachFormatWithinItsErrorBound) {
  const std::string input = test_image();
  put("textures/input.dds", test::dds_file(test::bgra_header(64, 64), input));
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    put_source(std::string("format = \"") + c.name + "\"\nmipmap_filter = \"box\"");
    TextureImage image(allocator);
    read_back(compile(), image);
    EXPECT_EQ(image.image.format, c.format);
    EXPECT_EQ(image.image.width, 64u);
    EXPECT_EQ(image.image.height, 64u);
    EXPECT_EQ(image.image.mip_levels, 7u);
    ASSERT_EQ(image._data.size(), 7u);
    const std::vector<uint8_t> rgba = test::decode_bc_image(c.decoder, image._data[0], 64, 64);
    if (c.channels[3] == 3 && c.decoder == BcFormat::BC1) {
      // Binary alpha: the disc is cut out whole and the opaque rest keeps its colour. The
      // compressor's binary-alpha mode turns a few opaque pixels near the cut-out's edge
      // transparent (6 of 2048 in this image), never the other way round.
      int opaque_made_transparent = 0;
      double colour_error = 0;
      int opaque = 0;
      for (size_t p = 0; p < 64 * 64; ++p) {
        const int alpha = input_channel(input, p, 3);
        if (p / 64 < 32 && alpha == 0) {
          EXPECT_EQ(rgba[p * 4 + 3], 0) << "pixel " << p % 64 << "," << p / 64;
        }
        if (p / 64 < 32 && alpha == 255 && rgba[p * 4 + 3] != 255)
          ++opaque_made_transparent;
        if (rgba[p * 4 + 3] == 255) {
          ++opaque;
          for (int k = 0; k < 3; ++k)
            colour_error += std::pow(rgba[p * 4 + k] - input_channel(input, p, k), 2);
        }
      }
      EXPECT_LE(opaque_made_transparent, 8);
      EXPECT_LT(std::sqrt(colour_error / (opaque * 3)), 8.0);
      free_image(image);
      continue;
    }
    for (int k = 0; k < 4; ++k) {
      double squared = 0;
      for (size_t p = 0; p < 64 * 64; ++p) {
        const int expected = c.channels[k] >= 0 ? input_channel(input, p, c.channels[k]) : -1 - c.channels[k];
        squared += std::pow(rgba[p * 4 + k] - expected, 2);
      }
      EXPECT_LE(std::sqrt(squared / (64 * 64)), c.max_rmse[k]) << "channel " << k;
    }
    free_image(image);
  }
}

TEST_F(TextureCompilerTest, UncompressedOutputKeepsThePixels) {
  const std::string input = test_image();
  put("textures/input.dds", test::dds_file(test::bgra_header(64, 64), input));
  put_source("format = \"A8R8G8B8\"\nmipmap_filter = \"kaiser\"\nkaiser_settings = {width = 3 alpha = 4 stretch = 1}");
  TextureImage image(allocator);
  read_back(compile(), image);
  EXPECT_EQ(image.image.format, texture_format::R8G8B8A8);
  EXPECT_EQ(image.image.mip_levels, 7u);
  EXPECT_EQ(std::string(static_cast<const char*>(image._data[0]), input.size()), input);
  free_image(image);
}

// The chain follows max_mip_levels, which the compressor takes as the index of the last level (3
// gives levels 0 to 3), and a negative limit is none (the compressor would never finish on one
// other than -1); a cube keeps its six faces; an input that brings its own chain needs no filter.
TEST_F(TextureCompilerTest, MipLimitAndCubeInput) {
  struct Case {
    const char* name;
    test::DdsHeader header;
    uint32_t faces;
    std::string settings;
    u32 image_type, mips;
  };
  test::DdsHeader cube = test::bgra_header(16, 16);
  cube.cube = true;
  const Case cases[] = {
      {"limited", test::bgra_header(64, 64), 1, "format = \"DXT1\"\nmipmap_filter = \"box\"\nmax_mip_levels = 3",
       IMAGE_2D, 4},
      {"cube", cube, 6, "format = \"DXT5\"\nmipmap_filter = \"kaiser\"", IMAGE_CUBE, 5},
      {"negative_is_no_limit", test::bgra_header(64, 64), 1,
       "format = \"DXT1\"\nmipmap_filter = \"box\"\nmax_mip_levels = -3", IMAGE_2D, 7},
      {"own_chain_limited", test::bgra_header(64, 64, 7), 1, "format = \"DXT1\"\nmax_mip_levels = 2",
       IMAGE_2D, 3},
      {"own_chain_no_filter", test::bgra_header(64, 64, 7), 1, "format = \"BC5\"", IMAGE_2D, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pixels;
    for (uint32_t face = 0; face < c.faces; ++face)
      for (uint32_t mip = 0; mip < std::max(c.header.mip_count, 1u); ++mip)
        pixels += test_image(c.header.width >> mip);
    put("textures/input.dds", test::dds_file(c.header, pixels));
    put_source(c.settings);
    TextureImage image(allocator);
    read_back(compile(), image);
    EXPECT_EQ(image.image.image_type, c.image_type);
    EXPECT_EQ(image.image.array_size, c.faces);
    EXPECT_EQ(image.image.width, c.header.width);
    EXPECT_EQ(image.image.mip_levels, c.mips);
    free_image(image);
  }
}

// A float image is the compiled resource itself, whatever format the output settings name (a name
// no format has is refused as for any image).
TEST_F(TextureCompilerTest, FloatInputIsCopiedByteForByte) {
  for (uint32_t code : {113u, 116u}) {
    SCOPED_TRACE(code);
    const std::string input = test::dds_file(test::four_cc_header(code, 4, 4, 3), (code == 113 ? 8 : 16) * 21);
    put("textures/input.dds", input);
    put_source("format = \"DXT1\"");
    EXPECT_TRUE(test::same_bytes(compile(), input));
  }
}

// The reader takes block-compressed images only in whole 4 x 4 blocks: a block format of any other
// size is refused at compile, naming the image and its size, and what compiles reads back.
TEST_F(TextureCompilerTest, BlockFormatsNeedWidthAndHeightInWholeBlocks) {
  const struct {
    uint32_t width, height;
    const char* format;
    bool compiles;
  } cases[] = {
      {70, 46, "DXT5", false}, {1, 1, "DXT5", false}, {8, 6, "DXT1", false}, {6, 8, "BC4", false},
      {2, 4, "BC5", false},    {72, 48, "DXT5", true}, {4, 4, "DXT1a", true}, {70, 46, "A8R8G8B8", true},
      {1, 1, "A8R8G8B8", true},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + " " + c.format;
    SCOPED_TRACE(what);
    put("textures/input.dds", test::dds_file(test::bgra_header(c.width, c.height), c.width * c.height * 4));
    put_source(std::string("format = \"") + c.format + "\"\nmipmap_filter = \"box\"");
    if (!c.compiles) {
      EXPECT_FATAL(compile(), "textures/input.dds is " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                                  " pixels: a " + c.format +
                                  " texture is made of 4 x 4 blocks, so its width and height must be multiples of 4");
      continue;
    }
    TextureImage image(allocator);
    read_back(compile(), image);
    EXPECT_EQ(image.image.width, c.width);
    EXPECT_EQ(image.image.height, c.height);
    free_image(image);
  }
}

// A height map becomes a normal map: where the height is flat the normal points straight out of
// the surface, where it rises along x the normal leans along x only, and the steeper the slope the
// more it leans.
TEST_F(TextureCompilerTest, HeightMapsBecomeNormalMaps) {
  // Grey levels: flat in the left half, then rising by 2 or 6 per pixel along x in the right
  // quarters, the same on every row.
  std::string bgra(64 * 64 * 4, '\0');
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const int height = x < 32 ? 40 : x < 48 ? 40 + int(x - 32) * 2 : 72 + int(x - 48) * 6;
      for (int k = 0; k < 3; ++k)
        bgra[(y * 64 + x) * 4 + size_t(k)] = char(height);
      bgra[(y * 64 + x) * 4 + 3] = char(255);
    }
  }
  put("textures/input.dds", test::dds_file(test::bgra_header(64, 64), bgra));
  put_source("format = \"A8R8G8B8\"\nmipmap_filter = \"box\"\ngenerate_normal_map = true");
  TextureImage image(allocator);
  read_back(compile(), image);
  ASSERT_EQ(image.image.format, texture_format::R8G8B8A8);
  const auto* rgba = static_cast<const uint8_t*>(image._data[0]);
  // The normal's x, y and z of a pixel (red, green and blue, kept in the input's BGRA order), from
  // the bytes' 0..255 to -1..1.
  const auto normal = [&](uint32_t x, uint32_t y, int k) {
    return rgba[(y * 64 + x) * 4 + uint32_t(2 - k)] / 127.5 - 1.0;
  };
  for (const uint32_t y : {1u, 30u, 62u}) {
    SCOPED_TRACE(y);
    EXPECT_NEAR(normal(16, y, 0), 0.0, 0.02);
    EXPECT_NEAR(normal(16, y, 1), 0.0, 0.02);
    EXPECT_GT(normal(16, y, 2), 0.98);
    for (const uint32_t x : {40u, 56u}) {
      EXPECT_GT(std::abs(normal(x, y, 0)), 0.02) << x;
      EXPECT_NEAR(normal(x, y, 1), 0.0, 0.02) << x;
      const double length = std::hypot(normal(x, y, 0), normal(x, y, 1), normal(x, y, 2));
      EXPECT_NEAR(length, 1.0, 0.03) << x;
    }
    EXPECT_GT(std::abs(normal(56, y, 0)), std::abs(normal(40, y, 0)));
    EXPECT_EQ(normal(40, y, 0) > 0, normal(56, y, 0) > 0);
  }
  free_image(image);
}

TEST_F(TextureCompilerTest, FailureTexts) {
  const std::string bgra = test::dds_file(test::bgra_header(8, 8), 256);
  struct Case {
    const char* name;
    std::string source, input;
    const char* message;
  };
  const std::string output = "\noutput = {win32 = {format = \"DXT1\" mipmap_filter = \"box\"}}\n";
  const Case cases[] = {
      {"two_inputs",
       "input = [{texture = \"textures/input.dds\"} {texture = \"textures/input.dds\"}]" + output, bgra,
       "Assertion failed: texture_settings[\"input\"].size() == 1\nOnly supports one input texture for the "
       "moment"},
      {"missing_input", "input = [{texture = \"textures/none.dds\"}]" + output, bgra,
       "textures/a.texture: the input image textures/none.dds does not exist\nAssertion failed: "
       "params.exists(input_filename)\n"},
      {"block_compressed_input", "input = [{texture = \"textures/input.dds\"}]" + output,
       test::dds_file(test::four_cc_header(test::four_cc("DXT1"), 8, 8), 32),
       "Block-compressed input textures/input.dds: a texture is compressed from an uncompressed 32-bit "
       "or a float DDS image"},
      {"unsupported_input", "input = [{texture = \"textures/input.dds\"}]" + output,
       test::dds_file(test::four_cc_header(test::four_cc("BC7X"), 8, 8), 32),
       "Unsupported DDS type: textures/input.dds"},
      {"unknown_format",
       "input = [{texture = \"textures/input.dds\"}]\noutput = {win32 = {format = \"DXT9\" mipmap_filter = \"box\"}}",
       bgra,
       "textures/a.texture: output.win32.format is the string \"DXT9\", where one of \"A8R8G8B8\", \"DXT1\", "
       "\"DXT1a\", \"DXT3\", \"DXT5\", \"DXT5n\", \"BC4\", \"BC5\" is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"unknown_filter",
       "input = [{texture = \"textures/input.dds\"}]\noutput = {win32 = {format = \"DXT1\" mipmap_filter = \"bilinear\"}}",
       bgra,
       "textures/a.texture: output.win32.mipmap_filter is the string \"bilinear\", where one of \"box\", \"kaiser\" is "
       "wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"no_format", "input = [{texture = \"textures/input.dds\"}]\noutput = {win32 = {mipmap_filter = \"box\"}}",
       bgra, "textures/a.texture: output.win32 has no \"format\"\nAssertion failed: is_object() && _object.has(s)\n"},
      {"no_mip_level", "input = [{texture = \"textures/input.dds\"}]\noutput = {win32 = {format = \"DXT1\" "
                       "mipmap_filter = \"box\" max_mip_levels = 0}}",
       bgra, "NVTT crash!"},
      {"no_filter_for_single_mip",
       "input = [{texture = \"textures/input.dds\"}]\noutput = {win32 = {format = \"DXT1\"}}", bgra,
       "textures/a.texture: output.win32 has no \"mipmap_filter\"\nAssertion failed: is_object() && _object.has(s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("textures/a.texture", c.source);
    put("textures/input.dds", c.input);
    EXPECT_FATAL(compile(), c.message);
  }
}

}  // namespace
}  // namespace tundra
