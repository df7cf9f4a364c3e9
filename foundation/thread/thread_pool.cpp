#include "foundation/thread/thread_pool.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "foundation/collection/string_stream.h"
#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"
#include "platform/os/processor.h"

namespace tundra {

namespace {

// Heap order: higher priority first; at equal priority the older (smaller) key first.
bool runs_later(const QueuedJob& a, const QueuedJob& b) {
  return a.priority < b.priority || (a.priority == b.priority && a.key > b.key);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a thread that ran out of jobs looks for more before it sleeps: long enough to bridge
// the gaps between the workloads of a frame, short next to a frame. Each round ends by offering
// the processor to another ready thread.
constexpr u32 SPIN_ROUNDS = 256;
constexpr u32 PAUSES_PER_ROUND = 16;
// Jobs a thread moves from another's queue into its own at most, besides the one it runs.
constexpr u32 MAX_STOLEN = 256;

}  // namespace

ThreadPool::ThreadPool(u32 worker_count, ThreadRegistry& registry, Profiler& profiler)
    : TraceAllocator("thread_pool", *default_allocator()), _workers(*this), _items(*this), _shared(*this),
      _registry(&registry) {
  // Reserved once: threads read the list without the lock while members are still added.
  _workers.set_capacity(worker_count + MAX_MEMBER_THREADS);
  _num_started = worker_count;
  for (u32 i = 0; i < worker_count; ++i) {
    Worker* w = make_new<Worker>(*this);
    w->pool = this;
    w->profiler = &profiler;
    w->index = i;
    TempAllocator ta;
    StringStream name(ta);
    name << "worker_thread " << i;
    name.buffer().push_back(0);
    // Listed before it starts: a thread looks for work in every queue of the list.
    _workers.push_back(w);
    _num_workers.store(_workers.size(), std::memory_order_release);
    w->thread_id = registry.create_thread(name.buffer().data(), worker_main, w);
    // The worker never ends before the pool stops it, so its record is still listed.
    w->handle = registry.thread_handle(w->thread_id);
  }
  if (worker_count > 0)
    _all_ready.wait();
}

ThreadPool::~ThreadPool() noexcept(false) {
  _stopping.store(true, std::memory_order_seq_cst);
  for (u32 i = 0; i < _num_started; ++i)
    _workers[i]->event.set();
  for (u32 i = 0; i < _num_started; ++i)
    _registry->wait_for_exit(_workers[i]->handle);
  for (Worker* w : _workers)
    make_delete(w);
  for (CompletionItem* item : _items)
    make_delete(item);
  while (CompletionItem* item = _free_items) {
    _free_items = item->next_free;
    make_delete(item);
  }
}

u32 ThreadPool::default_worker_count() {
  const u32 n = processor_count();
  return n > 2 ? n - 2 : 0;
}

void ThreadPool::add_thread(u32 thread_id) {
  ScopedLock lock(&_lock);
  XASSERT(_workers.size() < _workers.capacity());
  Worker* w = make_new<Worker>(*this);
  w->thread_id = thread_id;
  w->pool = this;
  w->index = _workers.size();
  _workers.push_back(w);
  _num_workers.store(_workers.size(), std::memory_order_release);
}

void ThreadPool::worker_main(void* data) {
  Worker* w = static_cast<Worker*>(data);
  ThreadPool* pool = w->pool;
  const bool own_profiler = !has_thread_profiler();
  if (own_profiler)
    create_thread_profiler(*debug_allocator(), *w->profiler);
  if (pool->_num_ready.fetch_add(1, std::memory_order_acq_rel) + 1 == pool->_num_started)
    pool->_all_ready.set();
  auto stopping = [pool] { return pool->_stopping.load(std::memory_order_acquire); };
  while (!stopping()) {
    QueuedJob job;
    if (pool->take_job(w, job)) {
      pool->run_job(job);
      continue;
    }
    if (pool->spin_for_work(w, stopping))
      continue;
    pool->park(*w);
    if (!pool->has_work(w) && !stopping())
      w->event.wait();
    pool->unpark(*w);
  }
  if (own_profiler)
    destroy_thread_profiler(*debug_allocator());
}

void ThreadPool::run_function(const QueuedJob& job) {
  ProfilerScope scope(job.name);
  const JobContext context{job.data, job.key, this};
  job.function(&context);
}

void ThreadPool::run_job(const QueuedJob& job) {
  run_function(job);
  finish(job.item);
}

CompletionItem* ThreadPool::new_item_locked(u32 key, i32 pending) {
  CompletionItem* item = _free_items;
  if (item)
    _free_items = item->next_free;
  else
    item = make_new<CompletionItem>();
  item->key = key;
  item->pending.store(pending, std::memory_order_relaxed);
  item->waiters = nullptr;
  item->next_free = nullptr;
  _items.push_back(item);
  return item;
}

u32 ThreadPool::new_completion_key() {
  ScopedLock lock(&_lock);
  const u32 key = _next_key++;
  new_item_locked(key, 1);
  return key;
}

CompletionItem* ThreadPool::find_completion_item(u32 key) {
  for (CompletionItem* item : _items) {
    if (item->key == key)
      return item;
  }
  return nullptr;
}

Worker* ThreadPool::find_worker(u32 thread_id) {
  const u32 n = _num_workers.load(std::memory_order_acquire);
  for (u32 i = 0; i < n; ++i) {
    if (_workers[i]->thread_id == thread_id)
      return _workers[i];
  }
  return nullptr;
}

void ThreadPool::push(JobQueue& queue, const QueuedJob* jobs, u32 count) {
  ScopedLock lock(&queue.lock);
  for (u32 i = 0; i < count; ++i) {
    queue.heap.push_back(jobs[i]);
    std::push_heap(queue.heap.begin(), queue.heap.end(), runs_later);
  }
  queue.size.store(queue.heap.size(), std::memory_order_seq_cst);
}

CompletionItem* ThreadPool::live_item(u32 key, u32 more_jobs) {
  ScopedLock lock(&_lock);
  CompletionItem* item = find_completion_item(key);
  if (!item) {
    XERROR("Completion item not found");
    return nullptr;
  }
  item->pending.fetch_add(i32(more_jobs), std::memory_order_relaxed);
  return item;
}

void ThreadPool::add_jobs(u32 key, u32 count, const Job* jobs) {
  // Looked up first, so a bad key queues nothing.
  CompletionItem* item = live_item(key, count);
  if (!item || count == 0)
    return;
  Worker* self = find_worker(u32(current_thread_id()));
  JobQueue& queue = self ? self->queue : _shared;
  QueuedJob batch[64];
  for (u32 done = 0; done < count;) {
    const u32 n = count - done < 64 ? count - done : 64;
    for (u32 i = 0; i < n; ++i) {
      const Job& j = jobs[done + i];
      batch[i] = QueuedJob{key, j.function, j.data, j.name, j.priority, item};
    }
    push(queue, batch, n);
    done += n;
  }
  wake(count, self);
}

void ThreadPool::finish(CompletionItem* item) {
  if (item->pending.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  ScopedLock lock(&_lock);
  // Jobs added meanwhile (by a submitter without a hold) keep the key alive.
  if (item->pending.load(std::memory_order_acquire) != 0)
    return;
  for (u32 i = 0; i < _items.size(); ++i) {
    if (_items[i] == item) {
      _items[i] = _items.back();
      _items.pop_back();
      break;
    }
  }
  // Signalled under the lock: a waiter that sees done takes the lock once before it returns, so
  // its event cannot leave the stack before the signal is delivered.
  for (CompletionWaiter* waiter = item->waiters; waiter;) {
    CompletionWaiter* next = waiter->next;
    waiter->done.store(true, std::memory_order_release);
    waiter->event->set();
    waiter = next;
  }
  item->waiters = nullptr;
  item->next_free = _free_items;
  _free_items = item;
}

void ThreadPool::job_done(u32 key) {
  if (CompletionItem* item = live_item(key, 0))
    finish(item);
}

namespace {

// Under the queue's lock.
bool pop_top_locked(JobQueue& q, QueuedJob& out) {
  if (q.heap.empty())
    return false;
  std::pop_heap(q.heap.begin(), q.heap.end(), runs_later);
  out = q.heap.back();
  q.heap.pop_back();
  return true;
}

}  // namespace

bool ThreadPool::pop_top(JobQueue& q, QueuedJob& out) {
  if (q.size.load(std::memory_order_relaxed) == 0)
    return false;
  ScopedLock lock(&q.lock);
  if (!pop_top_locked(q, out))
    return false;
  q.size.store(q.heap.size(), std::memory_order_relaxed);
  return true;
}

bool ThreadPool::steal(Worker& victim, Worker& self, QueuedJob& out) {
  JobQueue& q = victim.queue;
  if (q.size.load(std::memory_order_relaxed) == 0)
    return false;
  static_assert(std::is_trivially_copyable_v<QueuedJob>);
  // Left uninitialised: only the jobs moved are written.
  union Moved {
    Moved() {}
    QueuedJob jobs[MAX_STOLEN];
  } moved;
  u32 n = 0;
  {
    ScopedLock lock(&q.lock);
    if (!pop_top_locked(q, out))
      return false;
    // From the end of the array: what stays is still a heap.
    n = q.heap.size() / 2;
    if (n > MAX_STOLEN)
      n = MAX_STOLEN;
    if (n > 0) {
      memcpy(static_cast<void*>(moved.jobs), q.heap.end() - n, n * sizeof(QueuedJob));
      q.heap.resize(q.heap.size() - n);
    }
    q.size.store(q.heap.size(), std::memory_order_relaxed);
  }
  if (n > 0) {
    push(self.queue, moved.jobs, n);
    // This thread runs one job first, which may take long or wait for the moved ones: sleeping
    // threads must know they are there.
    wake(n, &self);
  }
  return true;
}

bool ThreadPool::take_job(Worker* self, QueuedJob& out) {
  if (self) {
    if (!self->ring.looks_empty() && self->ring.pop(out))
      return true;
    if (pop_top(self->queue, out))
      return true;
  }
  if (pop_top(_shared, out))
    return true;
  const u32 n = _num_workers.load(std::memory_order_acquire);
  const u32 first = self ? self->index + 1 : 0;
  for (u32 i = 0; i < n; ++i) {
    Worker* victim = _workers[(first + i) % n];
    if (victim == self)
      continue;
    if (self ? steal(*victim, *self, out) : pop_top(victim->queue, out))
      return true;
  }
  return false;
}

bool ThreadPool::has_work(const Worker* self) const {
  if (self && !self->ring.looks_empty())
    return true;
  if (_shared.size.load(std::memory_order_seq_cst) != 0)
    return true;
  const u32 n = _num_workers.load(std::memory_order_acquire);
  for (u32 i = 0; i < n; ++i) {
    if (_workers[i]->queue.size.load(std::memory_order_seq_cst) != 0)
      return true;
  }
  return false;
}

template <class Stop> bool ThreadPool::spin_for_work(const Worker* self, Stop stop) const {
  for (u32 round = 0; round < SPIN_ROUNDS; ++round) {
    if (has_work(self) || stop())
      return true;
    for (u32 i = 0; i < PAUSES_PER_ROUND; ++i)
      cpu_relax();
    // With more pool threads than processors, the thread whose job this one waits for (or the
    // submitter of the next one) may be ready to run on this processor and not running: it gets
    // the processor now, not when this spin ends.
    yield_thread();
  }
  return false;
}

void ThreadPool::park(Worker& w) {
  {
    ScopedLock lock(&_idle_lock);
    w.parked = true;
    // In one total order with the submitter's store of a queue's size and its read of this
    // count (both sequentially consistent): either it sees the mark or this thread, looking at
    // the queues next, sees the jobs.
    _num_parked.fetch_add(1, std::memory_order_seq_cst);
  }
}

bool ThreadPool::unpark(Worker& w) {
  ScopedLock lock(&_idle_lock);
  if (!w.parked)
    return true;
  w.parked = false;
  _num_parked.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void ThreadPool::wake(u32 count, const Worker* self) {
  // A read-modify-write, so that it is ordered after the queue's size was stored (see park).
  if (_num_parked.fetch_add(0, std::memory_order_seq_cst) == 0)
    return;
  ScopedLock lock(&_idle_lock);
  const u32 n = _num_workers.load(std::memory_order_acquire);
  u32 woken = 0;
  for (u32 i = 0; i < n && woken < count; ++i) {
    Worker* w = _workers[i];
    if (w != self && w->parked) {
      w->parked = false;
      _num_parked.fetch_sub(1, std::memory_order_relaxed);
      w->event.set();
      ++woken;
    }
  }
}

u32 ThreadPool::run_on_all_threads(const Job& job) {
  u32 key;
  const u32 n = _num_workers.load(std::memory_order_acquire);
  {
    ScopedLock lock(&_lock);
    key = _next_key++;
    // With no thread at all the key would never complete: it is left without item, done at once.
    if (n > 0) {
      CompletionItem* item = new_item_locked(key, i32(n));
      for (u32 i = 0; i < n; ++i)
        _workers[i]->ring.push(QueuedJob{key, job.function, job.data, job.name, job.priority, item});
    }
  }
  ScopedLock lock(&_idle_lock);
  for (u32 i = 0; i < n; ++i) {
    Worker* w = _workers[i];
    if (w->parked) {
      w->parked = false;
      _num_parked.fetch_sub(1, std::memory_order_relaxed);
    }
    w->event.set();
  }
  return key;
}

void ThreadPool::wait(u32 key) {
  Event done(Event::AUTO_RESET);
  CompletionWaiter waiter{&done, nullptr};
  {
    ScopedLock lock(&_lock);
    CompletionItem* item = find_completion_item(key);
    if (!item)
      return;
    waiter.next = item->waiters;
    item->waiters = &waiter;
  }
  Worker* w = find_worker(u32(current_thread_id()));
  auto finished = [&waiter] { return waiter.done.load(std::memory_order_acquire); };
  while (!finished()) {
    QueuedJob job;
    if (take_job(w, job)) {
      run_job(job);
      continue;
    }
    if (spin_for_work(w, finished))
      continue;
    if (!w) {
      done.wait();
      continue;
    }
    // A member also wakes for its own event, so it takes new jobs and its copies of
    // run_on_all_threads while it waits.
    park(*w);
    if (!has_work(w) && !finished())
      wait_for_either(done, w->event);
    // A wake meant for new jobs that this thread will not take (it returns) goes to another.
    if (unpark(*w) && finished())
      wake(1, w);
  }
  // The completing thread signals under the pool lock: once this has it, the signal is done.
  ScopedLock lock(&_lock);
}

void ThreadPool::wait_and_help(Event* const* event) {
  Worker* worker = find_worker(u32(current_thread_id()));
  XASSERT_MSG(worker, "Thread not found!");
  if (!worker)
    return;
  for (;;) {
    Event* e = *event;
    if (e->wait(0))
      return;
    QueuedJob job;
    if (take_job(worker, job)) {
      run_job(job);
      continue;
    }
    park(*worker);
    u32 which = 1;
    if (!has_work(worker))
      which = wait_for_either(*e, worker->event);
    const bool taken = unpark(*worker);
    // Waking for the event itself ends the wait: an auto-reset event's signal is taken by the
    // wake and would not be seen by the next test.
    if (which == 0) {
      if (taken)
        wake(1, worker);
      return;
    }
  }
}

}  // namespace tundra
