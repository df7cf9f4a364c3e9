// Particle systems as the render side of a world runs them:
// - update: 200 systems of 2,000 particles each (age_age, velocity_accelerate, position_integrate,
//   plane_collision) through "particle_world_job" on a pool of 0, 2 and 6 workers plus the calling
//   thread, against the same updates in a plain serial loop;
// - billboards: a cloud of 10,000 particles written into sorted billboard vertices (position,
//   colour, size) by the visualizer, against std::sort of the depths and a plain loop writing the
//   same vertices in that order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "application/particle/billboard_visualizer.h"
#include "application/particle/particle_system.h"
#include "application/particle/particles_resource.h"
#include "foundation/memory/memory_globals.h"
#include "bench/support/thread_pool_main.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "platform/os/thread.h"

namespace tundra {
namespace {

constexpr u32 SYSTEMS = 200;
constexpr f32 DT = 1.0f / 60;
const Matrix4x4 IDENTITY = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

void* compile(const std::string& text) {
  u32 size = 0;
  return particles_resource::compile_effect(text.data(), u32(text.size()), *default_allocator(), size, "bench");
}

// 200 systems, each made with its 2,000 particles by a burst in its first update.
struct Systems {
  Systems() {
    effect = compile(R"(clouds = [{
	capacity = 2000
	vector3_channels = ["position", "velocity"]
	float_channels = ["age", "life"]
	initializers = [
		{type = "position_box" x = [-1, 1] y = [-1, 1] z = [0, 2]}
		{type = "velocity_cone" velocity = [1, 4] theta = [0, 1]}
		{type = "random_float" channel = "life" range = [1000, 2000]}
	]
	simulators = [
		{type = "age_age"}
		{type = "velocity_accelerate" acceleration = [0, 0, -9.8]}
		{type = "position_integrate"}
		{type = "plane_collision" offset = 0 restitution = 0.6 friction = 0.1}
	]
	emitter = {bursts = [[0, 2000]]}
}])");
    for (u32 i = 0; i < SYSTEMS; ++i) {
      systems.push_back(default_allocator()->make_new<ParticleSystem>(*default_allocator(), effect, IDENTITY, i + 1,
                                                                       nullptr, nullptr, 0, nullptr, nullptr));
      systems.back()->update(DT);
    }
  }
  ~Systems() {
    for (ParticleSystem* s : systems)
      default_allocator()->make_delete(s);
    default_allocator()->deallocate(effect);
  }
  void* effect;
  std::vector<ParticleSystem*> systems;
};

// A pool of that many workers with the calling thread as a member, as the render thread is.
struct Pool {
  explicit Pool(u32 workers) {
    pool = default_allocator()->make_new<ThreadPool>(workers, *bench::registry, *bench::profiler);
    pool->add_thread(u32(current_thread_id()));
    jobs = default_allocator()->make_new<JobManager>(*pool);
  }
  ~Pool() {
    default_allocator()->make_delete(jobs);
    default_allocator()->make_delete(pool);
  }
  ThreadPool* pool;
  JobManager* jobs;
};

void BM_ParticleWorldJob(benchmark::State& state) {
  Pool pool(u32(state.range(0)));
  Systems s;
  for (auto _ : state)
    particle_world_job::run(pool.jobs, s.systems.data(), SYSTEMS, DT);
  state.SetItemsProcessed(state.iterations() * SYSTEMS * 2000);
}
BENCHMARK(BM_ParticleWorldJob)->Arg(0)->Arg(2)->Arg(6)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParticleUpdatesSerialLoop(benchmark::State& state) {
  Systems s;
  for (auto _ : state)
    for (ParticleSystem* system : s.systems)
      system->update(DT);
  state.SetItemsProcessed(state.iterations() * SYSTEMS * 2000);
}
BENCHMARK(BM_ParticleUpdatesSerialLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr u32 BILLBOARDS = 10000;
constexpr u32 STRIDE = 24;  // position float3, colour ubyte4, size float2
constexpr u32 COLOR = 0x80FF8000u;

// A cloud of 10,000 particles at random places drawn as sorted billboards.
struct Billboards {
  Billboards() {
    effect = compile(R"(clouds = [{
	capacity = 10000
	vector3_channels = ["position"]
	float_channels = ["size"]
	initializers = [
		{type = "position_box" x = [-10, 10] y = [0, 50] z = [-5, 5]}
		{type = "random_float" channel = "size" range = [0.5, 1]}
	]
	emitter = {bursts = [[0, 10000]]}
	visualizers = [{type = "billboard" material = "none" sort = true
		channels = [
			{component = "position" type = "float3" name = "position"}
			{component = "color" type = "ubyte4" name = "color"}
			{component = "texcoord" type = "float2" name = "size"}
		]
		vertex_writers = [
			{type = "copy_vector3" source = "position" dest = "position"}
			{type = "write_int" dest = "color" value = -2147450880}
			{type = "copy_float" source = "size" dest = "size"}
			{type = "write_float" dest = "size" value = 1 offset = 1}
		]
	}]
}])");
    system = default_allocator()->make_new<ParticleSystem>(*default_allocator(), effect, IDENTITY, 1, nullptr, nullptr,
                                                           0, nullptr, nullptr);
    system->update(DT);
    camera = IDENTITY;
    camera.v[13] = -10;
  }
  ~Billboards() {
    default_allocator()->make_delete(system);
    default_allocator()->deallocate(effect);
  }
  void* effect;
  ParticleSystem* system;
  Matrix4x4 camera;
};

void BM_BillboardFillAndSort(benchmark::State& state) {
  Billboards b;
  BillboardVisualizer& v = *b.system->visualizers()[0];
  for (auto _ : state)
    benchmark::DoNotOptimize(v.fill_vertices(0.5f, b.camera));
  state.SetItemsProcessed(state.iterations() * BILLBOARDS);
}
BENCHMARK(BM_BillboardFillAndSort)->Unit(benchmark::kMicrosecond);

void BM_BillboardStdSortAndLoop(benchmark::State& state) {
  Billboards b;
  CloudInstance& c = *b.system->clouds()[0];
  const Float4* p = c.view().vectors(0);
  const f32* size = c.view().floats(16);
  std::vector<u8> vertices(BILLBOARDS * STRIDE);
  struct Key {
    f32 depth;
    u32 index;
  };
  std::vector<Key> keys(BILLBOARDS);
  const Matrix4x4& m = b.camera;
  for (auto _ : state) {
    for (u32 i = 0; i < c.count; ++i)
      keys[i] = {(p[i].x - m.v[12]) * m.v[4] + (p[i].y - m.v[13]) * m.v[5] + (p[i].z - m.v[14]) * m.v[6], i};
    std::sort(keys.begin(), keys.begin() + c.count, [](const Key& x, const Key& y) { return x.depth < y.depth; });
    for (u32 i = 0; i < c.count; ++i) {
      const u32 k = keys[i].index;
      u8* out = vertices.data() + i * STRIDE;
      memcpy(out, &p[k], 12);
      memcpy(out + 12, &COLOR, 4);
      memcpy(out + 16, &size[k], 4);
      const f32 one = 1.f;
      memcpy(out + 20, &one, 4);
    }
    benchmark::DoNotOptimize(vertices.data());
  }
  state.SetItemsProcessed(state.iterations() * BILLBOARDS);
}
BENCHMARK(BM_BillboardStdSortAndLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
