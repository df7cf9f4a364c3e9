/*
 * Encodes 8-bit RGBA pixels as a PNG, decodes such files again, and compares a rendered image with
 * a stored golden. Writing builds the whole file in memory, part by part through chunk, and saves
 * it in one go. Reading walks the chunks, joins and inflates the image data, then undoes the row
 * filters and widens the result to RGBA. matches_golden uses both: it reads the golden, and writes
 * images to look at when size or pixels disagree.
 */
#include "tests/support/png.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tundra::test {

namespace {

const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Most significant byte first, as PNG stores its numbers: 258 becomes 0, 0, 1, 2.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(uint8_t(v >> shift));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The length counts the data alone, while the checksum covers type and data, so start is taken
// after the length is written.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put32(out, uint32_t(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// Picks the neighbour nearest to a + b - c, with ties going to a, then b, as the format demands.
// For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is chosen.
int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

bool write_png(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgba) {
  std::vector<uint8_t> out(SIGNATURE, SIGNATURE + 8);
  std::vector<uint8_t> header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(out, "IHDR", header);
  std::vector<uint8_t> raw;
  raw.reserve(size_t(height) * (width * 4 + 1));
  for (uint32_t y = 0; y < height; ++y) {
    // Each row starts with its filter type; 0 means the bytes are stored as they are.
    raw.push_back(0);
    raw.insert(raw.end(), rgba + size_t(y) * width * 4, rgba + size_t(y + 1) * width * 4);
  }
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(size);
  // size goes in as the room available and comes back as the bytes used, hence the resize
  // afterwards.
  if (compress2(packed.data(), &size, raw.data(), uLong(raw.size()), 6) != Z_OK)
    return false;
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return bool(file);
}

bool read_png(const std::string& path, PngImage& image, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened gives no bytes, so it is reported as not being a PNG.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto fail = [&](const char* why) {
    *error = path + ": " + why;
    return false;
  };
  if (bytes.size() < 8 || memcmp(bytes.data(), SIGNATURE, 8) != 0)
    return fail("not a PNG file");
  uint32_t channels = 0;
  std::vector<uint8_t> packed;
  size_t at = 8;
  bool ended = false;
  while (!ended) {
    // A chunk takes 12 bytes besides its data: length, type and checksum. This check and the next
    // one keep at within the file, so the unsigned subtractions cannot wrap.
    if (bytes.size() - at < 12)
      return fail("truncated");
    uint32_t length = get32(&bytes[at]);
    if (length > bytes.size() - at - 12)
      return fail("truncated chunk");
    const uint8_t* type = &bytes[at + 4];
    const uint8_t* data = type + 4;
    if (crc32(0, type, length + 4) != get32(data + length))
      return fail("checksum mismatch");
    if (memcmp(type, "IHDR", 4) == 0) {
      if (length != 13)
        return fail("bad header");
      image.width = get32(data);
      image.height = get32(data + 4);
      if (data[8] != 8 || (data[9] != 6 && data[9] != 2) || data[12] != 0)
        return fail("only 8-bit non-interlaced RGB and RGBA images are read");
      // The limit also bounds the buffers allocated below: at most 16384 rows of 65536 bytes, plus
      // a filter byte each.
      if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384)
        return fail("unsupported size");
      channels = data[9] == 6 ? 4 : 3;
    } else if (memcmp(type, "IDAT", 4) == 0) {
      // The compressed stream may be split over several chunks; the pieces must be joined in file
      // order before inflating.
      packed.insert(packed.end(), data, data + length);
    } else if (memcmp(type, "IEND", 4) == 0) {
      ended = true;
    }
    at += 12 + length;
  }
  // channels stays 0 until a header has been accepted, so it doubles as the sign that one was
  // seen.
  if (!channels)
    return fail("no header");
  size_t stride = size_t(image.width) * channels;
  std::vector<uint8_t> raw(image.height * (stride + 1));
  uLongf size = uLongf(raw.size());
  if (uncompress(raw.data(), &size, packed.data(), uLong(packed.size())) != Z_OK ||
      size != raw.size())
    return fail("damaged image data");
  std::vector<uint8_t> rows(image.height * stride);
  for (uint32_t y = 0; y < image.height; ++y) {
    uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    uint8_t* row = &rows[y * stride];
    const uint8_t* up = y ? row - stride : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // The decoded bytes one pixel to the left, above, and above to the left; those outside the
      // image count as 0. They come from finished output, so rows and bytes must be decoded in
      // order.
      int a = i >= channels ? row[i - channels] : 0, b = up ? up[i] : 0,
          c = up && i >= channels ? up[i - channels] : 0;
      // The known filters never predict below 0, which leaves -1 free to mark an unknown one.
      int predicted = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b
                    : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth(a, b, c) : -1;
      if (predicted < 0)
        return fail("unknown row filter");
      // The sum wraps at 256, as the filters require: 200 + 100 gives 44.
      row[i] = uint8_t(in[i] + predicted);
    }
  }
  image.rgba.resize(size_t(image.width) * image.height * 4);
  for (size_t p = 0; p < size_t(image.width) * image.height; ++p) {
    memcpy(&image.rgba[p * 4], &rows[p * channels], channels);
    if (channels == 3)
      image.rgba[p * 4 + 3] = 255;
  }
  return true;
}

::testing::AssertionResult matches_golden(const std::string& golden_path, uint32_t width,
                                          uint32_t height, const uint8_t* rgba, int tolerance,
                                          double max_fraction) {
  const char* rewrite = getenv("TUNDRA_REWRITE_GOLDENS");
  if (rewrite && strcmp(rewrite, "1") == 0) {
    if (!write_png(golden_path, width, height, rgba))
      return ::testing::AssertionFailure() << "cannot write " << golden_path;
    // A run that rewrites compares nothing: it must not pass as if it had.
    return ::testing::AssertionFailure() << "rewrote " << golden_path
                                         << "; look at it, then run again without TUNDRA_REWRITE_GOLDENS";
  }
  PngImage golden;
  std::string error;
  if (!read_png(golden_path, golden, &error))
    return ::testing::AssertionFailure() << error;
  std::string name = std::filesystem::path(golden_path).stem().string();
  std::string actual_path = name + ".actual.png", diff_path = name + ".diff.png";
  if (golden.width != width || golden.height != height) {
    write_png(actual_path, width, height, rgba);
    return ::testing::AssertionFailure() << "size " << width << "x" << height << " against the golden's "
                                         << golden.width << "x" << golden.height << "; image in "
                                         << actual_path;
  }
  size_t pixels = size_t(width) * height, beyond = 0;
  int worst = 0;
  std::vector<uint8_t> diff(pixels * 4, 0);
  for (size_t p = 0; p < pixels; ++p) {
    int largest = 0;
    // The worst channel stands for the pixel, so a pixel counts once however many channels differ.
    for (int c = 0; c < 4; ++c)
      largest = std::max(largest, std::abs(int(rgba[p * 4 + c]) - int(golden.rgba[p * 4 + c])));
    worst = std::max(worst, largest);
    if (largest > tolerance)
      ++beyond;
    // Small differences are made visible: 3 shows as 24, and 32 or more as full red.
    diff[p * 4] = uint8_t(std::min(255, largest * 8));
    diff[p * 4 + 3] = 255;
  }
  // With a fraction of 0.001, an image of 100 x 100 passes with 10 pixels beyond the tolerance and
  // fails with 11.
  if (double(beyond) <= max_fraction * double(pixels))
    return ::testing::AssertionSuccess();
  write_png(actual_path, width, height, rgba);
  write_png(diff_path, width, height, diff.data());
  return ::testing::AssertionFailure()
         << beyond << " of " << pixels << " pixels differ by more than " << tolerance
         << " (worst " << worst << ") from " << golden_path << "; see " << actual_path << " and "
         << diff_path;
}

}  // namespace tundra::test
