#include "foundation/thread/job_manager.h"

#include "foundation/memory/temp_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/thread/thread_pool.h"

namespace tundra {

namespace {

// A queued chunk: the kernel and the chunk's own descriptor, on the "thread" allocator.
struct ChunkJob {
  WorkloadKernel kernel;
  JobDescriptor streams;
};

void run_chunk(const JobContext* context) {
  ChunkJob* chunk = static_cast<ChunkJob*>(context->data);
  chunk->kernel(WorkloadStreams(&chunk->streams));
  thread_allocator()->make_delete(chunk);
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
  TempAllocator ta;
  Vector<Job> jobs(ta);
  jobs.set_capacity(n);
  for (u32 i = 0; i < n; ++i) {
    ChunkJob* chunk = thread_allocator()->make_new<ChunkJob>(ChunkJob{workload._kernel, workload});
    s.chunk(i, chunk->streams);
    jobs.push_back(Job{run_chunk, chunk, workload._name, workload._priority});
  }
  _pool->add_jobs(key, n, jobs.data());
  _pool->job_done(key);
  return key;
}

void JobManager::wait(u32 key) { _pool->wait(key); }

u32 JobManager::run_on_all_threads(const Job& job) { return _pool->run_on_all_threads(job); }

}  // namespace tundra
