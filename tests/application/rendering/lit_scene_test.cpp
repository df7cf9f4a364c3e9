#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/application/rendering/lit_scene.h"
#include "tests/application/shader_compiler/sample_library.h"
#include "tests/support/log_capture.h"
#include "tests/support/png.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

using namespace lit;

constexpr u32 WIDTH = 320, HEIGHT = 180;

struct LightCase {
  const char* name;
  V3 eye, target;
  std::vector<SceneLight> lights;
  bool shadows, outside;  // the scene must show pixels of these cases
};

// The sample's configuration and shaders at 320 x 180 on the headless GL driver: a floor and two
// boxes made in code fill the geometry buffers, lights add into the accumulation buffer, and the
// configuration's "post" generator copies that to the back buffer, which is read back.
class LitSceneTest : public TracedTest {
protected:
  void SetUp() override {
    scene = std::make_unique<LitScene>(allocator, WIDTH, HEIGHT);
    ASSERT_TRUE(scene->start(SampleLibrarySource().compile(allocator))) << log.text();
  }
  void TearDown() override {
    scene.reset();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    TracedTest::TearDown();
  }

  // What the checks saw, so a scene is seen to hold the cases it was made for.
  struct Seen {
    u32 checked = 0, lit = 0, shadowed = 0, outside = 0, empty = 0;
  };

  // Every pixel away from an edge, a shadow's border or a box's outline is checked against the
  // lights evaluated on the CPU for the surface its centre sees; a pixel counts as away when the
  // pixels two to each side see the same face and the same shadow and cone cases.
  Seen check_lighting(const gpu::Image& image, const std::vector<SceneLight>& lights) {
    Seen seen;
    u32 wrong = 0;
    struct Probe {
      Hit hit;
      std::vector<bool> shadowed, outside;
    };
    auto probe = [&](f32 px, f32 py) {
      Probe p;
      p.hit = trace(scene->eye(), scene->pixel_ray(px, py));
      for (const SceneLight& l : lights) {
        bool shadowed = false, outside = false;
        if (p.hit.found)
          light_surface(l, p.hit, &shadowed, &outside);
        p.shadowed.push_back(shadowed);
        p.outside.push_back(outside);
      }
      return p;
    };
    // Every other pixel of every other row: the checks cost far more than the frame.
    for (u32 py = 2; py + 2 < HEIGHT; py += 2)
      for (u32 px = 2 + py / 2 % 2; px + 2 < WIDTH; px += 2) {
        const Probe centre = probe(f32(px), f32(py));
        bool steady = true;
        for (auto [dx, dy] : {std::pair{-2, 0}, {2, 0}, {0, -2}, {0, 2}, {-2, -2}, {2, 2}, {-2, 2}, {2, -2}}) {
          const Probe other = probe(f32(px) + f32(dx), f32(py) + f32(dy));
          steady = steady && other.hit.found == centre.hit.found && other.shadowed == centre.shadowed &&
                   other.outside == centre.outside &&
                   (!centre.hit.found ||
                    (dot(other.hit.normal, centre.hit.normal) > 0.99f && other.hit.tint.x == centre.hit.tint.x &&
                     std::fabs(dot(other.hit.position - centre.hit.position, centre.hit.normal)) < 1e-3f));
        }
        if (!steady)
          continue;
        V3 expected;
        if (centre.hit.found) {
          for (u32 i = 0; i < lights.size(); ++i) {
            expected = expected + light_surface(lights[i], centre.hit);
            SceneLight open = lights[i];
            open.shadows = false;
            const V3 unshadowed = light_surface(open, centre.hit);
            const bool reached = unshadowed.x + unshadowed.y + unshadowed.z > 0.05f;
            seen.shadowed += reached && centre.shadowed[i];
            seen.outside += centre.outside[i] && dot(centre.hit.normal, lights[i].position - centre.hit.position) > 0 &&
                            length(lights[i].position - centre.hit.position) < lights[i].falloff_end * 0.8f;
          }
          seen.lit += expected.x + expected.y + expected.z > 0.05f;
        } else {
          ++seen.empty;
        }
        ++seen.checked;
        const u8* got = image.texel8(px, py);
        for (u32 c = 0; c < 3; ++c) {
          const i32 want = i32(std::lround(saturate(component(expected, c)) * 255.f));
          if (std::abs(i32(got[c]) - want) > 2 && wrong++ < 8)
            ADD_FAILURE() << "pixel " << px << "," << py << " channel " << c << ": " << u32(got[c]) << ", expected "
                          << want;
        }
      }
    EXPECT_EQ(wrong, 0u) << "pixels off the light evaluated on the CPU";
    return seen;
  }

  void expect_golden(const char* name, const gpu::Image& image) {
    const std::string path = std::string(TEST_DATA_DIR) + "/lit_scene/" + name + ".png";
    EXPECT_TRUE(matches_golden(path, image.width, image.height, image.pixels.data()));
  }

  void expect_lit(LitWorld& world, const LightCase& c);

  LogCapture log;
  std::unique_ptr<LitScene> scene;
};

// The boxes as render-side meshes fed by state records, drawn by the render world: the geometry
// buffers hold each surface's albedo and its distance along the view direction, pixel for pixel
// as the camera sees the scene.
TEST_F(LitSceneTest, TheGeometryBuffersHoldWhatTheCameraSees) {
  LitWorld world(*scene);
  world.frame({0, -9, 5}, {0, 0, 0.5f}, {});
  const gpu::Image albedo = scene->read("gbuffer0");
  const gpu::Image depth = scene->read("gbuffer2", gpu::Image::RGBA32F);
  ASSERT_EQ(depth.width, WIDTH);
  const V3 forward = row(scene->view_camera.world, 1);
  u32 wrong = 0, surfaces = 0;
  for (u32 py = 1; py + 1 < HEIGHT; py += 3)
    for (u32 px = 1; px + 1 < WIDTH; px += 3) {
      const Hit hit = trace(scene->eye(), scene->pixel_ray(f32(px), f32(py)));
      bool steady = true;
      for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
        const Hit other = trace(scene->eye(), scene->pixel_ray(f32(px) + f32(dx), f32(py) + f32(dy)));
        steady = steady && other.found == hit.found && (!hit.found || other.tint.x == hit.tint.x);
      }
      if (!steady)
        continue;
      const f32 want_depth = hit.found ? dot(hit.position - scene->eye(), forward) : 0.f;
      const f32 got_depth = depth.texelf(px, py)[0];
      if (std::fabs(got_depth - want_depth) > 1e-3f * std::max(want_depth, 1.f) && wrong++ < 8)
        ADD_FAILURE() << "depth at " << px << "," << py << ": " << got_depth << ", expected " << want_depth;
      const u8* a = albedo.texel8(px, py);
      for (u32 c = 0; c < 3; ++c) {
        const i32 want = hit.found ? i32(std::lround(component(hit.tint, c) * 255.f)) : 0;
        if (std::abs(i32(a[c]) - want) > 1 && wrong++ < 8)
          ADD_FAILURE() << "albedo at " << px << "," << py << " channel " << c << ": " << u32(a[c]) << ", expected "
                        << want;
      }
      surfaces += hit.found;
    }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(surfaces, 1000u);
}

// The render world's lights through the sample's lighting generator, each case a frame: every
// steady pixel is the sample's light formula evaluated on the CPU, the cases it was made for are
// seen, and the frame matches its golden.
void LitSceneTest::expect_lit(LitWorld& world, const LightCase& c) {
  SCOPED_TRACE(c.name);
  world.frame(c.eye, c.target, c.lights);
  const gpu::Image image = scene->read("back_buffer");
  ASSERT_EQ(image.width, WIDTH);
  const Seen seen = check_lighting(image, c.lights);
  EXPECT_GT(seen.lit, 500u);
  EXPECT_GT(seen.checked, 5000u);
  if (c.shadows) {
    EXPECT_GT(seen.shadowed, 50u);
  }
  if (c.outside) {
    EXPECT_GT(seen.outside, 50u);
  }
  expect_golden(c.name, image);
}

// Plain light volumes: an omni light, a spot light, and the eye inside one omni light's volume,
// whose back faces still light what it holds.
TEST_F(LitSceneTest, LightVolumesLightWhatTheyHold) {
  const LightCase cases[] = {
      {"plain_omni", {0, -9, 5}, {0, 0, 0.5f}, {{0, {0, -1, 2.5f}, {}, {1, 0.9f, 0.7f}, 8, 0, false}}, false, false},
      {"plain_spot",
       {0, -9, 5},
       {0, 0, 0.5f},
       {{1, {-2, -3, 4}, {0.3f, 0.5f, -1}, {0.9f, 0.9f, 1}, 9, PI / 3, false}},
       false,
       true},
      {"camera_inside_light",
       {0, -4, 2},
       {0, 0, 0.5f},
       {{0, {0.5f, -3, 2.5f}, {}, {1, 0.8f, 0.6f}, 6, 0, false}, {0, {2, 3, 3}, {}, {0.3f, 0.6f, 1}, 5, 0, false}},
       false,
       false},
  };
  LitWorld world(*scene);
  for (const LightCase& c : cases)
    expect_lit(world, c);
}

// Shadow-casting lights: a spot light's shadow map and an omni light's cube map, the boxes
// shadowing the floor and each other; and a white spot reaching 10 m shining straight down on the
// boxes' tops and the floor, as the sample's lamp does. Every surface both casts and receives
// shadows: where nothing lies between it and the light, it takes the light's formula in full.
TEST_F(LitSceneTest, ShadowedLightsLeaveWhatTheBoxesHideDark) {
  const LightCase cases[] = {
      {"shadowed_overhead_spot",
       {0, -9, 5},
       {0, 0, 0.5f},
       {{1, {0, 2, 5}, {0, 0, -1}, {1, 1, 1}, 10, PI * 0.55f, true}},
       true,
       true},
      {"shadowed_spot",
       {0, -9, 5},
       {0, 0, 0.5f},
       {{1, {-4, -4, 5}, {0.5f, 0.5f, -0.6f}, {1, 0.95f, 0.85f}, 14, PI / 2.5f, true}},
       true,
       true},
      {"shadowed_omni",
       {0, -9, 5},
       {0, 0, 0.5f},
       {{0, {0, -1.5f, 2.5f}, {}, {0.9f, 0.9f, 1}, 9, 0, true}},
       true,
       false},
  };
  LitWorld world(*scene);
  for (const LightCase& c : cases)
    expect_lit(world, c);
}

// With every light an omni light reaching 8 units and casting no shadows, the tiled kernel of the
// "tiled" viewport lights the scene as the per-light volumes do: one light beside the eye (its
// sphere reaches past the camera plane), others over the floor, behind the boxes and off screen.
TEST_F(LitSceneTest, TiledLightingEqualsPerLightLighting) {
  const V3 eye{0, -9, 5}, target{0, 0, 0.5f};
  const std::vector<SceneLight> lights = {
      {0, {1, -8, 4}, {}, {0.3f, 0.25f, 0.2f}, 8, 0, false}, {0, {-3, -2, 1.5f}, {}, {0.8f, 0.4f, 0.2f}, 8, 0, false},
      {0, {2, -1, 1}, {}, {0.2f, 0.5f, 0.9f}, 8, 0, false},  {0, {0, 4, 2.5f}, {}, {0.5f, 0.9f, 0.4f}, 8, 0, false},
      {0, {-9, 3, 1}, {}, {0.9f, 0.2f, 0.6f}, 8, 0, false},  {0, {14, 0, 1}, {}, {1, 1, 1}, 8, 0, false},
  };
  LitWorld world(*scene);
  world.frame(eye, target, lights);
  const gpu::Image per_light = scene->read("back_buffer");
  world.frame(eye, target, lights, "tiled");
  const gpu::Image tiled = scene->read("back_buffer");
  ASSERT_EQ(tiled.width, WIDTH);
  const Seen seen = check_lighting(tiled, lights);
  EXPECT_GT(seen.lit, 1000u);
  u32 beyond = 0;
  for (u32 i = 0; i < WIDTH * HEIGHT * 4; ++i)
    beyond += i % 4 != 3 && std::abs(i32(tiled.pixels[i]) - i32(per_light.pixels[i])) > 2;
  EXPECT_LE(beyond, WIDTH * HEIGHT / 1000) << "channels more than 2/255 apart";
}

}  // namespace
}  // namespace tundra::test
