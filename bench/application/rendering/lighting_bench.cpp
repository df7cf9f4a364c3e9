// Lighting a frame of the sample's scene at 1280 x 720, per light against tiled, measured in the
// same run on the same GL device: the same floor and boxes in the geometry buffers and the same
// omni lights, all reaching 8 units and casting no shadows, drawn once as a volume each through
// the "default" viewport's per-light shading, once by the tiled kernel of the "tiled" viewport.
// Each frame is the render world's whole render (culling, recording, dispatch) and the GPU
// finishing it. Run headless: SDL_VIDEODRIVER=offscreen LP_NUM_THREADS=2. The first frame of each
// benchmark, where the driver builds its programs, is not timed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/memory/memory_globals.h"
#include "platform/gpu/gl/gl_functions.h"
#include "tests/application/rendering/lit_scene.h"
#include "tests/application/shader_compiler/sample_library.h"

namespace tundra {
namespace {

namespace gl = gpu::gl;
using namespace test::lit;

constexpr u32 WIDTH = 1280, HEIGHT = 720;

// `count` lights on a grid over the floor, a metre above it, their colours cycling.
std::vector<SceneLight> grid(u32 count) {
  std::vector<SceneLight> lights;
  const u32 side = u32(std::ceil(std::sqrt(f32(count))));
  for (u32 i = 0; i < count; ++i) {
    const f32 x = -8.f + 16.f * f32(i % side) / f32(side), y = -3.f + 12.f * f32(i / side) / f32(side);
    const V3 color{0.2f + 0.1f * f32(i % 3), 0.2f + 0.1f * f32(i % 5) / 2, 0.2f + 0.1f * f32(i % 7) / 3};
    lights.push_back({0, {x, y, 1}, {}, color, 8, 0, false});
  }
  return lights;
}

const std::string& library() {
  static const std::string bytes = test::SampleLibrarySource().compile(*default_allocator());
  return bytes;
}

void lighting(benchmark::State& state, const char* viewport) {
  LitScene scene(*default_allocator(), WIDTH, HEIGHT);
  if (!scene.start(library())) {
    state.SkipWithError("no GL device");
    return;
  }
  LitWorld world(scene);
  world.view({0, -9, 5}, {0, 0, 0.5f}, grid(u32(state.range(0))), viewport);
  world.render();
  gl::Finish();
  for (auto _ : state) {
    world.render();
    gl::Finish();
  }
}

BENCHMARK_CAPTURE(lighting, per_light, nullptr)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(lighting, tiled, "tiled")->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tundra
