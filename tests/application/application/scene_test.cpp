// The sample's scene made by hand on the Application, as the boot script will make it: a world with
// the floor, the crate, the lamp and the camera of the boot package, the arm, sparks, a line of
// text and the tone, updated and rendered for a second of frames on the headless driver.
// What the window shows and what the audio driver wrote are held to what the scene must give.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "application/gui/font_resource.h"
#include "application/gui/gui.h"
#include "application/gui/gui_world.h"
#include "application/particle/billboard_visualizer.h"
#include "application/particle/particle_system.h"
#include "application/particle/particle_world.h"
#include "application/rendering/render_interface.h"
#include "application/sound/sound_world.h"
#include "application/sound/wav_resource.h"
#include "application/world/unit.h"
#include "application/world/render_world.h"
#include "application/world/world.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/viewport.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"
#include "platform/gpu/read_back.h"
#include "platform/audio/output.h"
#include "tests/application/application/application_fixture.h"
#include "tests/support/png.h"
#include "tests/support/temp_directory.h"

namespace tundra {
namespace {

constexpr u32 WIDTH = 640, HEIGHT = 360;
constexpr f32 STEP = 1.f / 60.f;
constexpr u32 FRAMES = 60;

struct Point {
  f32 x, y, z;
};
Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Point operator*(Point a, f32 s) { return {a.x * s, a.y * s, a.z * s}; }
f32 dot(Point a, Point b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
f32 length(Point a) { return std::sqrt(dot(a, a)); }
Point unit_length(Point a) { return a * (1.f / length(a)); }
Point row_of(const Matrix4x4& m, u32 r) { return {m.v[4 * r], m.v[4 * r + 1], m.v[4 * r + 2]}; }

Matrix4x4 placed(Point at) {
  return Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, at.x, at.y, at.z, 1}};
}

// A pose at `eye` whose y axis runs toward `target`, its z axis as near to world up as it can be.
Matrix4x4 looking(Point eye, Point target) {
  const Point y = unit_length(target - eye);
  const Point x = unit_length(Point{y.y, -y.x, 0});  // y cross up
  const Point z = {x.y * y.z - x.z * y.y, x.z * y.x - x.x * y.z, x.x * y.y - x.y * y.x};
  return Matrix4x4{{x.x, x.y, x.z, 0, y.x, y.y, y.z, 0, z.x, z.y, z.z, 0, eye.x, eye.y, eye.z, 1}};
}

// The pixel (x right, y down) a world point falls on, for a camera at `pose` looking along its y
// axis with that vertical field of view and the window's aspect; worked out here rather than
// through the engine's camera.
std::pair<i32, i32> pixel(const Matrix4x4& pose, f32 vertical_fov, Point p) {
  const Point d = p - row_of(pose, 3);
  const f32 depth = dot(d, row_of(pose, 1));
  const f32 g = 1.f / std::tan(vertical_fov / 2);
  const f32 nx = dot(d, row_of(pose, 0)) / depth * g * f32(HEIGHT) / f32(WIDTH), ny = dot(d, row_of(pose, 2)) / depth * g;
  return {i32(std::floor((nx + 1) / 2 * f32(WIDTH))), i32(std::floor((1 - ny) / 2 * f32(HEIGHT)))};
}

// The screen rectangle (x0, y0, x1, y1, in pixels) that holds every one of the points.
std::array<f32, 4> screen_box(const Matrix4x4& pose, f32 vertical_fov, std::initializer_list<Point> points) {
  std::array<f32, 4> box = {1e9f, 1e9f, -1e9f, -1e9f};
  for (const Point& p : points) {
    const auto [x, y] = pixel(pose, vertical_fov, p);
    box = {std::min(box[0], f32(x)), std::min(box[1], f32(y)), std::max(box[2], f32(x + 1)), std::max(box[3], f32(y + 1))};
  }
  return box;
}

// The light the lamp's spot gives a surface, as the sample's light shaders compute it: Lambert's
// cosine, a linear fall to nothing at the falloff end, and the cone fading over the outer quarter
// of 1 - cos of its half angle. The light shines straight down.
f32 spot_light(Point light, f32 falloff_end, f32 cone_angle, Point surface, Point normal) {
  const Point to_light = light - surface;
  const f32 d = length(to_light);
  const Point l = to_light * (1.f / d);
  const f32 off_axis = 1.f - l.z;
  const f32 cone = std::clamp(4.f * (1.f - off_axis / (1.f - std::cos(cone_angle / 2))), 0.f, 1.f);
  return std::max(dot(normal, l), 0.f) * std::max(1.f - d / falloff_end, 0.f) * cone;
}

// Sound goes to SDL's "disk" driver, which writes what the device mixes to a file of the test's.
class SampleSceneTest : public ApplicationTest {
protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    for (const char* name : {"SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE"}) {
      const char* value = getenv(name);
      chosen.emplace_back(name, value ? value : "");
    }
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (audio_dir / "output.raw").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : chosen) {
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    ApplicationTest::TearDown();
  }

  test::TempDirectory audio_dir;
  std::vector<std::pair<std::string, std::string>> chosen;
};

// Every pixel of the text's glyph quads is white where the atlas texel under it is set and black
// (the empty sky above the floor) elsewhere. Gui coordinates count up from the lower-left corner.
void expect_text(const gpu::Image& shown, const Font& font, const char* text, f32 x0, f32 baseline) {
  std::ifstream file(SAMPLE_SOURCE_DIR "/fonts/sample.dds", std::ios::binary);
  const std::string dds((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(dds.size(), 128u + 128u * 128u * 4u);
  const u8* atlas = reinterpret_cast<const u8*>(dds.data()) + 128;
  f32 pen = x0;
  u32 lit = 0;
  for (const char* c = text; *c; ++c) {
    const FontGlyph& glyph = *font.find_glyph(u8(*c));
    GlyphQuad q;
    ASSERT_TRUE(font.glyph_quad(u8(*c), pen, baseline, font.size, q));
    for (u32 y = u32(q.bottom); y < u32(q.top); ++y)
      for (u32 x = u32(q.left); x < u32(q.right); ++x) {
        const u32 tx = u32(glyph.x) + (x - u32(q.left)), ty = u32(glyph.y) + (u32(q.top) - 1 - y);
        const bool set = atlas[(ty * 128 + tx) * 4 + 3] == 255;
        const u8* got = shown.texel8(x, HEIGHT - 1 - y);
        for (u32 channel = 0; channel < 3; ++channel)
          ASSERT_NEAR(got[channel], set ? 255 : 0, 2) << "'" << *c << "' at " << x << "," << y;
        lit += set;
      }
  }
  EXPECT_GT(lit, 50u);
}

// The frequency of the sound that starts first in the mixed samples (interleaved floats), from the
// zero crossings of its first channel over its first half second; 0 when nothing sounds.
f32 first_sound_frequency(const std::string& written, u32 channels, u32 rate) {
  const f32* samples = reinterpret_cast<const f32*>(written.data());
  const size_t frames = written.size() / sizeof(f32) / channels;
  size_t first = 0;
  while (first < frames && samples[first * channels] == 0.f)
    ++first;
  const size_t end = first + rate / 2;
  if (end > frames)
    return 0.f;
  u32 crossings = 0;
  for (size_t i = first + 1; i < end; ++i)
    crossings += (samples[(i - 1) * channels] < 0.f) != (samples[i * channels] < 0.f);
  return f32(crossings) / 2.f / 0.5f;
}

// The lamp hangs 3.2 m over the crate, the arm lies on the crate (mirrored, so that its faces,
// wound the other way round, face outward; along +y) and swings, the sparks rise from behind on
// the left, the text stands in the empty sky at the top, and the tone plays once. After a second
// of frames the window shows the crate's top and the floor lit by the spot, the crate's shadow on
// the floor, the arm's two materials where its joints now are, the sparks where their particles
// now are and the text's every glyph; the audio driver's file holds the 441 Hz tone. A
// termination request then ends the loop, and everything is given back.
TEST_F(SampleSceneTest, TheSampleSceneDrawsAndSounds) {
  Application& app = make("screen_resolution = [" + std::to_string(WIDTH) + " " + std::to_string(HEIGHT) + "]\n");
  app.init();
  ResourceManager& resources = *app.resource_manager();
  // The arm's resources come in a package of their own, whose list the boot package holds.
  ResourcePackage arm_package(allocator, resources);
  for (const ResourcePair& p : *static_cast<const Vector<ResourcePair>*>(resources.get("package", "packages/arm")))
    arm_package.add(p.type, p.name);
  arm_package.load();
  arm_package.flush();
  const IdString64 arm_name("characters/arm");
  World& world = *app.new_world();
  ASSERT_TRUE(world.sound_world()->enabled());

  const Point eye{0, -2.5f, 2.5f}, lamp{0, 0, 3.2f}, crate{0, 0, 0}, sparks{-1.6f, 3.5f, 1.f};
  world.spawn_unit(IdString64("scene/crate"), placed(crate));
  world.spawn_unit(IdString64("scene/floor"), placed({0, 0, 0}));
  world.spawn_unit(IdString64("scene/lamp"), placed(lamp));
  Unit& camera = *world.spawn_unit(IdString64("scene/camera"), looking(eye, {0, 0, 0.9f}));
  const Matrix4x4 arm_pose = {{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.2f, -1.25f, 1.1f, 1}};
  Unit& arm = *world.spawn_unit(arm_name, arm_pose);
  ASSERT_EQ(camera._cameras.size(), 1u);
  ASSERT_EQ(world.units().size(), 5u);
  
  const u32 effect = world.particle_world()->create_particles(IdString64("effects/sparks"), placed(sparks));
  Viewport* viewport = app.create_viewport(&world, "default");

  const auto* text_material = static_cast<const MaterialResource*>(resources.get("material", "fonts/sample"));
  const auto* font = static_cast<const Font*>(resources.get("font", "fonts/sample"));
  const auto* tone = static_cast<const WavResource*>(resources.get("wav", "sounds/tone"));
  ASSERT_TRUE(text_material && font && tone);
  GuiSettings settings;
  settings.screen_width = f32(WIDTH);
  settings.screen_height = f32(HEIGHT);
  Vector<const MaterialResource*> gui_materials(allocator);
  gui_materials.push_back(text_material);
  Gui& gui = *world.gui_world()->create_gui(settings, gui_materials);
  const char* text = "Tundra sample";
  const f32 text_x = 8.f, baseline = f32(HEIGHT) - 16.f;
  gui.text(0, {text_x, baseline, 0, 0, 0, 0xFFFFFFFFu}, text, IdString64("fonts/sample"), font->size,
           IdString32("sample"));
  SoundWorld& sound = *world.sound_world();
  ASSERT_NE(sound.play(*tone, false), 0u);
  const u32 channels = sound.engine()->channels(), rate = sound.engine()->rate();

  RenderInterface& ri = *app.render_interface();
  // A frame: the world's update and render posted, then the Application's frame, which presents it.
  const auto post_world = [&] {
    world.update(nullptr, STEP);
    ri.update_world(&world, world.time(), STEP);
    ri.render_world(&world, camera._cameras[0]->state.handle, viewport->state.handle, app.swap_chain());
  };
  for (u32 frame = 1; frame < FRAMES; ++frame) {
    post_world();
    ASSERT_TRUE(app.update());
  }
  post_world();
  const gpu::Image shown = frame_shown(app, allocator);
  ASSERT_EQ(shown.width, WIDTH);
  ASSERT_EQ(shown.height, HEIGHT);
  if (const char* dump = getenv("TUNDRA_SCENE_PNG"))
    test::write_png(dump, WIDTH, HEIGHT, shown.pixels.data());

  const Matrix4x4& view = camera._scene_graph.world[0];
  const f32 fov = camera._cameras[0]->values.vertical_fov;
  const auto at = [&](Point p) {
    const auto [x, y] = pixel(view, fov, p);
    EXPECT_TRUE(x >= 0 && x < i32(WIDTH) && y >= 0 && y < i32(HEIGHT)) << x << "," << y;
    return shown.texel8(u32(std::clamp(x, 0, i32(WIDTH) - 1)), u32(std::clamp(y, 0, i32(HEIGHT) - 1)));
  };
  const Point light = lamp + Point{0, 0, -0.2f};
  const f32 falloff_end = 10.f, cone = 1.0471976f;
  // The crate's top, off the arm and its shadow: its flat orange, lit.
  {
    const Point top{-0.3f, -0.3f, 1.f};
    const f32 lit = spot_light(light, falloff_end, cone, top, {0, 0, 1});
    const f32 tint[3] = {0.9f, 0.45f, 0.1f};
    const u8* got = at(top);
    for (u32 c = 0; c < 3; ++c)
      EXPECT_NEAR(got[c], std::lround(tint[c] * lit * 255.f), 3) << "crate top, channel " << c;
  }
  // The floor: the checker's red and white both have all of red, so red is the light itself; in
  // the crate's shadow (the ray to the lamp enters the crate's side) nothing.
  {
    const Point open{1.1f, -0.3f, 0}, shadowed{0.62f, -0.3f, 0};
    EXPECT_NEAR(at(open)[0], std::lround(spot_light(light, falloff_end, cone, open, {0, 0, 1}) * 255.f), 3);
    EXPECT_GT(spot_light(light, falloff_end, cone, shadowed, {0, 0, 1}), 0.5f);
    for (u32 c = 0; c < 3; ++c)
      EXPECT_LE(at(shadowed)[c], 3) << "in the crate's shadow, channel " << c;
  }
  // The arm where its joints are now: the skin of the segment from the shoulder to the elbow, the
  // blue cloth of the one from the elbow to the wrist, seen on the flat top face of each.
  {
    const auto joint = [&](const char* name) {
      const i32 node = arm._scene_graph.find(IdString32(name));
      EXPECT_GE(node, 0) << name;
      return row_of(arm._scene_graph.world[u32(std::max(node, 0))], 3);
    };
    const Point shoulder = joint("shoulder"), elbow = joint("elbow"), wrist = joint("wrist");
    const Point up{0, 0, 0.0346f};
    const u8* skin = at((shoulder + elbow) * 0.5f + up);
    EXPECT_TRUE(skin[0] > 120 && skin[0] > skin[1] && skin[1] > skin[2])
        << "skin " << u32(skin[0]) << " " << u32(skin[1]) << " " << u32(skin[2]);
    const u8* cloth = at((elbow + wrist) * 0.5f + up);
    EXPECT_TRUE(cloth[2] > 120 && cloth[2] > cloth[1] && cloth[1] > cloth[0])
        << "cloth " << u32(cloth[0]) << " " << u32(cloth[1]) << " " << u32(cloth[2]);
  }
  expect_text(shown, *font, text, text_x, baseline);

  // The sparks where the captured frame drew them, as its billboard's vertices hold them (centre,
  // half size along the camera's right and up axes, colour as 0xAARRGGBB, in drawing order),
  // blended in that order over the black sky: every pixel around them is what that gives. Left
  // out: pixels that may show something nearer (the crate and the arm), the spot's light on the
  // floor or the text, pixels of sparks under the floor, and pixels whose centre lies within a
  // fifth of a pixel of a quad's edge.
  {
    RenderWorld* render_world = ri.find_render_world(&world);
    ASSERT_NE(render_world, nullptr);
    const auto* render_particles = static_cast<const RenderParticleWorld*>(render_world->particle_world());
    const ParticleSystem* system = render_particles ? render_particles->find(effect) : nullptr;
    ASSERT_NE(system, nullptr);
    const BillboardVisualizer& billboards = *system->visualizers()[0];
    ASSERT_EQ(billboards.record().stride, 24u);
    struct Spark {
      f32 x0, y0, x1, y1;  // the quad on screen, in pixels
      f32 rgba[4];
      bool hidden;  // under the floor
    };
    std::vector<Spark> sparks;
    const f32 g = 1.f / std::tan(fov / 2), half_height = f32(HEIGHT) / 2;
    const Point eye_at = row_of(view, 3);
    f32 x0 = f32(WIDTH), y0 = f32(HEIGHT), x1 = 0, y1 = 0;
    for (u32 i = 0; i < billboards.batch().instance_count; ++i) {
      const u8* v = billboards.vertices().data() + i * 24;
      Point centre;
      f32 size[2];
      u32 colour;
      memcpy(&centre, v, 12);
      memcpy(size, v + 12, 8);
      memcpy(&colour, v + 20, 4);
      const Point d = centre - eye_at;
      const f32 scale = g * half_height / dot(d, row_of(view, 1));
      const f32 x = f32(WIDTH) / 2 + dot(d, row_of(view, 0)) * scale, y = half_height - dot(d, row_of(view, 2)) * scale;
      Spark& s = sparks.emplace_back();
      s = {x - size[0] * scale, y - size[1] * scale, x + size[0] * scale, y + size[1] * scale, {}, centre.z < 0.05f};
      for (u32 c = 0; c < 4; ++c)
        s.rgba[c] = f32((colour >> (c == 3 ? 24 : 16 - 8 * c)) & 0xFF) / 255.f;
      x0 = std::min(x0, s.x0), y0 = std::min(y0, s.y0), x1 = std::max(x1, s.x1), y1 = std::max(y1, s.y1);
    }
    ASSERT_GT(sparks.size(), 20u);
    const std::array<f32, 4> near = screen_box(view, fov, {{-0.6f, -1.5f, 0}, {0.6f, -1.5f, 0}, {-0.6f, 0.6f, 0},
                                                           {0.6f, 0.6f, 0}, {-0.6f, -1.5f, 1.4f}, {0.6f, -1.5f, 1.4f},
                                                           {-0.6f, 0.6f, 1.4f}, {0.6f, 0.6f, 1.4f}});
    const f32 text_bottom = f32(HEIGHT) - baseline + font->size + 4, edge = 0.2f;
    u32 covered = 0, wrong = 0;
    for (u32 py = u32(std::max(y0 - 3, text_bottom)); py < u32(std::min(y1 + 3, f32(HEIGHT))); ++py)
      for (u32 px = u32(std::max(x0 - 3, 0.f)); px < u32(std::min(x1 + 3, f32(WIDTH))); ++px) {
        const f32 cx = f32(px) + 0.5f, cy = f32(py) + 0.5f;
        if (cx > near[0] && cx < near[2] && cy > near[1] && cy < near[3])
          continue;
        const Point ray = row_of(view, 1) + row_of(view, 0) * ((cx - f32(WIDTH) / 2) / (g * half_height)) -
                          row_of(view, 2) * ((cy - half_height) / (g * half_height));
        if (ray.z < 0 && spot_light(light, falloff_end, cone, eye_at + ray * (-eye_at.z / ray.z), {0, 0, 1}) > 0)
          continue;
        f32 want[3] = {0, 0, 0};
        bool unsure = false, any = false;
        for (const Spark& s : sparks) {
          const bool inside = cx > s.x0 && cx < s.x1 && cy > s.y0 && cy < s.y1;
          const bool near_edge = cx > s.x0 - edge && cx < s.x1 + edge && cy > s.y0 - edge && cy < s.y1 + edge &&
                                 !(cx > s.x0 + edge && cx < s.x1 - edge && cy > s.y0 + edge && cy < s.y1 - edge);
          unsure = unsure || near_edge || (inside && s.hidden);
          if (!inside)
            continue;
          any = true;
          for (u32 c = 0; c < 3; ++c)
            want[c] = s.rgba[c] * s.rgba[3] + want[c] * (1 - s.rgba[3]);
        }
        if (unsure)
          continue;
        covered += any;
        const u8* got = shown.texel8(px, py);
        for (u32 c = 0; c < 3; ++c)
          if (std::abs(i32(got[c]) - i32(std::lround(want[c] * 255.f))) > 3 && wrong++ < 8)
            ADD_FAILURE() << "spark pixel " << px << "," << py << " channel " << c << ": " << u32(got[c])
                          << ", expected " << std::lround(want[c] * 255.f);
      }
    EXPECT_EQ(wrong, 0u) << "pixels off the sparks blended on the CPU";
    EXPECT_GT(covered, 50u) << sparks.size() << " sparks";
  }

  // A termination request ends the loop after the frame that sees it.
  raise(SIGTERM);
  EXPECT_FALSE(app.update());
  world.gui_world()->destroy_gui(&gui);
  world.particle_world()->destroy_particles(effect);
  app.destroy_viewport(&world, viewport);
  app.release_world(&world);
  EXPECT_FALSE(app.update());
  ri.wait_until_idle();
  arm_package.unload();
  destroy();
  EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();

  // The output closed with the last sound world: its file holds the tone.
  EXPECT_NEAR(first_sound_frequency(audio_dir.read("output.raw"), channels, rate), 441.f, 10.f);
}

}  // namespace
}  // namespace tundra
