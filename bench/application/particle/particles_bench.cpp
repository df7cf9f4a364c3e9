// A cloud of 100,000 particles through the kinds a typical effect runs every frame, against
// hand-written loops doing the same arithmetic over the same structure-of-arrays layout:
// - simulate: age_age, velocity_accelerate, position_integrate, wind and plane_collision;
// - write: the size, color and distance_fade vertex writers into a 12-byte vertex;
// - compile: an effect of 8 clouds through the compiler, against parsing its text alone.
// Single-threaded: particles per second are per core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "application/particle/initializers.h"
#include "application/particle/particles_resource.h"
#include "application/particle/simulators.h"
#include "application/particle/vertex_writers.h"
#include "foundation/config/simplified_json.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {
namespace {

// Builds a live cloud from compiled effect text and times its simulators and vertex writers
// against loops with the same constants written by hand. Cloud holds the compiled effect and one
// block with the channel arrays followed by the simulator state; the benchmarks reach both through
// views and offsets. The engine side walks the compiled lists with a cursor that each run() call
// moves to the next entry. The last two benchmarks need no Cloud: they compile, or only parse, a
// text made of eight copies of the same description.
constexpr u32 PARTICLES = 100000;
constexpr f32 DT = 1.0f / 60;

// The capacity must equal PARTICLES and the channel order must match the enum below. Lives start
// at 1000 and ages end at 100, so at 1/60 a frame no particle expires for about 54,000 frames and
// the count stays full. The hand-written loops repeat these constants, so a change here has to be
// made there too.
const char* CLOUD = R"(
{
	capacity = 100000
	vector3_channels = ["position", "velocity"]
	float_channels = ["age", "life", "size"]
	initializers = [
		{type = "position_box" x = [-10, 10] y = [-10, 10] z = [0, 5]}
		{type = "velocity_cone" velocity = [1, 4] theta = [0, 1]}
		{type = "random_float" channel = "life" range = [1000, 2000]}
		{type = "random_float" channel = "age" range = [0, 100]}
		{type = "random_float" channel = "size" range = [0.5, 1]}
	]
	simulators = [
		{type = "age_age"}
		{type = "velocity_accelerate" acceleration = [0, 0, -9.8]}
		{type = "position_integrate"}
		{type = "wind" wind_coefficient = 0.5 amplitude = [1, 0.5, 0.25, 0.125] frequency = [0.5, 1, 2, 4]
		 particle_jitter_amplitude = 0.3 base_wind = [2, 0, 0] scale = [[0, 1], [1, 0.5]]}
		{type = "plane_collision" offset = 0 restitution = 0.6 friction = 0.1}
	]
	visualizers = [{
		type = "billboard" material = "smoke"
		channels = [{component = "color" type = "ubyte4" name = "color"} {component = "texcoord" type = "float2" name = "size"}]
		vertex_writers = [
			{type = "size" scale = [[0, 1], [1, 3]] over_system_lifetime = false}
			{type = "color" opacity = [[0, 1], [1, 0]] gradient = [[0, [255, 200, 100]], [1, [50, 50, 50]]]}
			{type = "distance_fade" near_range = 1 near_fade = 5 far_range = 200 far_fade = 50}
		]
	}]
}
)";
// Channel numbers in the order the cloud declares them, vector3 channels first and then floats;
// offset() depends on this.
enum { POSITION, VELOCITY, AGE, LIFE, SIZE };
// Four bytes of colour, then two floats of size.
constexpr u32 VERTEX_STRIDE = 12;

// The compiled cloud made live with its particles spawned.
struct Cloud {
  Cloud() : a(*default_allocator()) {
    const std::string text = std::string("clouds = [") + CLOUD + "]";
    effect = static_cast<u8*>(particles_resource::compile_effect(text.data(), u32(text.size()), a, size, "bench"));
    // Points into the effect block, just past its header, so it is valid only while effect is.
    record = reinterpret_cast<const CloudRecord*>(effect + particles_resource::EFFECT_HEADER_SIZE);
    // Arrays are sized for the full capacity, not the live count, with the simulator state after
    // them. The sum is taken in 64 bits before it is narrowed for the allocator.
    const u64 bytes = u64(record->channels.stride) * PARTICLES + record->simulator_state_size;
    block = static_cast<u8*>(a.allocate(u32(bytes), 16));
    memset(block, 0, bytes);
    // Must be set before the initializers run, because view() passes the count on to them.
    count = PARTICLES;
    // A fixed seed, so every benchmark starts from the same particles.
    u32 random = 1;
    const Matrix4x4 identity = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    const u8* cursor = reinterpret_cast<const u8*>(record) + record->initializer_offset;
    for (u32 i = 0; i < record->initializer_count; ++i)
      initializers::run(cursor, view(), PARTICLES, identity, {0, 0, 0}, random);
    vertices.resize(PARTICLES * VERTEX_STRIDE);
  }
  ~Cloud() {
    a.deallocate(block);
    a.deallocate(effect);
  }
  // The view carries its own count. Code that may kill particles has to store view.count back into
  // the cloud, or the next view would bring the dead ones back.
  ChannelView view() { return {block, count, PARTICLES, &record->channels}; }
  // Sums the sizes of the channels before this one. With 16 bytes for a vector and 4 for a float,
  // LIFE is at 16 + 16 + 4 = 36.
  u32 offset(u32 channel) const {
    u32 o = 0;
    for (u32 k = 0; k < channel; ++k)
      o += record->channels.sizes[k];
    return o;
  }
  f32* floats(u32 c) { return view().floats(offset(c)); }
  Float4* vectors(u32 c) { return view().vectors(offset(c)); }
  u8* state() { return block + u64(record->channels.stride) * PARTICLES; }

  Allocator& a;
  u8* effect;
  u32 size = 0;
  const CloudRecord* record;
  u8* block;
  u32 count;
  std::vector<u8> vertices;
};

const Matrix4x4 WORLD = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

void BM_SimulateKinds(benchmark::State& state) {
  Cloud cloud;
  Vector<u8> events(*default_allocator());
  for (auto _ : state) {
    ChannelView view = cloud.view();
    // The cursor and the state pointer both restart at the first simulator each frame, since the
    // inner loop passes them along from one run to the next.
    const u8* cursor = reinterpret_cast<const u8*>(cloud.record) + cloud.record->simulator_offset;
    u8* s = cloud.state();
    for (u32 i = 0; i < cloud.record->simulator_count; ++i)
      simulators::run(cursor, s, view, DT, 0.5f, WORLD, {0, 0, 0}, events);
    cloud.count = view.count;
    benchmark::DoNotOptimize(cloud.block);
  }
  state.SetItemsProcessed(state.iterations() * PARTICLES);
}
BENCHMARK(BM_SimulateKinds)->Unit(benchmark::kMicrosecond);

// The same five passes written out over the arrays.
void BM_SimulateHandWritten(benchmark::State& state) {
  Cloud cloud;
  f32* age = cloud.floats(AGE);
  f32* life = cloud.floats(LIFE);
  Float4* p = cloud.vectors(POSITION);
  Float4* v = cloud.vectors(VELOCITY);
  FloatCurve scale;
  // Curves have ten keys. The two real ones are at 0 and 1, and the unused ones sit at 10000, far
  // beyond any age / life ratio, which is at most 1 for a living particle.
  const f32 xs[10] = {0, 1, 10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000};
  memcpy(scale.x, xs, sizeof xs);
  for (u32 i = 0; i < 10; ++i)
    scale.y[i] = i == 0 ? 1.0f : 0.5f;
  const f32 amplitude[4] = {1, 0.5f, 0.25f, 0.125f}, frequency[4] = {0.5f, 1, 2, 4};
  f32 time = 0;
  const u32 key = 12345;
  for (auto _ : state) {
    ChannelView view = cloud.view();
    u32 i = 0;
    // After a kill the index stays where it is, so the particle now in that slot is aged and
    // tested as well; view.count shrinks instead and ends the loop.
    while (i < view.count) {
      age[i] += DT;
      if (age[i] > life[i])
        view.kill(i);
      else
        ++i;
    }
    cloud.count = view.count;
    const u32 n = cloud.count;
    // Velocity changes before position, so the step below already moves by this frame's speed.
    for (u32 k = 0; k < n; ++k)
      v[k].z += -9.8f * DT;
    for (u32 k = 0; k < n; ++k)
      p[k] = {p[k].x + v[k].x * DT, p[k].y + v[k].y * DT, p[k].z + v[k].z * DT, p[k].w + v[k].w * DT};
    time += DT;
    // Starts from the base wind of (2, 0, 0) and adds four octaves of noise to x and y. The sum is
    // the same for all particles, so it is worked out once per frame.
    f32 gx = 2, gy = 0;
    for (u32 o = 0; o < 4; ++o) {
      const Vector3 noise = simulators::wind_noise(frequency[o] * time, key ^ o);
      gx += amplitude[o] * noise.x;
      gy += amplitude[o] * noise.y;
    }
    // Whole seconds feed the hash, so a particle's jitter holds for about 60 frames and then
    // jumps.
    const u32 second = u32(time);
    for (u32 k = 0; k < n; ++k) {
      const Vector3 j = simulators::wind_hash(second, k ^ key);
      // The share of the gap between velocity and wind closed this frame. Where the curve is 1 it
      // is 0.5 / 60, about 0.0083, so a particle at rest in a wind of 2 gains about 0.017.
      const f32 c = FloatCurve::evaluate(scale, age[k] / life[k]) * DT * 0.5f;
      v[k] = {v[k].x + (gx + 0.3f * j.x - v[k].x) * c, v[k].y + (gy + 0.3f * j.y - v[k].y) * c,
              v[k].z + (0.0f - v[k].z) * c, v[k].w + (0.0f - v[k].w) * c};
    }
    for (u32 k = 0; k < n; ++k) {
      // Only a particle below the plane and still falling bounces: a z speed of -3 becomes 0.6 * 3
      // * 0.9 = 1.62. The position is left alone, so without the speed test a particle still below
      // the plane would be turned down again next frame.
      if (0.0f > p[k].z && v[k].z < 0.0f)
        v[k] = {v[k].x * 0.9f, v[k].y * 0.9f, -0.6f * v[k].z * 0.9f, v[k].w * 0.9f};
    }
    benchmark::DoNotOptimize(cloud.block);
  }
  state.SetItemsProcessed(state.iterations() * PARTICLES);
}
BENCHMARK(BM_SimulateHandWritten)->Unit(benchmark::kMicrosecond);

// Identity axes with the eye at y = -50, so depth is y + 50. The box spans -10 to 10 in y, which
// puts every particle at 40 to 60, between the near and far fades.
const Matrix4x4 CAMERA = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -50, 0, 1}};

void BM_WriteVertices(benchmark::State& state) {
  Cloud cloud;
  // Reads the compiled visualizer by raw byte positions, so these numbers must change together
  // with the compiled layout. The writer offset counts from list, not from the start of the
  // effect.
  const u8* list = cloud.effect + particles_resource::EFFECT_HEADER_SIZE + cloud.record->visualizer_offset + 4;
  u32 writer_count, writer_offset;
  memcpy(&writer_count, list + 220, 4);
  memcpy(&writer_offset, list + 224, 4);
  for (auto _ : state) {
    ChannelView view = cloud.view();
    const u8* cursor = list + writer_offset;
    for (u32 i = 0; i < writer_count; ++i)
      vertex_writers::run(cursor, view, cloud.vertices.data(), VERTEX_STRIDE, 0.5f, CAMERA);
    benchmark::DoNotOptimize(cloud.vertices.data());
  }
  state.SetItemsProcessed(state.iterations() * PARTICLES);
}
BENCHMARK(BM_WriteVertices)->Unit(benchmark::kMicrosecond);

// The same three passes written out: size, packed colour, alpha faded by depth.
void BM_WriteVerticesHandWritten(benchmark::State& state) {
  Cloud cloud;
  const f32* age = cloud.floats(AGE);
  const f32* life = cloud.floats(LIFE);
  const f32* size = cloud.floats(SIZE);
  const Float4* p = cloud.vectors(POSITION);
  u8* out = cloud.vertices.data();
  FloatCurve scale, opacity;
  Vector3Curve gradient;
  // The same ten-key form as the compiled curves: keys at 0 and 1, the rest at 10000.
  for (u32 i = 0; i < 10; ++i) {
    const f32 x = i < 2 ? f32(i) : 10000.0f;
    scale.x[i] = opacity.x[i] = gradient.x[i] = x;
    scale.y[i] = i == 0 ? 1.0f : 3.0f;
    opacity.y[i] = i == 0 ? 1.0f : 0.0f;
    gradient.v[i] = i == 0 ? Vector3{255, 200, 100} : Vector3{50, 50, 50};
  }
  for (auto _ : state) {
    for (u32 i = 0; i < PARTICLES; ++i) {
      const f32 s = size[i] * FloatCurve::evaluate(scale, age[i] / life[i]);
      memcpy(out + i * VERTEX_STRIDE + 4, &s, 4);
      memcpy(out + i * VERTEX_STRIDE + 8, &s, 4);
    }
    for (u32 i = 0; i < PARTICLES; ++i) {
      const f32 u = age[i] / life[i];
      // The square root lifts low opacities: 0.25 gives 0.5 * 255, cut to 127.
      const u32 alpha = u32(i32(std::sqrt(FloatCurve::evaluate(opacity, u)) * 255.0f)) & 0xFF;
      const Vector3 c = Vector3Curve::evaluate(gradient, u);
      // Alpha goes in the top byte, then x, y and z: (255, 200, 100) at full alpha packs to
      // 0xFFFFC864. On a little-endian machine alpha is therefore byte 3, the one the next pass
      // scales.
      const u32 packed = alpha << 24 | (u32(i32(c.x)) & 0xFF) << 16 | (u32(i32(c.y)) & 0xFF) << 8 | (u32(i32(c.z)) & 0xFF);
      memcpy(out + i * VERTEX_STRIDE, &packed, 4);
    }
    // Has to follow the colour pass, which writes a fresh alpha every frame; otherwise the fade
    // would build up from frame to frame.
    for (u32 i = 0; i < PARTICLES; ++i) {
      u8& a = out[i * VERTEX_STRIDE + 3];
      const f32 d = (p[i].x - CAMERA.v[12]) * CAMERA.v[4] + (p[i].y - CAMERA.v[13]) * CAMERA.v[5] +
                    (p[i].z - CAMERA.v[14]) * CAMERA.v[6];
      // Zero outside 1 to 200, with a linear ramp inside each end: depth 3.5 is halfway up the
      // near ramp, (3.5 - 1) / 5 = 0.5, and turns an alpha of 200 into 100.
      if (1 > d || d > 200)
        a = 0;
      else if (d < 1 + 5)
        a = u8((d - 1) / 5 * a);
      else if (d > 200 - 50)
        a = u8((200 - d) / 50 * a);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * PARTICLES);
}
BENCHMARK(BM_WriteVerticesHandWritten)->Unit(benchmark::kMicrosecond);

// The copies follow each other without commas; the line breaks around each one are enough for this
// format.
std::string eight_clouds() {
  std::string text = "life_time = 10\nclouds = [";
  for (u32 i = 0; i < 8; ++i)
    text += CLOUD;
  return text + "]";
}

void BM_CompileEightClouds(benchmark::State& state) {
  const std::string text = eight_clouds();
  for (auto _ : state) {
    u32 size = 0;
    void* block = particles_resource::compile_effect(text.data(), u32(text.size()), *default_allocator(), size, "bench");
    benchmark::DoNotOptimize(block);
    default_allocator()->deallocate(block);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_CompileEightClouds)->Unit(benchmark::kMicrosecond);

void BM_ParseEightCloudsText(benchmark::State& state) {
  const std::string text = eight_clouds();
  for (auto _ : state) {
    // Declared before root so that it is destroyed after it, as the parsed values live in its
    // memory.
    TempAllocator scratch;
    DynamicConfigValue root(scratch);
    parse_simplified_json(text.data(), text.data() + text.size(), root);
    benchmark::DoNotOptimize(&root);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseEightCloudsText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra
