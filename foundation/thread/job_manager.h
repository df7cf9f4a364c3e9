#pragma once

#include "foundation/thread/job.h"
#include "foundation/thread/workload.h"

namespace tundra {

class ThreadPool;

// How the engine runs workloads: each is cut into chunks, one pool job per chunk under one
// completion key. Holds no lock of its own.
class JobManager {
public:
  // What run returns for a workload without items: a key that never exists.
  static constexpr u32 NO_KEY = 0xffffffffu;

  explicit JobManager(ThreadPool& pool) : _pool(&pool) {}

  // Queues the workload's chunks and returns their key at once. Every chunk holds its own copy
  // of the stream lists, so the Workload may go as soon as this returns; the stream data must
  // live until wait returns.
  u32 run(Workload& workload, const WorkloadSplit* split = nullptr);
  // Returns when every chunk of the key has run; the caller runs queued jobs meanwhile.
  void wait(u32 key);
  // One copy of the job on every pool thread.
  u32 run_on_all_threads(const Job& job);

  ThreadPool& pool() const { return *_pool; }

private:
  ThreadPool* _pool;
};

}  // namespace tundra
