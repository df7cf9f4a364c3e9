#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/png.h"
#include "tests/support/temp_directory.h"

namespace tundra::test {

namespace {

std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgba(w * h * 4);
  for (uint32_t i = 0; i < w * h; ++i) {
    rgba[i * 4] = uint8_t(i * 7);
    rgba[i * 4 + 1] = uint8_t(i / w * 40);
    rgba[i * 4 + 2] = uint8_t(255 - i);
    rgba[i * 4 + 3] = uint8_t(128 + i % 3);
  }
  return rgba;
}

}  // namespace

TEST(PngTest, WrittenImagesReadBackExactly) {
  TempDirectory dir;
  std::vector<uint8_t> rgba = gradient(5, 3);
  ASSERT_TRUE(write_png(dir / "a.png", 5, 3, rgba.data()));
  PngImage image;
  std::string error;
  ASSERT_TRUE(read_png(dir / "a.png", image, &error)) << error;
  EXPECT_EQ(image.width, 5u);
  EXPECT_EQ(image.height, 3u);
  EXPECT_EQ(image.rgba, rgba);
}

// Other writers filter their rows; every filter decodes to the same pixels.
TEST(PngTest, EveryRowFilterDecodes) {
  TempDirectory dir;
  const uint32_t w = 3, h = 5;
  std::vector<uint8_t> rgba = gradient(w, h);
  // Filter each row by its own type (0 to 4) the way an encoder would.
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t type = uint8_t(y % 5);
    raw.push_back(type);
    for (uint32_t i = 0; i < w * 4; ++i) {
      int x = rgba[y * w * 4 + i];
      int a = i >= 4 ? rgba[y * w * 4 + i - 4] : 0;
      int b = y ? rgba[(y - 1) * w * 4 + i] : 0;
      int c = y && i >= 4 ? rgba[(y - 1) * w * 4 + i - 4] : 0;
      int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      int predicted[] = {0, a, b, (a + b) / 2, paeth};
      raw.push_back(uint8_t(x - predicted[type]));
    }
  }
  // Reuse the writer's container around these rows: write, then swap the image data.
  ASSERT_TRUE(write_png(dir / "f.png", w, h, rgba.data()));
  std::ifstream in(dir / "f.png", std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(size);
  ASSERT_EQ(compress(packed.data(), &size, raw.data(), uLong(raw.size())), Z_OK);
  packed.resize(size);
  std::vector<uint8_t> out(file.begin(), file.begin() + 33);  // signature and header
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      out.push_back(uint8_t(v >> s));
  };
  put32(uint32_t(packed.size()));
  size_t start = out.size();
  out.insert(out.end(), {'I', 'D', 'A', 'T'});
  out.insert(out.end(), packed.begin(), packed.end());
  put32(uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
  out.insert(out.end(), file.end() - 12, file.end());  // IEND
  std::ofstream(dir / "f.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  PngImage image;
  std::string error;
  ASSERT_TRUE(read_png(dir / "f.png", image, &error)) << error;
  EXPECT_EQ(image.rgba, rgba);
}

TEST(PngTest, DamagedFilesFailWithAReason) {
  TempDirectory dir;
  std::vector<uint8_t> rgba = gradient(4, 4);
  ASSERT_TRUE(write_png(dir / "d.png", 4, 4, rgba.data()));
  std::fstream f(dir / "d.png", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(20);
  f.put(char(0x7f));  // inside the header chunk
  f.close();
  PngImage image;
  std::string error;
  EXPECT_FALSE(read_png(dir / "d.png", image, &error));
  EXPECT_NE(error.find("checksum mismatch"), std::string::npos) << error;
  EXPECT_FALSE(read_png(dir / "missing.png", image, &error));
  EXPECT_NE(error.find("not a PNG file"), std::string::npos) << error;
}

// Within the tolerance, or few enough pixels beyond it, an image matches; otherwise the actual
// and difference images are left for a person to look at. The rewrite switch writes the golden.
TEST(PngTest, GoldenComparisonToleratesSmallDifferencesAndExplainsLargeOnes) {
  TempDirectory dir;
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const uint32_t w = 40, h = 25;  // 1000 pixels: 0.1 % is one pixel
  std::vector<uint8_t> rgba = gradient(w, h);
  ASSERT_TRUE(write_png(dir / "g.png", w, h, rgba.data()));
  std::vector<uint8_t> near = rgba;
  for (uint8_t& c : near)
    c = uint8_t(c < 254 ? c + 2 : c);
  EXPECT_TRUE(matches_golden(dir / "g.png", w, h, near.data()));
  std::vector<uint8_t> one_off = rgba;
  one_off[0] ^= 0x80;
  EXPECT_TRUE(matches_golden(dir / "g.png", w, h, one_off.data()));
  std::vector<uint8_t> two_off = one_off;
  two_off[4] ^= 0x80;
  ::testing::AssertionResult result = matches_golden(dir / "g.png", w, h, two_off.data());
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("2 of 1000 pixels"), std::string::npos)
      << result.message();
  EXPECT_TRUE(std::filesystem::exists(dir / "g.actual.png"));
  EXPECT_TRUE(std::filesystem::exists(dir / "g.diff.png"));

  // Rewriting writes the golden and fails, so that no rewriting run passes for a checked one.
  setenv("TUNDRA_REWRITE_GOLDENS", "1", 1);
  result = matches_golden(dir / "g.png", w, h, two_off.data());
  unsetenv("TUNDRA_REWRITE_GOLDENS");
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("rewrote " + dir / "g.png" + "; look at it"),
            std::string::npos)
      << result.message();
  EXPECT_TRUE(matches_golden(dir / "g.png", w, h, two_off.data(), 0, 0.0));
  std::filesystem::current_path(cwd);
}

}  // namespace tundra::test
