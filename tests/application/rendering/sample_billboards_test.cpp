// Particles drawn through the sample's render configuration and shader library on the headless GL
// driver: an effect without a material of its own draws its billboards with the library's
// "billboard" shader in the "transparent" layer, blended into the light accumulation that the
// "post" generator copies to the back buffer, which is read back.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

// Ahead of the particle headers, whose row() of a matrix would make the scene's own calls ambiguous.
#include "tests/application/rendering/lit_scene.h"

#include "application/particle/billboard_visualizer.h"
#include "application/particle/particle_system.h"
#include "application/particle/particle_world.h"
#include "application/particle/particles_resource.h"
#include "tests/application/shader_compiler/sample_library.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

using namespace lit;

constexpr u32 BILLBOARDS_WIDTH = 320, BILLBOARDS_HEIGHT = 180;
const IdString64 PARTICLES("particles"), EFFECT("fx/dots");

// Three particles, each a billboard 1 across (size 0.5) in one colour whose alpha is a half (the
// square root of the opacity), with the vertex elements of the sample's sparks: position, size and
// colour.
const char* const DOTS = R"(life_time = 10
clouds = [{
  capacity = 4 vector3_channels = ["position"] float_channels = ["age", "life"]
  emitter = {bursts = [[0, 3]]}
  visualizers = [{
    type = "billboard" material = "none" sort = true
    channels = [
      {component = "position" type = "float3" name = "position"}
      {component = "texcoord" type = "float2" name = "size"}
      {component = "color" type = "ubyte4" name = "color"}]
    vertex_writers = [
      {type = "copy_vector3" source = "position" dest = "position"}
      {type = "write_float" dest = "size" value = 0.5 offset = 0}
      {type = "write_float" dest = "size" value = 0.5 offset = 1}
      {type = "color" opacity = [[0, 0.25]] gradient = [[0, [255, 160, 40]]]}]
  }]
}])";

class SampleBillboardsTest : public TracedTest {
protected:
  void SetUp() override {
    scene = std::make_unique<LitScene>(allocator, BILLBOARDS_WIDTH, BILLBOARDS_HEIGHT);
    ASSERT_TRUE(scene->start(SampleLibrarySource().compile(allocator))) << log.text();
    scene->resources->register_type(PARTICLES, {});
    scene->resources->register_type(IdString64("material"), {});
    world = std::make_unique<LitWorld>(*scene);
    particles = allocator.make_new<ParticleWorld>(scene->resources, &world->job_manager(), &world->state_reflection(),
                                                  allocator);
    particles->create_render_object();
    world->apply();
  }
  void TearDown() override {
    if (particles) {
      allocator.make_delete(particles);
      world->apply();
    }
    if (effect)
      scene->resources->unload(PARTICLES, EFFECT, allocator);
    world.reset();
    scene.reset();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    TracedTest::TearDown();
  }

  // Starts the effect and puts its particles at `at`, young.
  ParticleSystem& start(const std::array<V3, 3>& at) {
    u32 size = 0;
    void* block = particles_resource::compile_effect(DOTS, u32(strlen(DOTS)), allocator, size, "dots.particles");
    EXPECT_NE(block, nullptr);
    scene->resources->set(PARTICLES, EFFECT, allocator, block);
    effect = true;
    const u32 id = particles->create_particles(EFFECT, binder_math::identity());
    world->apply();
    scene->gl.execute([&](RenderResourceContext& c) { world->render_world().set_time(0.f, 0.1f, &c); });
    ParticleSystem& s = *static_cast<RenderParticleWorld*>(world->render_world().particle_world())->find(id);
    CloudInstance& c = *s.clouds()[0];
    EXPECT_EQ(c.count, 3u);
    for (u32 i = 0; i < 3; ++i) {
      c.view().vectors(0)[i] = {at[i].x, at[i].y, at[i].z, 0.f};
      c.view().floats(16)[i] = 0.f;
      c.view().floats(20)[i] = 1.f;
    }
    return s;
  }

  // The pixel a world point falls on, from the camera's pose and projection.
  std::pair<u32, u32> pixel(V3 p) const {
    const Matrix4x4& w = scene->view_camera.world;
    const V3 d = p - scene->eye();
    const f32 depth = dot(d, lit::row(w, 1));
    const f32 nx = dot(d, lit::row(w, 0)) / depth * scene->view_camera.projection.v[0];
    const f32 ny = dot(d, lit::row(w, 2)) / depth * scene->view_camera.projection.v[2 * 4 + 1];
    return {u32(std::floor((nx + 1) / 2 * f32(BILLBOARDS_WIDTH))), u32(std::floor((1 - ny) / 2 * f32(BILLBOARDS_HEIGHT)))};
  }
  void expect_pixel(const gpu::Image& image, V3 p, const std::array<i32, 3>& rgb, const char* what) const {
    const auto [x, y] = pixel(p);
    ASSERT_TRUE(x < BILLBOARDS_WIDTH && y < BILLBOARDS_HEIGHT) << what;
    const u8* got = image.texel8(x, y);
    for (u32 c = 0; c < 3; ++c)
      EXPECT_NEAR(got[c], rgb[c], 2) << what << " at " << x << "," << y << " channel " << c;
  }

  LogCapture log;
  std::unique_ptr<LitScene> scene;
  std::unique_ptr<LitWorld> world;
  ParticleWorld* particles = nullptr;
  bool effect = false;
};

// With no light the boxes and the floor stay black, so a billboard shows its colour times its
// opacity over its whole quad and nothing past it; one behind the blue box is hidden by the box,
// one beside the box over the floor is not.
TEST_F(SampleBillboardsTest, BillboardsBlendIntoTheFrameFacingTheCamera) {
  const V3 eye{0, -9, 5}, target{0, 0, 0.5f};
  const V3 open{-0.5f, -4, 2.5f}, hidden{2, 4, 1}, beside{4.5f, 4, 1};
  world->view(eye, target, {});
  start({open, hidden, beside});
  world->render();
  const gpu::Image image = scene->read("back_buffer");
  ASSERT_EQ(image.width, BILLBOARDS_WIDTH);

  const std::array<i32, 3> dot_colour = {127, 80, 20}, black = {0, 0, 0};
  // The quad spans the camera's right (x) and up axes; up is not world z when looking down.
  const V3 right = lit::row(scene->view_camera.world, 0), up = lit::row(scene->view_camera.world, 2);
  for (const V3& p : {open, beside}) {
    expect_pixel(image, p, dot_colour, "centre");
    expect_pixel(image, p + right * 0.4f + up * 0.4f, dot_colour, "inside a corner");
    expect_pixel(image, p - right * 0.4f - up * 0.4f, dot_colour, "inside the opposite corner");
    expect_pixel(image, p + right * 0.65f, black, "right of it");
    expect_pixel(image, p - up * 0.65f, black, "below it");
  }
  expect_pixel(image, hidden, black, "behind the blue box");
}

}  // namespace
}  // namespace tundra::test
