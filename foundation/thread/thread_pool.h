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

// A thread waiting for a completion key; it lives on the waiting thread's stack. done is set,
// then the event, under the pool lock when the key completes.
struct CompletionWaiter {
  Event* event;
  CompletionWaiter* next;
  std::atomic<bool> done{false};
};

// A live completion key: jobs not yet done under it and the threads waiting for it. Queued jobs
// point at their item, so finishing a job needs no lookup and no lock unless it is the last.
// Items are recycled through a free list; a key's number is never reused.
struct CompletionItem {
  u32 key = 0;
  std::atomic<i32> pending{0};
  CompletionWaiter* waiters = nullptr;  // under the pool lock
  CompletionItem* next_free = nullptr;  // under the pool lock
};

// A heap of queued jobs in the pool's order, under a lock of its own; its size can be read
// without the lock as a hint of whether there is anything to take.
struct alignas(64) JobQueue {
  explicit JobQueue(Allocator& a) : heap(a) {}
  Vector<QueuedJob> heap;
  CriticalSection lock;
  std::atomic<u32> size{0};
};

class ThreadPool;

// One pool thread: a started worker or a member thread that already existed (which takes part
// only while it waits). Member threads have no profiler of their own here and no handle.
struct Worker {
  explicit Worker(Allocator& a) : ring(a), queue(a) {}
  u32 thread_id = 0;
  u32 index = 0;  // in the pool's list
  JobRing ring;
  // Jobs this thread submits; the others take them from here when they run out of their own.
  JobQueue queue;
  ThreadPool* pool = nullptr;
  Profiler* profiler = nullptr;
  Event event{Event::AUTO_RESET};
  ThreadHandle handle = nullptr;
  // Sleeping (or about to) until its event is set, for want of jobs; under the idle lock.
  bool parked = false;
};

// All parallel work of the engine runs here: worker threads the pool starts, plus member threads
// (main, renderer) that run jobs while they wait. Jobs carry a completion key that counts the
// jobs still outstanding under it; whoever waits for a key runs queued jobs meanwhile.
//
// Every pool thread has a queue of its own, a heap ordered by priority (then oldest key first):
// what a pool thread submits goes there, what any other thread submits goes to a shared queue.
// A thread takes from its private ring (run_on_all_threads), then its own queue, then the shared
// one, and then from the other threads' queues, moving up to half of what it finds there into
// its own. So no lock is shared by every push and pop; order by priority holds within a queue.
//
// A thread that runs out of jobs spins a short while, offering its processor to other ready
// threads as it goes, and then sleeps; a submission wakes sleeping threads, no more than it brings
// jobs. Finishing a job takes no lock unless it is the key's last.
//
// Locks: the pool lock (key counter, completion items, waiters) may be held while a ring lock is
// taken, never the other way round; queue locks and the idle lock are taken alone. Member threads
// are added during start-up, before work that they might take part in is submitted; room for
// MAX_MEMBER_THREADS of them is reserved up front, so the worker list never moves while threads
// read it.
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
  // Queues count jobs under key and wakes up to count sleeping threads.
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
  // Runs the job and reports it done.
  void run_job(const QueuedJob& job);
  // One job of the item is finished; the last one completes the key.
  void finish(CompletionItem* item);
  // Under the pool lock.
  CompletionItem* find_completion_item(u32 key);
  CompletionItem* new_item_locked(u32 key, i32 pending);
  // The key's item with more_jobs added to its count; fatal when the key has none.
  CompletionItem* live_item(u32 key, u32 more_jobs);
  Worker* find_worker(u32 thread_id);
  // The next job for the calling thread (self is null for a thread outside the pool).
  bool take_job(Worker* self, QueuedJob& out);
  // The queue's first job.
  bool pop_top(JobQueue& queue, QueuedJob& out);
  // The first job of another thread's queue, moving up to half of the rest into self's queue.
  bool steal(Worker& victim, Worker& self, QueuedJob& out);
  // Whether any queue the thread takes from holds a job (a hint read without locks).
  bool has_work(const Worker* self) const;
  // Spins a short while until there is work or stop() turns true.
  template <class Stop> bool spin_for_work(const Worker* self, Stop stop) const;
  // Sleeping threads: marked before their last look at the queues, so a submission after that
  // look sees the mark and wakes them.
  void park(Worker& w);
  // Takes the mark off again; true when a waker had taken it (and set the event) already.
  bool unpark(Worker& w);
  // Wakes up to count sleeping threads other than self.
  void wake(u32 count, const Worker* self);
  void push(JobQueue& queue, const QueuedJob* jobs, u32 count);

  Vector<Worker*> _workers;
  std::atomic<u32> _num_workers{0};
  u32 _num_started = 0;
  std::atomic<u32> _num_ready{0};  // workers that have made their profiler
  Event _all_ready{Event::MANUAL_RESET};
  CriticalSection _lock;
  u32 _next_key = 0;
  Vector<CompletionItem*> _items;
  CompletionItem* _free_items = nullptr;
  JobQueue _shared;
  CriticalSection _idle_lock;
  std::atomic<u32> _num_parked{0};
  std::atomic<bool> _stopping{false};
  ThreadRegistry* _registry;
};

}  // namespace tundra
