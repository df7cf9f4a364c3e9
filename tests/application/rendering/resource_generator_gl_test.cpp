#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/gpu/device_context.h"
#include "platform/gpu/read_back.h"
#include "tests/application/rendering/gl_generators.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

// A window whose sides are not multiples of the kernel's 8 x 8 groups, so the dispatch must round
// up to cover the last columns and rows.
constexpr u32 WIDTH = 68, HEIGHT = 44;

// Targets following the window: the kernel's "pattern" at its size, "half" at half of it.
const char* const RESOURCES = R"(
  pattern = { type = "render_target" depends_on = "back_buffer" format = "R8G8B8A8" }
  half = { type = "render_target" depends_on = "back_buffer" w_scale = 0.5 h_scale = 0.5 format = "R8G8B8A8" }
)";

// A kernel fills "pattern", a fullscreen copy halves it into "half", another copy brings that to
// the back buffer.
const char* const GENERATORS = R"(
  frame = { modifiers = [
    { type = "compute_kernel" shader = "fill" thread_count_x = "pattern" thread_count_y = "pattern"
      thread_count_z = 1 thread_count_divider = [8 8 1] }
    { type = "fullscreen_pass" shader = "copy" input = "pattern" output = "half" }
    { type = "fullscreen_pass" shader = "copy" input = "half" output = "back_buffer" }
  ] }
)";

// What the kernel writes at a pixel: one colour per 2 x 2 block.
void pattern_texel(u32 x, u32 y, u8 out[4]) {
  const u32 bx = x / 2, by = y / 2;
  out[0] = u8(bx * 7);
  out[1] = u8(by * 11);
  out[2] = u8(40 + 100 * ((bx + by) & 1));
  out[3] = 255;
}

// The generators on the real render device over the headless GL driver, with the shader manager
// and a library compiled from the HLSL under tests/data; teardown fails the test on any GL error
// or anything not given back.
class ResourceGeneratorGlTest : public TracedTest {
protected:
  void SetUp() override {
    gl = std::make_unique<GlGenerators>(allocator, WIDTH, HEIGHT);
    testing::internal::CaptureStdout();
    const bool started = gl->start(RESOURCES, GENERATORS, "frame");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started) << log.text();
  }
  void TearDown() override {
    gl.reset();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    TracedTest::TearDown();
  }

  // Fills the target with a colour the pattern never has, so a pixel nothing wrote shows.
  void clear(const char* name) {
    const f32 magenta[4] = {1.f, 0.f, 1.f, 1.f};
    gl->device->immediate_context()->clear_render_target_view(gl->entry(name)._render_target_views[0].get(), magenta);
  }
  gpu::Image read(const char* name) {
    gpu::Image image(allocator);
    EXPECT_EQ(gl->device->immediate_context()->read_back(gl->entry(name)._texture->resource(), 0, image), gpu::OK);
    return image;
  }

  LogCapture log;
  std::unique_ptr<GlGenerators> gl;
};

// Every pixel of the half-size target and of the back buffer is the pattern's, exactly: the
// kernel's groups cover the target, the copies sample texel for texel, and the source's top row
// stays on top through both.
TEST_F(ResourceGeneratorGlTest, AKernelAndTwoCopiesBringAPatternToTheBackBufferExactly) {
  for (const char* name : {"pattern", "half", "back_buffer"})
    clear(name);
  gl->render_frame();
  struct Case {
    const char* target;
    u32 width, height, step;  // the pattern pixel a target pixel shows: (x, y) x step
  } cases[] = {{"half", WIDTH / 2, HEIGHT / 2, 2}, {"back_buffer", WIDTH, HEIGHT, 1}};
  for (const Case& c : cases) {
    const gpu::Image image = read(c.target);
    ASSERT_EQ(image.width, c.width) << c.target;
    ASSERT_EQ(image.height, c.height) << c.target;
    u32 wrong = 0;
    for (u32 y = 0; y < c.height; ++y)
      for (u32 x = 0; x < c.width; ++x) {
        u8 expected[4];
        pattern_texel(x * c.step, y * c.step, expected);
        const u8* got = image.texel8(x, y);
        if (memcmp(got, expected, 4) != 0 && wrong++ < 5)
          ADD_FAILURE() << c.target << " pixel " << x << "," << y << ": " << u32(got[0]) << " " << u32(got[1]) << " "
                        << u32(got[2]) << " " << u32(got[3]) << ", expected " << u32(expected[0]) << " "
                        << u32(expected[1]) << " " << u32(expected[2]);
      }
    EXPECT_EQ(wrong, 0u) << c.target;
  }
}

}  // namespace
}  // namespace tundra::test
