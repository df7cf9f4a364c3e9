#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// PNG files for golden-image tests: 8-bit RGBA images written and read back, and a comparison of
// a rendered frame with a stored golden image.
//
// Goldens are rewritten only on purpose, by running the tests that own them with the switch set:
//   TUNDRA_REWRITE_GOLDENS=1 ctest --preset asan -R <test name>
// then looking at every rewritten image before it is committed.
namespace tundra::test {

struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

// Writes width x height RGBA pixels (rows from the top). False when the file cannot be written.
bool write_png(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgba);

// Reads a non-interlaced 8-bit RGB or RGBA PNG; other kinds, a damaged file or a wrong checksum
// fail with the reason in *error.
bool read_png(const std::string& path, PngImage& image, std::string* error);

// Whether the image matches the golden PNG: every channel within `tolerance`, or at most
// `max_fraction` of the pixels beyond it. On a mismatch the image and a difference image (the
// differing pixels in red, scaled) are written beside the test's working directory as
// "<golden name>.actual.png" and "<golden name>.diff.png" and their paths given in the message.
// With TUNDRA_REWRITE_GOLDENS=1 in the environment the golden is written instead, and the
// comparison fails saying so: a rewriting run checks nothing (scripts/test refuses to run with
// the switch set).
::testing::AssertionResult matches_golden(const std::string& golden_path, uint32_t width,
                                          uint32_t height, const uint8_t* rgba,
                                          int tolerance = 2, double max_fraction = 0.001);

}  // namespace tundra::test
