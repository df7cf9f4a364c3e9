/*
 * Runs the tiled deferred shading modifier on a recording device and checks the dispatch it issues
 * and the floats it writes to the light buffer. setup() builds a generator from the text tiled()
 * makes; run() then drives it through the generator with no lights, while run_lights() calls the
 * modifier directly with the fixture's own. The buffer belongs to the modifier's shader instance,
 * so mark_buffer() has to come after setup() and before the run. The remaining tests call
 * screen_sphere by itself or expect setup() to stop on a bad configuration.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "application/rendering/resource_generator/tiled_deferred_shading.h"
#include "engine/renderer/camera.h"
#include "tests/application/rendering/resource_generator_fixture.h"
#include "tests/application/rendering/tiled_kernels.h"
#include "tests/support/log_capture.h"

namespace tundra::test {
namespace {

using namespace resource_generator;

// Modifier n's number is shifted into its own field of the sort key beside the layer. A recorded
// dispatch has PASS_KEY in its key as well, so comparisons must add it.
constexpr u64 tiled_modifier_key(u64 n) { return ResourceGeneratorTest::LAYER_KEY | (n << MODIFIER_SHIFT); }

// What every float of the light buffer holds before a run, so a value nobody wrote shows.
constexpr f32 UNTOUCHED = -123.f;

// The tiled kernels of TiledKernels, a camera and render-side lights made directly.
class TiledDeferredShadingTest : public ResourceGeneratorTest {
protected:
  // The kernels are registered before any setup(), because setting up a generator looks its shader
  // template up by name and stops if there is none.
  TiledDeferredShadingTest()
      : kernels(*allocator.make_new<TiledKernels>(allocator, *manager, PASS_KEY)),
        camera(0.1f, 100.f, 1.f, 1.f),
        lights(allocator) {
    // The camera stands at (1, -2, 0.5) looking along +y: world (1, 8, 0.5) is 10 ahead of it.
    camera.world.v[12] = 1.f;
    camera.world.v[13] = -2.f;
    camera.world.v[14] = 0.5f;
    camera.update_projection(1280.f, 720.f, -1.f);
  }
  void TearDown() override {
    release();
    for (RenderLight* l : lights)
      allocator.make_delete(l);
    // The vector is a member and outlives TearDown, so its storage goes back to the allocator
    // here, before the base class is torn down.
    lights.set_capacity(0);
    // The kernels' destructor takes its library out of the shader manager, so it has to run while
    // the base fixture still has that manager.
    allocator.make_delete(&kernels);
    ResourceGeneratorTest::TearDown();
  }

  // Writes the position straight into the translation of the light's world matrix, elements 12 to
  // 14. The fixture owns the light until TearDown deletes it.
  void add_light(f32 x, f32 y, f32 z, Vector3 color) {
    Light l;
    l.node = -1;
    l.values.color = color;
    RenderLight* r = allocator.make_new<RenderLight>(l);
    r->world.v[12] = x;
    r->world.v[13] = y;
    r->world.v[14] = z;
    lights.push_back(r);
  }

  // Fetched anew on each call, since another setup() brings another modifier and buffer. The cast
  // is unchecked: the configuration must call its generator g and put the tiled modifier first.
  CSTiledDeferredShading& modifier() {
    return *static_cast<CSTiledDeferredShading*>(generators->generator(IdString32("g"))->modifiers[0]);
  }
  // n_lights is the first variable, at offset 0, so this points at the start of the buffer and its
  // float 0 is the light count.
  f32* buffer() { return TiledKernels::lights(*modifier().instance.pass(0).data); }
  // For "tiled" with four lights the size is 16 + 3 * 64 - 4 = 204 bytes, which makes 51 floats;
  // marking stops exactly there.
  u32 buffer_floats() { return TiledKernels::light_floats(*modifier().instance.pass(0).data); }
  void mark_buffer() {
    for (u32 i = 0; i < buffer_floats(); ++i)
      buffer()[i] = UNTOUCHED;
  }
  // Runs the modifier alone with the lights, as the run switch calls it for modifier 1.
  std::vector<RecordedCommand> run_lights() {
    RenderContext* rc = device->alloc_context();
    rc->set_layer_configuration(&configuration, set);
    contexts.push_back(rc);
    ResourceGeneratorContext c = context();
    c.camera = &camera;
    modifier().run(*rc, tiled_modifier_key(1), c, lights.data(), lights.size());
    return dispatch();
  }

  TiledKernels& kernels;
  RenderCamera camera;
  Vector<RenderLight*> lights;
};

std::string tiled(const char* shader, const char* output) {
  return std::string("g = { modifiers = [{ type = \"tiled_deferred_shading\" shader = \"") + shader +
         "\" output = \"" + output + "\" }] }";
}

TEST_F(TiledDeferredShadingTest, OneGroupPerTileOfTheOutputAndNoStateScope) {
  // Tiles are 16 pixels square and a partly covered one counts whole: 1281 / 16 gives 81 groups,
  // and 360 / 16 = 22.5 gives 23.
  struct Case {
    const char* output;
    u32 width, height;  // of the window
    std::array<u32, 3> groups;
  } cases[] = {
      {"a", 1280, 720, {80, 45, 1}},
      {"a", 1281, 721, {81, 46, 1}},
      {"half", 1280, 720, {40, 23, 1}},  // 640 x 360
      {"t0", 1280, 720, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    device->resize_window(0, c.width, c.height);
    setup(tiled("tiled", c.output));
    // Through the generator: the light list of a world-less render is empty.
    const auto commands = run("g");
    ASSERT_EQ(commands.size(), 1u) << c.output;
    EXPECT_FALSE(commands[0].entry.scope);
    // Modifiers are numbered from 1 in the key, so the generator's only modifier has number 1, the
    // same that run_lights() passes by hand.
    EXPECT_EQ(u64(commands[0].entry.key), tiled_modifier_key(1) | PASS_KEY);
    const auto b = commands[0].messages[0].as<BatchPayload>();
    EXPECT_EQ((std::array<u32, 3>{b.group_count[0], b.group_count[1], b.group_count[2]}), c.groups)
        << c.output << " at " << c.width << " x " << c.height;
    EXPECT_EQ(b.primitive_count, 0u);
    EXPECT_EQ(b.constants_offset, 0u);
  }
}

TEST_F(TiledDeferredShadingTest, LightsFillTheArraysAtSixteenByteSteps) {
  setup(tiled("tiled", "a"));
  mark_buffer();
  EXPECT_EQ(run_lights().size(), 1u) << "no lights: still one dispatch";
  const f32* f = buffer();
  EXPECT_EQ(f[0], 0.f);
  for (u32 i = 1; i < buffer_floats(); ++i)
    ASSERT_EQ(f[i], UNTOUCHED) << "float " << i;

  // Seen from the camera this is (0, 10, 0): the centre lands on 0, 0 and the radius is divided by
  // 10.
  add_light(1.f, 8.f, 0.5f, {1.f, 0.5f, 0.25f});
  // Less the camera's position this is (4, 20, -2), hence the divisions by 20 in the last expected
  // row.
  add_light(5.f, 18.f, -1.5f, {0.f, 2.f, 3.f});
  // Marked again so that the gaps expected below are judged by this run.
  mark_buffer();
  run_lights();
  // View space has z up, so element 9, row 2 and column 1, scales z onto the screen's vertical
  // axis as element 0 scales x onto the horizontal one.
  const f32 p00 = camera.projection.v[0], p21 = camera.projection.v[9];
  // n_lights, then positions from float 4, colours from 20 and spheres from 36, four apart.
  const std::vector<f32> expected = {
      2.f,                UNTOUCHED,          UNTOUCHED,                                 UNTOUCHED,  //
      1.f,                8.f,                0.5f,                                      UNTOUCHED,  //
      5.f,                18.f,               -1.5f,                                     UNTOUCHED,  //
      UNTOUCHED,          UNTOUCHED,          UNTOUCHED,                                 UNTOUCHED,  //
      UNTOUCHED,          UNTOUCHED,          UNTOUCHED,                                 UNTOUCHED,  //
      1.f,                0.5f,               0.25f,                                     UNTOUCHED,  //
      0.f,                2.f,                3.f,                                       UNTOUCHED,  //
      UNTOUCHED,          UNTOUCHED,          UNTOUCHED,                                 UNTOUCHED,  //
      UNTOUCHED,          UNTOUCHED,          UNTOUCHED,                                 UNTOUCHED,  //
      0.f,                0.f,                8.f * std::hypot(p00, p21) / 10.f,        UNTOUCHED,  //
      4.f * p00 / 20.f,   -2.f * p21 / 20.f,  8.f * std::hypot(p00, p21) / 20.f,        UNTOUCHED,  //
  };
  for (u32 i = 0; i < expected.size(); ++i)
    EXPECT_FLOAT_EQ(f[i], expected[i]) << "float " << i;
}

TEST_F(TiledDeferredShadingTest, MoreLightsThanTheShortestArrayHoldsAreCutWithOneWarning) {
  // Each light's x is its own index, so a position read back tells which light was written there.
  for (u32 i = 0; i < 6; ++i)
    add_light(f32(i), 20.f, 0.f, {f32(i), 0.f, 0.f});
  struct Case {
    const char* shader;
    f32 count;
  } cases[] = {{"tiled", 4.f}, {"tiled_short", 3.f}};
  // "tiled_short" has room for three colours, and the smallest array decides for all: light 3
  // stays unwritten even in the positions, which could hold it.
  for (const Case& c : cases) {
    LogCapture log;
    setup(tiled(c.shader, "a"));
    mark_buffer();
    run_lights();
    // The second run meets the same excess of lights and must add no second warning; the next case
    // warns again, having its own modifier and its own log.
    run_lights();
    const f32* f = buffer();
    EXPECT_EQ(f[0], c.count) << c.shader;
    // The positions array holds four either way: the lights beyond the count are not written.
    for (u32 i = 0; i < 4; ++i)
      EXPECT_EQ(f[4 + 4 * i], i < c.count ? f32(i) : UNTOUCHED) << c.shader << " light " << i;
    const std::string warning = "6 visible lights, but the shader's light arrays hold " +
                                std::to_string(u32(c.count)) + ": the rest are not shaded";
    const std::string text = log.text();
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "warned once: " << text;
  }
  // A shader without the light variables writes nothing and still dispatches.
  setup(tiled("tiled_bare", "a"));
  // The six lights are still passed. buffer() and mark_buffer() cannot be used here, as this
  // kernel has no constant buffer to look into.
  EXPECT_EQ(run_lights().size(), 1u);
}

// With y the distance ahead, the centre is x * p00 and z * p21 over |y|, and the radius 8 *
// hypot(p00, p21) over |y|. From |y| = 8 downwards the result is centre 0, 0 with the whole-screen
// radius, so the tiny y of -1e-7 is never divided by.
TEST_F(TiledDeferredShadingTest, ScreenSpheresProjectARadiusOfEightAndCoverTheScreenAtTheCameraPlane) {
  const f32 p00 = camera.projection.v[0], p21 = camera.projection.v[9];
  const f32 whole = CSTiledDeferredShading::WHOLE_SCREEN_RADIUS;
  struct Case {
    Vector3 view;  // the light's position in view space: x right, y ahead, z up
    std::array<f32, 3> screen;
  } cases[] = {
      {{0.f, 10.f, 0.f}, {0.f, 0.f, 8.f * std::hypot(p00, p21) / 10.f}},
      {{3.f, 40.f, -2.f}, {3.f * p00 / 40.f, -2.f * p21 / 40.f, 8.f * std::hypot(p00, p21) / 40.f}},
      // A sphere that reaches the camera plane has no bounded circle: the whole screen.
      {{0.f, 0.f, 0.f}, {0.f, 0.f, whole}},
      {{0.f, -1e-7f, 0.f}, {0.f, 0.f, whole}},
      {{5.f, 8.f, 1.f}, {0.f, 0.f, whole}},
      {{5.f, -7.9f, 1.f}, {0.f, 0.f, whole}},
      // Wholly behind the camera it lights nothing in view; its circle is its mirror image's.
      {{3.f, -40.f, -2.f}, {3.f * p00 / 40.f, -2.f * p21 / 40.f, 8.f * std::hypot(p00, p21) / 40.f}},
  };
  // The camera is moved but not turned, so adding its position turns view into world coordinates:
  // view (0, 10, 0) is world (1, 8, 0.5).
  for (const Case& c : cases) {
    // The world position the camera sees there.
    const Vector3 world = {c.view.x + 1.f, c.view.y - 2.f, c.view.z + 0.5f};
    f32 out[3];
    CSTiledDeferredShading::screen_sphere(world, camera.view, camera.projection, out);
    for (u32 i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::isfinite(out[i]));
      // The tolerance grows with the expected value, because a fixed 1e-5 would be too strict for
      // a large whole-screen radius.
      EXPECT_NEAR(out[i], c.screen[i], 1e-5f * (1.f + std::fabs(c.screen[i])))
          << "view (" << c.view.x << ", " << c.view.y << ", " << c.view.z << ") value " << i;
    }
  }
}

TEST_F(TiledDeferredShadingTest, ShaderAndOutputAreCheckedAtSetUp) {
  struct Case {
    std::string config;
    const char* message;
  } cases[] = {
      {"g = { modifiers = [{ type = \"tiled_deferred_shading\" output = \"a\" }] }",
       "Assertion failed: v.is_string() || (v.is_nil() && !required)\n\"shader\" must be a string"},
      {"g = { modifiers = [{ type = \"tiled_deferred_shading\" shader = \"tiled\" }] }",
       "Assertion failed: v.is_string() || (v.is_nil() && !required)\n\"output\" must be a string"},
      {"g = { modifiers = [{ type = \"tiled_deferred_shading\" shader = \"tiled\" output = 3 }] }",
       "Assertion failed: v.is_string() || (v.is_nil() && !required)\n\"output\" must be a string"},
      {tiled("tiled", "gbuffer9"),
       "Assertion failed: global_resources->has(name)\nResource generator g names gbuffer9, which the global resources lack"},
      {tiled("no_such_kernel", "a"), "Can't find shader template: no_such_kernel"},
  };
  // Each configuration has a single mistake, so the message can come from that check alone. No run
  // follows: the errors belong to setup().
  for (const Case& c : cases) {
    EXPECT_FATAL(setup(c.config), c.message) << c.config;
    release();
  }
}

}  // namespace
}  // namespace tundra::test
