// The animation player's frame: 1,000 looping instances of a 64-track animation, each advanced by
// 1/60 s and evaluated through the job module on pools of 0, 2 and 6 workers, against an OpenMP
// parallel loop (as many threads as the pool has, the caller included) that runs the kernel
// compiled here over the same records in chunks of the job system's size. And one chunk of those
// records through the module's export against the same kernel called in-process.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstring>
#include <vector>

#include "bench/support/thread_pool_main.h"
#include "engine/animation/animation_player.h"
#include "engine/animation/interleaved_animation.h"
#include "foundation/thread/dll_repository.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "job_modules/pose_driver/animation_player_kernel.h"
#include "tests/engine/animation/curve_keys.h"

namespace tundra {
namespace {

namespace ia = interleaved_animation;

constexpr u32 INSTANCES = 1000, TRACKS = 64, CHUNK = 50;
constexpr f32 FRAME = 1.0f / 60.0f;

// A packed stream of 64 generated tracks over 10 s, fitted within 0.001.
struct Stream {
  Stream() {
    Allocator& a = *default_allocator();
    AnimationCurves sampled(a), fitted(a);
    test::generated_curves(sampled, TRACKS, 10.0f, a, 0.2f);
    Tolerances tolerances(a);
    tolerances[String(a, "")] = {0.001f, 0.001f, true, true};
    animation_processing::fit(sampled, fitted, tolerances);
    u32 size = 0;
    bytes = ia::build_stream(fitted, a, size, tolerances);
  }
  ~Stream() { default_allocator()->deallocate(bytes); }
  void* bytes;
};

void player_update(benchmark::State& state) {
  Stream stream;
  ThreadPool pool(u32(state.range(0)), *bench::registry, *bench::profiler);
  pool.add_thread(u32(current_thread_id()));
  JobManager jobs(pool);
  AnimationPlayer player(jobs);
  std::vector<u32> handles(INSTANCES);
  for (u32 i = 0; i < INSTANCES; ++i) {
    handles[i] = player.unshare(player.play(stream.bytes, true));
    player.set_time(handles[i], f32(i % 600) * FRAME);  // spread over the animation
  }
  player.update();  // decodes up to those times: the frames measured decode one frame's keys
  for (auto _ : state) {
    for (u32 h : handles)
      player.set_delta(h, FRAME);
    player.update();
    bench::profiler->update();
  }
  for (u32 h : handles)
    player.release(h);
  state.SetItemsProcessed(i64(state.iterations()) * INSTANCES);
}
BENCHMARK(player_update)->Arg(0)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same instances as plain records: decode states, poses, cursors and times.
struct Records {
  explicit Records(const Stream& stream) : in(INSTANCES), out(INSTANCES), q(INSTANCES * TRACKS), p(INSTANCES * TRACKS) {
    f32 length;
    u32 tracks;
    const void* start = ia::read_header(stream.bytes, length, tracks);
    for (u32 i = 0; i < INSTANCES; ++i) {
      AnimationPlayerJobInput& r = in[i];
      memset(&r, 0, sizeof r);
      r.length = length;
      r.loop = 1;
      r.track_count = tracks;
      r.stream_start = start;
      r.state = ia::create_unpack_state(*default_allocator(), tracks);
      r.cursor = ia::unpack_sync(*r.state, start);
      r.rotations = &q[i * TRACKS];
      r.positions = &p[i * TRACKS];
      r.time = f32(i % 600) * FRAME;
    }
    // As the player's first update: decoded up to those times, so that the frames measured
    // decode one frame's keys.
    Chunk c;
    chunk(0, INSTANCES, c);
    animation_player_kernel(c.chunk);
    advance();
  }
  ~Records() {
    for (AnimationPlayerJobInput& r : in)
      default_allocator()->deallocate(r.state);
  }
  // A chunk of records [first, first + count) as the job system hands it over.
  struct Chunk {
    WorkloadStream streams[2];
    JobChunk chunk;
  };
  void chunk(u32 first, u32 count, Chunk& c) {
    c.streams[0] = {&in[first], count, sizeof(AnimationPlayerJobInput), ANIMATION_PLAYER_INPUT, 0};
    c.streams[1] = {&out[first], count, sizeof(AnimationPlayerJobOutput), ANIMATION_PLAYER_OUTPUT, 0};
    c.chunk = {{1, 1, &c.streams[0], nullptr}, {1, 1, &c.streams[1], nullptr}, count};
  }
  void advance() {
    for (u32 i = 0; i < INSTANCES; ++i) {
      in[i].time = out[i].time + FRAME;
      in[i].loops = out[i].loops;
      in[i].cursor = out[i].cursor;
    }
  }
  std::vector<AnimationPlayerJobInput> in;
  std::vector<AnimationPlayerJobOutput> out;
  std::vector<Quaternion> q;
  std::vector<Vector3> p;
};

void openmp_kernel_loop(benchmark::State& state) {
  Stream stream;
  Records records(stream);
  const int threads = int(state.range(0)) + 1;
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(dynamic)
    for (u32 c = 0; c < INSTANCES / CHUNK; ++c) {
      Records::Chunk chunk;
      records.chunk(c * CHUNK, CHUNK, chunk);
      animation_player_kernel(chunk.chunk);
    }
    records.advance();
  }
  state.SetItemsProcessed(i64(state.iterations()) * INSTANCES);
}
BENCHMARK(openmp_kernel_loop)->Arg(0)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond)->UseRealTime();

using ChunkKernel = void (*)(const JobChunk*);

void one_chunk(benchmark::State& state, ChunkKernel kernel) {
  Stream stream;
  Records records(stream);
  for (auto _ : state) {
    Records::Chunk chunk;
    records.chunk(0, INSTANCES, chunk);
    kernel(&chunk.chunk);
    records.advance();
  }
  state.SetItemsProcessed(i64(state.iterations()) * INSTANCES);
}

void chunk_through_module(benchmark::State& state) {
  DllRepository& modules = dll_repository();
  // The export takes the descriptor as one pointer, however the repository types it.
  one_chunk(state, reinterpret_cast<ChunkKernel>(reinterpret_cast<void (*)()>(modules.kernel(modules.index("job_pose_driver")))));
}
BENCHMARK(chunk_through_module)->Unit(benchmark::kMicrosecond);

void chunk_in_process(benchmark::State& state) {
  one_chunk(state, [](const JobChunk* chunk) { animation_player_kernel(*chunk); });
}
BENCHMARK(chunk_in_process)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
