#include "foundation/thread/job_manager.h"

#include <atomic>
#include <new>

#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/memory_utilities.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/thread/thread_pool.h"

namespace tundra {

namespace {

struct RunBlock;

// A queued chunk: its run's block and the chunk's own descriptor.
struct ChunkJob {
  RunBlock* block;
  JobDescriptor streams;
};

// Everything the chunks of one run need, in one block of the "thread" allocator: this header,
// the chunk records, then the chunks' stream lists. The header is also the allocator of those
// lists: it hands out the rest of the block while the chunks are built on the submitting thread
// and takes nothing back (the lists go with the block). Once the chunks are built it is sealed:
// a list that a kernel makes grow (a stream it appends) moves to the "thread" allocator, from
// which the chunk's end frees it. The last chunk to finish frees the block.
struct RunBlock final : Allocator {
  RunBlock(char* lists, char* end, u32 chunk_count, WorkloadKernel k)
      : Allocator(nullptr), next(lists), end(end), remaining(chunk_count), kernel(k) {}

  void* allocate(u32 size, u32 align) override {
    char* p = reinterpret_cast<char*>(memory_utilities::align_up(uintptr_t(next), align));
    if (p + size > end)
      return thread_allocator()->allocate(size, align);
    next = p + size;
    return p;
  }
  void deallocate(void* p) override {
    if (p && (uintptr_t(p) < uintptr_t(this) || uintptr_t(p) >= uintptr_t(end)))
      thread_allocator()->deallocate(p);
  }
  // After the chunks are built; from then on the block is only read.
  void seal() { next = end; }

  ChunkJob* chunks() { return reinterpret_cast<ChunkJob*>(this + 1); }

  char* next;
  char* end;
  std::atomic<u32> remaining;
  WorkloadKernel kernel;
};

void run_chunk(const JobContext* context) {
  ChunkJob* chunk = static_cast<ChunkJob*>(context->data);
  RunBlock* block = chunk->block;
  block->kernel(WorkloadStreams(&chunk->streams));
  chunk->~ChunkJob();
  if (block->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
    thread_allocator()->make_delete(block);
}

}  // namespace

u32 JobManager::run(Workload& workload, const WorkloadSplit* split) {
  const WorkloadSplit s = split ? *split : WorkloadSplit(workload);
  const u32 n = s.num_chunks();
  if (n == 0)
    return NO_KEY;
  // The key starts held by the submitter, so chunks that finish while later ones are queued
  // cannot complete it early.
  const u32 key = _pool->new_completion_key();
  const u32 inputs = workload._inputs.size();
  const u32 outputs = workload._outputs.size();
  static_assert(sizeof(RunBlock) % alignof(ChunkJob) == 0);
  const u64 lists = u64(n) * (inputs + outputs) * sizeof(WorkloadStream) + 2 * alignof(WorkloadStream);
  const u64 size = sizeof(RunBlock) + u64(n) * sizeof(ChunkJob) + lists;
  XASSERT_MSG(size < 0xFFFFFFFFu, "workload too large");
  char* memory = static_cast<char*>(thread_allocator()->allocate(u32(size), alignof(RunBlock)));
  char* first_list = memory + sizeof(RunBlock) + u64(n) * sizeof(ChunkJob);
  RunBlock* block = new (memory) RunBlock(first_list, memory + size, n, workload._kernel);
  TempAllocator ta;
  Vector<Job> jobs(ta);
  jobs.set_capacity(n);
  for (u32 i = 0; i < n; ++i) {
    ChunkJob* chunk = new (block->chunks() + i) ChunkJob{block, JobDescriptor(*block)};
    chunk->streams._inputs.set_capacity(inputs);
    chunk->streams._outputs.set_capacity(outputs);
    chunk->streams._inputs = workload._inputs;
    chunk->streams._outputs = workload._outputs;
    chunk->streams._count = workload._count;
    s.chunk(i, chunk->streams);
    jobs.push_back(Job{run_chunk, chunk, workload._name, workload._priority});
  }
  block->seal();
  _pool->add_jobs(key, n, jobs.data());
  _pool->job_done(key);
  return key;
}

void JobManager::wait(u32 key) { _pool->wait(key); }

u32 JobManager::run_on_all_threads(const Job& job) { return _pool->run_on_all_threads(job); }

}  // namespace tundra
