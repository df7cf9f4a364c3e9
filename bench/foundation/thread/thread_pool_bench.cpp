// The pool against OpenMP and oneTBB. Every side gets the same number of threads: the pool is
// built with threads - 1 workers plus the calling thread as a member.

#include <benchmark/benchmark.h>
#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <cmath>
#include <vector>

#include "bench/support/thread_pool_main.h"
#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"

namespace tundra {
namespace {

// A pool of `threads` threads: threads - 1 workers and the caller.
struct Pool {
  explicit Pool(u32 threads) : pool(threads - 1, *bench::registry, *bench::profiler), jobs(pool) {
    pool.add_thread(u32(current_thread_id()));
  }
  ThreadPool pool;
  JobManager jobs;
};

void empty_job(const JobContext*) {}

// Batches of empty jobs under one key, waited for by the submitting member thread.
void BM_EmptyJobs(benchmark::State& state) {
  const u32 threads = u32(state.range(0));
  constexpr u32 BATCH = 10000;
  Pool p(threads);
  std::vector<Job> jobs(BATCH, Job{empty_job, nullptr, "empty", 0});
  for (auto _ : state) {
    const u32 key = p.pool.new_completion_key();
    p.pool.add_jobs(key, BATCH, jobs.data());
    p.pool.job_done(key);
    p.pool.wait(key);
    bench::profiler->update();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.counters["jobs_per_s_per_thread"] =
      benchmark::Counter(double(state.iterations()) * BATCH / threads, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmptyJobs)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->UseRealTime();

// The same batches under oneTBB: empty tasks spawned into a task group of an arena of `threads`
// threads and waited for by the submitting thread.
void BM_EmptyJobsTbb(benchmark::State& state) {
  const u32 threads = u32(state.range(0));
  constexpr u32 BATCH = 10000;
  tbb::task_arena arena(static_cast<int>(threads));
  tbb::task_group group;
  for (auto _ : state) {
    arena.execute([&] {
      for (u32 i = 0; i < BATCH; ++i)
        group.run([] {});
      group.wait();
    });
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.counters["jobs_per_s_per_thread"] =
      benchmark::Counter(double(state.iterations()) * BATCH / threads, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmptyJobsTbb)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->UseRealTime();

// Empty jobs submitted one at a time (one add_jobs each), the way small jobs arrive in a frame.
void BM_EmptyJobsOneByOne(benchmark::State& state) {
  const u32 threads = u32(state.range(0));
  constexpr u32 BATCH = 10000;
  Pool p(threads);
  const Job job{empty_job, nullptr, "empty", 0};
  for (auto _ : state) {
    const u32 key = p.pool.new_completion_key();
    for (u32 i = 0; i < BATCH; ++i)
      p.pool.add_jobs(key, 1, &job);
    p.pool.job_done(key);
    p.pool.wait(key);
    bench::profiler->update();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_EmptyJobsOneByOne)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->UseRealTime();

// One job, submitted and waited for. With a member caller the caller may run it itself; a
// non-member caller must have a worker wake up, run it and wake the caller.
void BM_SubmitToDone(benchmark::State& state) {
  const bool member = state.range(0) != 0;
  ThreadPool pool(1, *bench::registry, *bench::profiler);
  if (member)
    pool.add_thread(u32(current_thread_id()));
  const Job job{empty_job, nullptr, "empty", 0};
  u32 n = 0;
  for (auto _ : state) {
    const u32 key = pool.new_completion_key();
    pool.add_jobs(key, 1, &job);
    pool.job_done(key);
    pool.wait(key);
    if (++n % 4096 == 0)
      bench::profiler->update();
  }
  bench::profiler->update();
}
BENCHMARK(BM_SubmitToDone)->Arg(1)->Arg(0)->UseRealTime();

// The same latency under oneTBB: one task in an arena of two threads, waited for.
void BM_SubmitToDoneTbb(benchmark::State& state) {
  tbb::task_arena arena(2);
  tbb::task_group group;
  for (auto _ : state) {
    arena.execute([&] { group.run([] {}); });
    arena.execute([&] { group.wait(); });
  }
}
BENCHMARK(BM_SubmitToDoneTbb)->UseRealTime();

// The kernel: a few dozen flops per item, so the work is not bound by memory.
constexpr u32 ITEMS = 1000000;

inline f32 item_work(f32 x) {
  f32 y = x;
  for (int k = 0; k < 16; ++k)
    y = y * 0.999f + std::sqrt(y + 1.0f) * 0.001f;
  return y;
}

void kernel_range(const f32* in, f32* out, u32 first, u32 last) {
  for (u32 i = first; i < last; ++i)
    out[i] = item_work(in[i]);
}

struct KernelData {
  KernelData() : in(ITEMS), out(ITEMS) {
    for (u32 i = 0; i < ITEMS; ++i)
      in[i] = f32(i % 1000);
  }
  std::vector<f32> in, out;
};

void workload_kernel(WorkloadStreams s) {
  const f32* in = static_cast<const f32*>(s.input(0).data);
  f32* out = static_cast<f32*>(s.output(1).data);
  kernel_range(in, out, 0, s.count());
}

void BM_KernelSerial(benchmark::State& state) {
  KernelData d;
  for (auto _ : state) {
    kernel_range(d.in.data(), d.out.data(), 0, ITEMS);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * ITEMS);
}
BENCHMARK(BM_KernelSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelPool(benchmark::State& state) {
  const u32 threads = u32(state.range(0));
  KernelData d;
  Pool p(threads);
  Workload w("kernel_job", 0);
  w.set_count(ITEMS);
  w.set_kernel(workload_kernel);
  w.streams().set_input(0, {d.in.data(), ITEMS, 4});
  w.streams().set_output(1, {d.out.data(), ITEMS, 4});
  for (auto _ : state) {
    p.jobs.wait(p.jobs.run(w));
    bench::profiler->update();
  }
  state.SetItemsProcessed(state.iterations() * ITEMS);
}
BENCHMARK(BM_KernelPool)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelOpenMP(benchmark::State& state) {
  const int threads = int(state.range(0));
  KernelData d;
  const f32* in = d.in.data();
  f32* out = d.out.data();
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < int(ITEMS); ++i)
      out[i] = item_work(in[i]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * ITEMS);
}
BENCHMARK(BM_KernelOpenMP)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelTbb(benchmark::State& state) {
  const int threads = int(state.range(0));
  KernelData d;
  const f32* in = d.in.data();
  f32* out = d.out.data();
  tbb::task_arena arena(threads);
  for (auto _ : state) {
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<u32>(0, ITEMS), [&](const tbb::blocked_range<u32>& r) {
        kernel_range(in, out, r.begin(), r.end());
      });
    });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * ITEMS);
}
BENCHMARK(BM_KernelTbb)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
