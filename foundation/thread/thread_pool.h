#pragma once

#include <atomic>

#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/thread/job.h"
#include "foundation/thread/job_ring.h"
#include "platform/os/critical_section.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"

namespace tundra {

class Profiler;
class ThreadRegistry;

// A thread waiting for a completion key; it lives on the waiting thread's stack.
struct CompletionWaiter {
  Event* event;
  CompletionWaiter* next;
};

// A live completion key: jobs not yet done under it and the threads waiting for it.
struct CompletionItem {
  u32 key;
  i32 pending;
  CompletionWaiter* waiters;
};

class ThreadPool;

// One pool thread: a started worker or a member thread that already existed (which takes part
// only while it waits). Member threads have no profiler of their own here and no handle.
struct Worker {
  explicit Worker(Allocator& a) : ring(a) {}
  u32 thread_id = 0;
  JobRing ring;
  ThreadPool* pool = nullptr;
  Profiler* profiler = nullptr;
  Event event{Event::AUTO_RESET};
  ThreadHandle handle = nullptr;
  // A started worker that found no job and sleeps (or is about to) until its event is set; under
  // the pool lock.
  bool sleeping = false;
};

// All parallel work of the engine runs here: worker threads the pool starts, plus member threads
// (main, renderer) that run jobs while they wait. Jobs carry a completion key that counts the
// jobs still outstanding under it; whoever waits for a key runs queued jobs meanwhile. Jobs reach
// threads through a global queue ordered by priority (then oldest key first) that any thread
// takes from, and through a private ring per thread for run_on_all_threads.
//
// A submission wakes only started workers that sleep, no more than it brings jobs, and every
// member thread (a member that is not waiting takes the wake when it next waits). A thread that
// finishes a job reports it done and takes its next job under one entry of the pool lock.
//
// Locks: the pool lock (heap, completion items, key counter) may be held while a ring lock is
// taken, never the other way round. Member threads are added during start-up, before work that
// they might take part in is submitted; room for MAX_MEMBER_THREADS of them is reserved up front,
// so the worker list never moves while threads read it.
class ThreadPool : public TraceAllocator {
public:
  static constexpr u32 MAX_MEMBER_THREADS = 8;

  // Starts worker_count worker threads ("worker_thread 0", ...) through the registry and returns
  // once each has made its thread profiler, so that no worker still builds an allocator while the
  // caller goes on (the memory report reads every allocator). 0 is valid: the member threads then
  // run everything while they wait.
  ThreadPool(u32 worker_count, ThreadRegistry& registry, Profiler& profiler);
  // Stops and joins the workers; jobs still queued are dropped.
  ~ThreadPool() noexcept(false) override;

  // (processor count - 2) workers, 0 on machines with two processors or fewer.
  static u32 default_worker_count();

  // Makes an existing thread a member.
  void add_thread(u32 thread_id);

  // A new key with one pending job: the submitter's hold, released with job_done.
  u32 new_completion_key();
  // Queues count jobs under key and wakes every thread.
  void add_jobs(u32 key, u32 count, const Job* jobs);
  // One job of the key has finished; the last one wakes the key's waiters.
  void job_done(u32 key);
  // One copy of the job for every pool thread under a new key, which it returns. A member
  // thread runs its copy when it next waits.
  u32 run_on_all_threads(const Job& job);
  // Returns when the key's jobs are all done (at once for a key that does not exist), running
  // queued jobs meanwhile.
  void wait(u32 key);
  // For member threads: returns when *event is signalled, running queued jobs meanwhile. The
  // pointer is read anew on every turn.
  void wait_and_help(Event* const* event);

  u32 worker_count() const { return _num_workers.load(std::memory_order_acquire); }

private:
  static void worker_main(void* worker);
  // Runs the job's function under its profiler scope; the caller reports it done.
  void run_function(const QueuedJob& job);
  void run_job(const QueuedJob& job);
  // Under the pool lock.
  CompletionItem* find_completion_item(u32 key);
  void finish_locked(u32 key);
  bool pop_heap_locked(QueuedJob& out);
  Worker* find_worker(u32 thread_id);
  void wake_all_workers();
  void wake_members();

  Vector<Worker*> _workers;
  std::atomic<u32> _num_workers{0};
  u32 _num_started = 0;
  std::atomic<u32> _num_ready{0};  // workers that have made their profiler
  Event _all_ready{Event::MANUAL_RESET};
  CriticalSection _lock;
  u32 _next_key = 0;
  Vector<QueuedJob> _heap;
  Vector<CompletionItem> _items;
  std::atomic<bool> _stopping{false};
  ThreadRegistry* _registry;
};

}  // namespace tundra
