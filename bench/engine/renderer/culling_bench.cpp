// The "frustum_culling_job" workload on the job manager against an OpenMP parallel for that runs
// the same kernel over the same entries, each side with the same number of threads: the pool is
// built with `workers` threads plus the calling thread as a member, OpenMP with workers + 1.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <random>
#include <vector>

#include "bench/support/thread_pool_main.h"
#include "engine/renderer/culling_list.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"

namespace tundra {
namespace {

constexpr u32 ENTRIES = 100000;

// Spheres scattered around a camera at the origin looking down +y (90 degrees, 1 to 101), about
// half of them inside its frustum.
struct Scene {
  Scene() : camera(1.f, 101.f, 3.14159265f / 2, 1.f), list(*default_allocator()), out(*default_allocator()) {
    camera.update_projection(1.f, 1.f, 1.f);
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> across(-120.f, 120.f), ahead(-20.f, 140.f), radius(0.1f, 3.f);
    for (u32 i = 0; i < ENTRIES; ++i) {
      CullEntry e = {};
      e.owner_type = 2;
      e.owner_handle = i;
      e.world.v[0] = e.world.v[5] = e.world.v[10] = e.world.v[15] = 1.f;
      e.world.v[12] = across(random);
      e.world.v[13] = ahead(random);
      e.world.v[14] = across(random) * 0.5f;
      e.radius = radius(random);
      e.flags = CullEntry::VISIBLE;
      list.add(e, {nullptr, 0});
    }
    out.resize(ENTRIES);
  }
  RenderCamera camera;
  CullingList list;
  Vector<CullEntry> out;
};

void culling_job_manager(benchmark::State& state) {
  const u32 workers = u32(state.range(0));
  Scene scene;
  ThreadPool pool(workers, *bench::registry, *bench::profiler);
  pool.add_thread(u32(current_thread_id()));
  JobManager jobs(pool);
  for (auto _ : state) {
    jobs.wait(scene.list.frustum_cull(jobs, scene.camera.planes, scene.out));
    bench::profiler->update();
  }
  state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(culling_job_manager)->Arg(0)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The kernel called once per thread on an even share of the entries, as a static schedule.
void culling_openmp(benchmark::State& state) {
  const int threads = int(state.range(0)) + 1;
  Scene scene;
  std::vector<JobDescriptor> chunks;
  chunks.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    const u32 first = u32(u64(ENTRIES) * t / threads), end = u32(u64(ENTRIES) * (t + 1) / threads);
    chunks.emplace_back(*default_allocator());
    WorkloadStreams s(&chunks.back());
    s.set_input(0, {&scene.list.entry(first), end - first, sizeof(CullEntry)});
    s.set_output(1, {&scene.out[first], end - first, sizeof(CullEntry)});
    s.set_input(2, {scene.camera.planes, PLANE_COUNT, 0});
    chunks.back()._count = end - first;
  }
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int t = 0; t < threads; ++t)
      frustum_culling_kernel(WorkloadStreams(&chunks[t]));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(culling_openmp)->Arg(0)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
