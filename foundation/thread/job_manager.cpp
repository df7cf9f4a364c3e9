#include "foundation/thread/job_manager.h"

#include <atomic>
#include <new>

#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/memory_utilities.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/thread/thread_pool.h"

namespace tundra {

namespace {

// Everything the chunks of one run need, in one block of the "thread" allocator: this header,
// the chunk records, then the chunks' stream lists. The header is also the allocator of those
// lists: it hands out the rest of the block while the chunks are built on the submitting thread
// and takes nothing back (the lists go with the block). Once the chunks are built it is sealed:
// a list that a kernel makes grow (a stream it appends) moves to the "thread" allocator, from
// which the chunk's end frees it.
//
// The run's pool jobs, no more of them than the pool has threads, each take the next chunk that
// no job has taken until none is left; so a thread woken for the run pays its wake-up once, not
// once per chunk, and a thread that comes late finds nothing and returns. The last job to finish
// frees the block.
struct RunBlock final : Allocator {
  RunBlock(char* lists, char* end, u32 chunk_count, u32 job_count, WorkloadKernel k)
      : Allocator(nullptr), next(lists), end(end), chunk_count(chunk_count), jobs_left(job_count), kernel(k) {}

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

  JobDescriptor* chunks() { return reinterpret_cast<JobDescriptor*>(this + 1); }

  char* next;
  char* end;
  u32 chunk_count;
  std::atomic<u32> next_chunk{0};
  std::atomic<u32> jobs_left;
  WorkloadKernel kernel;
};

void run_chunks(const JobContext* context) {
  RunBlock* block = static_cast<RunBlock*>(context->data);
  for (;;) {
    const u32 i = block->next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (i >= block->chunk_count)
      break;
    JobDescriptor* chunk = block->chunks() + i;
    block->kernel(WorkloadStreams(chunk));
    chunk->~JobDescriptor();
  }
  if (block->jobs_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
    thread_allocator()->make_delete(block);
}

}  // namespace

u32 JobManager::run(Workload& workload, const WorkloadSplit* split) {
  const WorkloadSplit s = split ? *split : WorkloadSplit(workload);
  const u32 n = s.num_chunks();
  if (n == 0)
    return NO_KEY;
  const u32 threads = _pool->worker_count();
  const u32 job_count = threads == 0 ? 1 : (n < threads ? n : threads);
  // The key starts held by the submitter, so jobs that finish while later ones are queued cannot
  // complete it early.
  const u32 key = _pool->new_completion_key();
  const u32 inputs = workload._inputs.size();
  const u32 outputs = workload._outputs.size();
  static_assert(sizeof(RunBlock) % alignof(JobDescriptor) == 0);
  const u64 lists = u64(n) * (inputs + outputs) * sizeof(WorkloadStream) + 2 * alignof(WorkloadStream);
  const u64 size = sizeof(RunBlock) + u64(n) * sizeof(JobDescriptor) + lists;
  XASSERT_MSG(size < 0xFFFFFFFFu, "workload too large");
  char* memory = static_cast<char*>(thread_allocator()->allocate(u32(size), alignof(RunBlock)));
  char* first_list = memory + sizeof(RunBlock) + u64(n) * sizeof(JobDescriptor);
  RunBlock* block = new (memory) RunBlock(first_list, memory + size, n, job_count, workload._kernel);
  for (u32 i = 0; i < n; ++i) {
    JobDescriptor* chunk = new (block->chunks() + i) JobDescriptor(*block);
    chunk->_inputs.set_capacity(inputs);
    chunk->_outputs.set_capacity(outputs);
    chunk->_inputs = workload._inputs;
    chunk->_outputs = workload._outputs;
    chunk->_count = workload._count;
    s.chunk(i, *chunk);
  }
  block->seal();
  // Identical jobs, queued in batches from a small array.
  constexpr u32 BATCH = 16;
  const Job job{run_chunks, block, workload._name, workload._priority};
  Job jobs[BATCH];
  for (Job& j : jobs)
    j = job;
  for (u32 queued = 0; queued < job_count;) {
    const u32 batch = job_count - queued < BATCH ? job_count - queued : BATCH;
    _pool->add_jobs(key, batch, jobs);
    queued += batch;
  }
  _pool->job_done(key);
  return key;
}

void JobManager::wait(u32 key) { _pool->wait(key); }

u32 JobManager::run_on_all_threads(const Job& job) { return _pool->run_on_all_threads(job); }

}  // namespace tundra
