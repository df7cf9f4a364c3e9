#include "foundation/thread/thread_pool.h"

#include <algorithm>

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

}  // namespace

ThreadPool::ThreadPool(u32 worker_count, ThreadRegistry& registry, Profiler& profiler)
    : TraceAllocator("thread_pool", *default_allocator()), _workers(*this), _heap(*this),
      _items(*this), _registry(&registry) {
  // Reserved once: threads read the list without the lock while members are still added.
  _workers.set_capacity(worker_count + MAX_MEMBER_THREADS);
  _num_started = worker_count;
  for (u32 i = 0; i < worker_count; ++i) {
    Worker* w = make_new<Worker>(*this);
    w->pool = this;
    w->profiler = &profiler;
    TempAllocator ta;
    StringStream name(ta);
    name << "worker_thread " << i;
    name.buffer().push_back(0);
    w->thread_id = registry.create_thread(name.buffer().data(), worker_main, w);
    // The worker never ends before the pool stops it, so its record is still listed.
    w->handle = registry.thread_handle(w->thread_id);
    _workers.push_back(w);
    _num_workers.store(_workers.size(), std::memory_order_release);
  }
  if (worker_count > 0)
    _all_ready.wait();
}

ThreadPool::~ThreadPool() noexcept(false) {
  _stopping.store(true, std::memory_order_release);
  for (u32 i = 0; i < _num_started; ++i)
    _workers[i]->event.set();
  for (u32 i = 0; i < _num_started; ++i)
    _registry->wait_for_exit(_workers[i]->handle);
  for (Worker* w : _workers)
    make_delete(w);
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
  // The job just run is reported done together with taking the next one.
  u32 finished = QueuedJob::NO_KEY;
  while (!pool->_stopping.load(std::memory_order_acquire)) {
    QueuedJob job;
    bool have = w->ring.pop(job);
    {
      ScopedLock lock(&pool->_lock);
      if (finished != QueuedJob::NO_KEY)
        pool->finish_locked(finished);
      if (!have)
        have = pool->pop_heap_locked(job);
      w->sleeping = !have;
    }
    finished = QueuedJob::NO_KEY;
    if (!have) {
      w->event.wait();
      continue;
    }
    pool->run_function(job);
    finished = job.key;
  }
  if (finished != QueuedJob::NO_KEY)
    pool->job_done(finished);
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
  job_done(job.key);
}

u32 ThreadPool::new_completion_key() {
  ScopedLock lock(&_lock);
  const u32 key = _next_key++;
  _items.push_back(CompletionItem{key, 1, nullptr});
  return key;
}

CompletionItem* ThreadPool::find_completion_item(u32 key) {
  for (CompletionItem& item : _items) {
    if (item.key == key)
      return &item;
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

void ThreadPool::wake_all_workers() {
  const u32 n = _num_workers.load(std::memory_order_acquire);
  for (u32 i = 0; i < n; ++i)
    _workers[i]->event.set();
}

void ThreadPool::wake_members() {
  const u32 n = _num_workers.load(std::memory_order_acquire);
  for (u32 i = _num_started; i < n; ++i)
    _workers[i]->event.set();
}

void ThreadPool::add_jobs(u32 key, u32 count, const Job* jobs) {
  {
    ScopedLock lock(&_lock);
    // Looked up first, so a bad key queues nothing.
    CompletionItem* item = find_completion_item(key);
    if (!item) {
      XERROR("Completion item not found");
      return;
    }
    item->pending += i32(count);
    for (u32 i = 0; i < count; ++i) {
      _heap.push_back(QueuedJob{key, jobs[i].function, jobs[i].data, jobs[i].name, jobs[i].priority});
      std::push_heap(_heap.begin(), _heap.end(), runs_later);
    }
    // A sleeping worker wakes for one job; one that is awake comes back for the heap by itself.
    // Set under the lock, so that the worker cannot have gone to sleep again in between.
    u32 woken = 0;
    for (u32 i = 0; i < _num_started && woken < count; ++i) {
      Worker* w = _workers[i];
      if (w->sleeping) {
        w->sleeping = false;
        w->event.set();
        ++woken;
      }
    }
  }
  wake_members();
}

void ThreadPool::finish_locked(u32 key) {
  CompletionItem* item = find_completion_item(key);
  if (!item) {
    XERROR("Completion item not found");
    return;
  }
  if (--item->pending != 0)
    return;
  CompletionWaiter* waiter = item->waiters;
  _items.erase(item);
  // Signalled under the lock: a waiter cannot see the key gone, return and take its event off
  // the stack before the signal is delivered.
  while (waiter) {
    CompletionWaiter* next = waiter->next;
    waiter->event->set();
    waiter = next;
  }
}

void ThreadPool::job_done(u32 key) {
  ScopedLock lock(&_lock);
  finish_locked(key);
}

bool ThreadPool::pop_heap_locked(QueuedJob& out) {
  if (_heap.empty())
    return false;
  std::pop_heap(_heap.begin(), _heap.end(), runs_later);
  out = _heap.back();
  _heap.pop_back();
  return true;
}

u32 ThreadPool::run_on_all_threads(const Job& job) {
  u32 key;
  {
    ScopedLock lock(&_lock);
    key = _next_key++;
    const u32 n = _num_workers.load(std::memory_order_acquire);
    for (u32 i = 0; i < n; ++i)
      _workers[i]->ring.push(QueuedJob{key, job.function, job.data, job.name, job.priority});
    // With no thread at all the key would never complete: it is left without item, done at once.
    if (n > 0)
      _items.push_back(CompletionItem{key, i32(n), nullptr});
  }
  wake_all_workers();
  return key;
}

void ThreadPool::wait(u32 key) {
  Event done(Event::AUTO_RESET);
  CompletionWaiter waiter{&done, nullptr};
  bool listed = false;
  Worker* w = find_worker(u32(current_thread_id()));
  // The job just run is reported done together with the next look at the key.
  u32 finished = QueuedJob::NO_KEY;
  for (;;) {
    QueuedJob job;
    bool have;
    {
      ScopedLock lock(&_lock);
      if (finished != QueuedJob::NO_KEY)
        finish_locked(finished);
      finished = QueuedJob::NO_KEY;
      CompletionItem* item = find_completion_item(key);
      if (!item)
        break;
      if (!listed) {
        waiter.next = item->waiters;
        item->waiters = &waiter;
        listed = true;
      }
      // The own ring's lock nests inside the pool lock (the order run_on_all_threads uses).
      have = (w && w->ring.pop(job)) || pop_heap_locked(job);
    }
    if (have) {
      run_function(job);
      finished = job.key;
      continue;
    }
    // A member also wakes for its own event, so it takes new jobs and its copies of
    // run_on_all_threads while it waits.
    if (w)
      wait_for_either(done, w->event);
    else
      done.wait();
  }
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
    bool have = worker->ring.pop(job);
    if (!have) {
      ScopedLock lock(&_lock);
      have = pop_heap_locked(job);
    }
    if (have) {
      run_job(job);
      continue;
    }
    // Waking for the event itself ends the wait: an auto-reset event's signal is taken by the
    // wake and would not be seen by the next test.
    if (wait_for_either(*e, worker->event) == 0)
      return;
  }
}

}  // namespace tundra
