/*
 * Checks how a Workload is cut into chunks, how its streams are moved to each chunk, and how a
 * JobManager runs the chunks on a ThreadPool. The first tests need no threads: WorkloadSplit
 * writes each chunk into a JobDescriptor copied from the workload, and the test reads that copy
 * back. The later ones set a kernel and streams, call run() and pass the key it returns to wait().
 * Results may be read only after wait(), and the memory the streams point at must live until then.
 */
#include "foundation/thread/workload.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "tests/foundation/thread/thread_fixture.h"

namespace tundra {
namespace {

using WorkloadTest = test::ThreadTest;

TEST_F(WorkloadTest, ChunkingTable) {
  struct Case {
    u32 items;
    u32 minimum;
    u32 chunk_size;
    u32 chunks;
    u32 last_first;
    u32 last_count;
  };
  // The rows follow one rule: the chunk size is the larger of the minimum (20 when it is given as
  // 0) and items / 20 rounded down. With 419 items, 419 / 20 = 20, so there are 21 chunks and the
  // last holds 19 items from item 400. With 420 the size becomes 21 and 20 chunks are enough.
  const Case cases[] = {
      {0, 0, 20, 0, 0, 0},        {1, 0, 20, 1, 0, 1},          {19, 0, 20, 1, 0, 19},
      {20, 0, 20, 1, 0, 20},      {21, 0, 20, 2, 20, 1},        {45, 0, 20, 3, 40, 5},
      {400, 0, 20, 20, 380, 20},  {401, 0, 20, 21, 400, 1},     {419, 0, 20, 21, 400, 19},
      {420, 0, 21, 20, 399, 21},  {1000, 0, 50, 20, 950, 50},   {1000, 100, 100, 10, 900, 100},
      {1001, 100, 100, 11, 1000, 1}, {5, 1, 1, 5, 4, 1},        {1000000, 0, 50000, 20, 950000, 50000},
  };
  // Only the address of this array matters. The stream claims c.items entries, but the test
  // computes with the chunk pointers and reads nothing through them.
  u32 items[1] = {0};
  for (const Case& c : cases) {
    Workload w("table", 0);
    w.set_count(c.items);
    w.streams().set_input(0, {items, c.items, 4});
    const WorkloadSplit split(w, c.minimum);
    EXPECT_EQ(split.chunk_size(), c.chunk_size) << c.items << "/" << c.minimum;
    ASSERT_EQ(split.num_chunks(), c.chunks) << c.items << "/" << c.minimum;
    // Running end of the chunks seen so far. Each chunk must start exactly here, which rules out
    // gaps and overlaps, and the final sum must be the item count.
    u32 covered = 0;
    for (u32 i = 0; i < c.chunks; ++i) {
      JobDescriptor copy(w);
      split.chunk(i, copy);
      // Turns the chunk's data pointer back into an item index: with a stride of 4, a pointer 80
      // bytes past the array means item 20.
      const u32 first = u32((uintptr_t(copy._inputs[0].data) - uintptr_t(items)) / 4);
      EXPECT_EQ(first, covered) << c.items << " chunk " << i;
      covered += copy._count;
      if (i + 1 == c.chunks) {
        EXPECT_EQ(first, c.last_first) << c.items;
        EXPECT_EQ(copy._count, c.last_count) << c.items;
      }
    }
    EXPECT_EQ(covered, c.items);
  }
}

// 45 items make chunks that start at items 0, 20 and 40. An ordinary stream moves by stride times
// first item, so chunk 1 of input 0 starts 80 * 20 = 1600 bytes in, and a stride of 0 leaves every
// chunk at the base. A per-chunk stream moves by stride times chunk index, so chunk 2 of output 2
// starts 8 bytes in. The count still describes the whole stream.
TEST_F(WorkloadTest, StreamsAdvanceByChunkOrByFirstItem) {
  Workload w("streams", 0);
  w.set_count(45);
  char* base = reinterpret_cast<char*>(0x10000);
  w.streams().set_input(0, {base, 45, 80});
  w.streams().set_input(1, {base, 1, 0});
  w.streams().set_output(2, {base, 3, 4}, true);
  const WorkloadSplit split(w);
  const u32 firsts[] = {0, 20, 40};
  for (u32 i = 0; i < 3; ++i) {
    JobDescriptor copy(w);
    split.chunk(i, copy);
    WorkloadStreams s(&copy);
    EXPECT_EQ(s.input(0).data, base + 80 * firsts[i]);
    EXPECT_EQ(s.input(0).count, 45u);
    EXPECT_EQ(s.input(1).data, base);
    EXPECT_EQ(s.output(2).data, base + 4 * i);
    EXPECT_EQ(s.output(2).stride, 4u);
  }
}

// Setting a uid that is already in the list overwrites data, count and stride in place, but the
// flag from the first call stays, even though the second passes false. Inputs and outputs are
// searched separately: uid 2 exists as an input and is still not found as an output.
TEST_F(WorkloadTest, SettingAStreamAgainKeepsItsPerChunkFlag) {
  Workload w("set", 0);
  int a = 0, b = 0;
  w.streams().set_input(2, {&a, 1, 4}, true);
  w.streams().set_input(3, {&a, 1, 4});
  w.streams().set_input(2, {&b, 7, 8}, false);
  ASSERT_EQ(w._inputs.size(), 2u);
  EXPECT_EQ(w._inputs[0].uid, 2);
  EXPECT_EQ(w._inputs[0].data, &b);
  EXPECT_EQ(w._inputs[0].count, 7u);
  EXPECT_EQ(w._inputs[0].stride, 8u);
  EXPECT_EQ(w._inputs[0].per_chunk, 1);
  EXPECT_TRUE(w._outputs.empty());
  EXPECT_FATAL(w.streams().input(7), "[Workload] Can't find stream with uid: 7");
  EXPECT_FATAL(w.streams().output(2), "[Workload] Can't find stream with uid: 2");
}

// Shared by kernels on several threads, so a kernel holds the mutex while it appends.
struct ChunkLog {
  std::mutex mutex;
  std::vector<std::pair<u32, u32>> chunks;  // first item, count
};

// The stream pointers already stand at the chunk's first item, so the loop counts from 0 in every
// chunk. Output 2 is per chunk, which gives each call a slot of its own to write without a lock.
void square_kernel(WorkloadStreams s) {
  const WorkloadStream& in = s.input(0);
  const WorkloadStream& out = s.output(1);
  ChunkLog* log = static_cast<ChunkLog*>(s.input(9).data);
  const u32* src = static_cast<const u32*>(in.data);
  u32* dst = static_cast<u32*>(out.data);
  for (u32 i = 0; i < s.count(); ++i)
    dst[i] = src[i] * src[i];
  static_cast<u32*>(s.output(2).data)[0] = s.count();
  std::lock_guard<std::mutex> lock(log->mutex);
  // The test fills the input with in[i] = i, so src[0] is also the index of the chunk's first
  // item.
  log->chunks.emplace_back(src[0], s.count());
}

TEST_F(WorkloadTest, KernelsSeeTheirChunkAndTheWorkloadMayGoAfterRun) {
  ThreadPool pool(2, registry, profiler);
  pool.add_thread(u32(current_thread_id()));
  JobManager jobs(pool);
  std::vector<u32> in(45), out(45, 0), per_chunk(3, 0);
  for (u32 i = 0; i < 45; ++i)
    in[i] = i;
  ChunkLog log;
  u32 key;
  {
    // The workload is destroyed at the end of this block, possibly before its chunks have run, so
    // the run may not depend on it. The vectors and the log are declared outside because the
    // kernels use them until wait() returns.
    Workload w("square", 3);
    w.set_count(45);
    w.set_kernel(square_kernel);
    w.streams().set_input(0, {in.data(), 45, 4});
    w.streams().set_input(9, {&log, 1, 0});
    w.streams().set_output(1, {out.data(), 45, 4});
    w.streams().set_output(2, {per_chunk.data(), 3, 4}, true);
    key = jobs.run(w);
  }
  jobs.wait(key);
  for (u32 i = 0; i < 45; ++i)
    EXPECT_EQ(out[i], i * i);
  EXPECT_EQ(per_chunk, (std::vector<u32>{20, 20, 5}));
  // Chunks may finish in any order, so the log is sorted before it is compared.
  std::sort(log.chunks.begin(), log.chunks.end());
  EXPECT_EQ(log.chunks, (std::vector<std::pair<u32, u32>>{{0, 20}, {20, 20}, {40, 5}}));
}

// A kernel may set streams on its own chunk's copy; one it appends makes that copy's list grow
// beyond what the run laid out for it, and the memory comes back when the chunk ends (the
// fixture checks the "thread" allocator).
void appending_kernel(WorkloadStreams s) {
  u32* sum = static_cast<u32*>(s.output(0).data);
  // Uids 1 to 3 are new to the inputs, so each call appends. Adding through input 3 afterwards
  // shows that the grown list can still be read.
  for (i32 uid = 1; uid <= 3; ++uid)
    s.set_input(uid, {sum, 1, 4});
  *static_cast<u32*>(s.input(3).data) += s.count();
}

TEST_F(WorkloadTest, AKernelMayAppendStreamsToItsChunk) {
  ThreadPool pool(2, registry, profiler);
  pool.add_thread(u32(current_thread_id()));
  JobManager jobs(pool);
  std::vector<u32> sums(3, 0);
  Workload w("append", 0);
  w.set_count(45);
  w.set_kernel(appending_kernel);
  w.streams().set_output(0, {sums.data(), 3, 4}, true);
  jobs.wait(jobs.run(w));
  EXPECT_EQ(sums, (std::vector<u32>{20, 20, 5}));
}

// With no items no chunk is made, and run() returns the key 4294967295, on which wait() returns
// although the pool has no workers. No streams are set, so square_kernel would report an error at
// its first lookup if it were called.
TEST_F(WorkloadTest, AnEmptyWorkloadQueuesNothing) {
  ThreadPool pool(0, registry, profiler);
  pool.add_thread(u32(current_thread_id()));
  JobManager jobs(pool);
  Workload w("empty", 0);
  w.set_kernel(square_kernel);
  const u32 key = jobs.run(w);
  EXPECT_EQ(key, 4294967295u);
  jobs.wait(key);
}

// A run of many chunks: every chunk runs once, and the pool runs them in no more jobs than it has
// threads (each job takes chunks until none is left), so a woken thread costs one wake-up per run.
void mark_chunk(WorkloadStreams s) {
  std::atomic<u32>* marks = static_cast<std::atomic<u32>*>(s.output(0).data);
  marks->fetch_add(1);
}

TEST_F(WorkloadTest, ChunksAreSharedByNoMoreJobsThanThreads) {
  for (u32 workers : {0u, 3u}) {
    ThreadPool pool(workers, registry, profiler);
    pool.add_thread(u32(current_thread_id()));
    JobManager jobs(pool);
    std::vector<std::atomic<u32>> marks(20);
    Workload w("mark_chunk", 0);
    // 10000 / 20 gives chunks of 500 items, so 20 chunks, one for each mark.
    w.set_count(10000);
    w.set_kernel(mark_chunk);
    w.streams().set_output(0, {marks.data(), 20, sizeof(std::atomic<u32>)}, true);
    profiler.update();
    jobs.wait(jobs.run(w, nullptr));
    for (u32 i = 0; i < 20; ++i)
      EXPECT_EQ(marks[i].load(), 1u) << workers << " chunk " << i;
    Vector<ProfilerEvent> events(allocator);
    profiler.copy_events(events);
    // A job opens a profiler scope under the workload's name, so counting the BEGIN events counts
    // the jobs. The test thread was added to the pool, hence the limit of workers + 1: exactly one
    // job with no workers, one to four with three.
    u32 scopes = 0;
    for (const ProfilerEvent& e : events)
      scopes += e.type == ProfilerEvent::BEGIN && strcmp(e.name, "mark_chunk") == 0 ? 1 : 0;
    EXPECT_GE(scopes, 1u) << workers;
    EXPECT_LE(scopes, workers + 1) << workers;
  }
}

struct AllThreads {
  std::mutex mutex;
  std::vector<void*> data;
};
// note_data gets only the job's data pointer, which is the token under test, so it finds the
// shared list through this global. It points at a local of the test and is valid only while that
// test runs.
AllThreads* g_all = nullptr;

void note_data(const JobContext* c) {
  std::lock_guard<std::mutex> lock(g_all->mutex);
  g_all->data.push_back(c->data);
}

// Two workers and the added test thread make three calls, each with the same data pointer. The
// list is read without the lock because wait() returns only when all of them are done.
TEST_F(WorkloadTest, RunOnAllThreadsThroughTheJobManager) {
  ThreadPool pool(2, registry, profiler);
  pool.add_thread(u32(current_thread_id()));
  JobManager jobs(pool);
  AllThreads all;
  g_all = &all;
  int token = 0;
  const u32 key = jobs.run_on_all_threads(Job{note_data, &token, "all", 0});
  jobs.wait(key);
  EXPECT_EQ(all.data, (std::vector<void*>(3, &token)));
}

}  // namespace
}  // namespace tundra
