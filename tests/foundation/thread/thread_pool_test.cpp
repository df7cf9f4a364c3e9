/*
 * Submits jobs to a ThreadPool and checks which thread ran them, in what order, and when a wait
 * returns. The usual path is to take a completion key, add jobs under it, call job_done for the
 * submitter's own part and then wait for the key. Pools without workers make the order
 * predictable, because jobs then run only on the thread that waits. Tests that use record_job
 * share g_trace, which must point at a live Trace before the jobs are added. The JobRing tests
 * drive the queue by itself, with no threads.
 */
#include "foundation/thread/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/thread/job_manager.h"
#include "foundation/memory/allocator_registry.h"
#include "foundation/thread/job_ring.h"
#include "tests/foundation/thread/thread_fixture.h"
#include "tests/support/patience.h"

namespace tundra {
namespace {

class ThreadPoolTest : public test::ThreadTest {
protected:
  // The calling thread joins as a member, so worker_count() is workers + 1 and a wait here also
  // runs queued jobs. The pool uses the fixture's registry and profiler, so a test must delete it
  // before TearDown destroys them.
  ThreadPool* make_pool(u32 workers) {
    ThreadPool* pool = allocator.make_new<ThreadPool>(workers, registry, profiler);
    pool->add_thread(u32(current_thread_id()));
    return pool;
  }
};

// Records which threads ran a job, in order.
struct Trace {
  // Jobs on several threads append at once. One lock covers both pushes, so threads[i] and tags[i]
  // describe the same job; the tests read the vectors without it once the key is done.
  std::mutex mutex;
  std::vector<u32> threads;
  std::vector<intptr_t> tags;
  void add(intptr_t tag) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(u32(current_thread_id()));
    tags.push_back(tag);
  }
};

// Points at a Trace on the running test's stack, so the recording jobs must have finished before
// that test leaves the scope.
Trace* g_trace = nullptr;

// The data pointer carries a small integer tag and is not dereferenced, so a null pointer simply
// records tag 0.
void record_job(const JobContext* c) { g_trace->add(reinterpret_cast<intptr_t>(c->data)); }

// Registered allocators of that name (the same literal).
u32 allocators_named(const char* name) {
  AllocatorRegistry& r = *allocator_registry();
  // Held for the whole walk, since other threads may register or remove allocators while the
  // indices are being counted through.
  ScopedLock lock(&r.lock());
  u32 n = 0;
  for (int i = 0; Allocator* a = r.get(i); ++i)
    n += a->name() == name ? 1 : 0;
  return n;
}

TEST_F(ThreadPoolTest, StartsNamedWorkersAndStopsThemCleanly) {
  const u32 profilers = allocators_named(_thread_profiler->name());
  // The baseline count is taken once, before the loop, so a worker profiler left behind by one
  // round would make the next round's count too high.
  for (int round = 0; round < 3; ++round) {
    ThreadPool* pool = make_pool(3);
    EXPECT_EQ(registry.size(), 4u);
    EXPECT_EQ(pool->worker_count(), 4u);
    // Every worker has made its profiler by the time the pool exists.
    EXPECT_EQ(allocators_named(_thread_profiler->name()), profilers + 3);
    // Work reaches the workers.
    Trace trace;
    g_trace = &trace;
    Job jobs[50];
    for (intptr_t i = 0; i < 50; ++i)
      jobs[i] = Job{record_job, reinterpret_cast<void*>(i), "record", 0};
    const u32 key = pool->new_completion_key();
    pool->add_jobs(key, 50, jobs);
    // A new key counts as unfinished even with no jobs under it. This call ends the submitter's
    // part; without it the wait below would not return.
    pool->job_done(key);
    pool->wait(key);
    EXPECT_EQ(trace.tags.size(), 50u);
    allocator.make_delete(pool);
    EXPECT_EQ(registry.size(), 1u);
  }
}

TEST_F(ThreadPoolTest, WorkerNamesAreNumberedFromZero) {
  ThreadPool* pool = make_pool(2);
  std::vector<std::string> names;
  // Ids other than main's belong to the workers.
  Trace trace;
  g_trace = &trace;
  const u32 key = pool->run_on_all_threads(Job{record_job, nullptr, "record", 0});
  pool->wait(key);
  for (u32 id : trace.threads) {
    // The calling thread is a member too and records its own id, which is listed as main and has
    // to be skipped.
    if (id != u32(current_thread_id()))
      names.push_back(registry.thread_name(id).c_str());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"worker_thread 0", "worker_thread 1"}));
  allocator.make_delete(pool);
}

TEST_F(ThreadPoolTest, WithoutWorkersTheWaitingMemberRunsEverything) {
  ThreadPool* pool = make_pool(0);
  EXPECT_EQ(registry.size(), 1u);
  Trace trace;
  g_trace = &trace;
  Job jobs[30];
  for (intptr_t i = 0; i < 30; ++i)
    jobs[i] = Job{record_job, reinterpret_cast<void*>(i), "record", 0};
  const u32 key = pool->new_completion_key();
  pool->add_jobs(key, 30, jobs);
  pool->job_done(key);
  // Adding jobs and closing the key runs nothing here, because no worker exists; the 30 jobs run
  // inside the wait that follows.
  EXPECT_TRUE(trace.tags.empty());
  pool->wait(key);
  ASSERT_EQ(trace.threads.size(), 30u);
  for (u32 id : trace.threads)
    EXPECT_EQ(id, u32(current_thread_id()));
  allocator.make_delete(pool);
}

TEST_F(ThreadPoolTest, HigherPriorityFirstThenTheOlderKey) {
  ThreadPool* pool = make_pool(0);
  Trace trace;
  g_trace = &trace;
  auto submit = [&](intptr_t tag, i32 priority, u32 count) {
    const u32 key = pool->new_completion_key();
    // This vector is gone when the lambda returns, yet the jobs run in a later wait, so the test
    // relies on add_jobs keeping its own copies.
    std::vector<Job> jobs(count, Job{record_job, reinterpret_cast<void*>(tag), "record", priority});
    pool->add_jobs(key, count, jobs.data());
    pool->job_done(key);
    return key;
  };
  submit(1, 0, 3);   // oldest key, low priority
  submit(2, 5, 2);   // high priority
  submit(3, 0, 2);   // newer key, low priority
  submit(4, -1, 1);  // below zero
  const u32 last = submit(5, 5, 1);
  // Stops as soon as the last key is done. Both tag 2 jobs go first, having the same priority 5
  // but an older key; tags 1, 3 and 4 stay queued.
  pool->wait(last);
  EXPECT_EQ(trace.tags, (std::vector<intptr_t>{2, 2, 5}));
  pool->wait(0xfffffffe);  // a key that never existed: at once
  const u32 key = pool->new_completion_key();
  pool->job_done(key);
  pool->wait(key);  // drains nothing: the key is already done
  EXPECT_EQ(trace.tags.size(), 3u);
  // These numbers are completion keys, not tags. The leftovers come out by priority and then key
  // age: three 1s, two 3s, and the job with priority -1 at the end.
  pool->wait(1);
  pool->wait(2);
  pool->wait(3);
  EXPECT_EQ(trace.tags, (std::vector<intptr_t>{2, 2, 5, 1, 1, 1, 3, 3, 4}));
  allocator.make_delete(pool);
}

TEST_F(ThreadPoolTest, UnknownKeysAndNonMembersAreFatal) {
  // Made without make_pool, so the calling thread is not a member, which is what wait_and_help
  // asserts on below.
  ThreadPool* pool = allocator.make_new<ThreadPool>(0, registry, profiler);
  Job job{record_job, nullptr, "record", 0};
  EXPECT_FATAL(pool->add_jobs(7, 1, &job), "Completion item not found");
  EXPECT_FATAL(pool->job_done(7), "Completion item not found");
  Event e(Event::MANUAL_RESET, true);
  Event* handle = &e;
  EXPECT_FATAL(pool->wait_and_help(&handle), "Assertion failed: worker\nThread not found!");
  allocator.make_delete(pool);
}

TEST(JobRing, GrowsWhileWrappedKeepingTheOrder) {
  SystemAllocator system(nullptr);
  struct Case {
    u32 first_reads;  // entries pushed and popped first, moving the read index
    u32 queued;       // entries queued afterwards
    u32 size_after;
  };
  // In {10, 17, 32} reading starts at slot 10, so 16 entries fill slots 10 to 15 and then 0 to 9,
  // and the 17th forces growth while wrapped. {10, 33, 64} has to grow twice, from 16 to 32 to 64.
  const Case cases[] = {{0, 16, 16}, {0, 17, 32}, {10, 17, 32}, {15, 17, 32}, {10, 33, 64}, {3, 40, 64}};
  for (const Case& c : cases) {
    JobRing ring(system);
    QueuedJob job;
    for (u32 i = 0; i < c.first_reads; ++i) {
      job.key = i;
      ring.push(job);
      ASSERT_TRUE(ring.pop(job));
    }
    for (u32 i = 0; i < c.queued; ++i) {
      // Starting at 100 keeps these keys apart from the first reads, which use at most 0 to 14, so
      // a stale slot would show up as a wrong key.
      job.key = 100 + i;
      ring.push(job);
    }
    EXPECT_EQ(ring.size(), c.size_after) << c.first_reads << " " << c.queued;
    for (u32 i = 0; i < c.queued; ++i) {
      ASSERT_TRUE(ring.pop(job));
      EXPECT_EQ(job.key, 100 + i) << c.first_reads << " " << c.queued;
    }
    EXPECT_FALSE(ring.pop(job));
  }
}

TEST(JobRing, ExplicitGrowthNeverShrinksAndBlanksNewSlots) {
  SystemAllocator system(nullptr);
  JobRing ring(system);
  ring.grow(0);
  EXPECT_EQ(ring.size(), 16u);
  ring.grow(8);
  EXPECT_EQ(ring.size(), 16u);
  QueuedJob job;
  // Twelve pushes, each popped again, leave the ring empty with its read position at slot 12.
  for (u32 i = 0; i < 12; ++i) {
    job.key = i;
    ring.push(job);
    ring.pop(job);
  }
  for (u32 i = 0; i < 10; ++i) {
    job.key = i;
    ring.push(job);  // wraps: slots 12..15, then 0..5
  }
  // An explicit request gives exactly 20 slots instead of doubling to 32. The entries from slots
  // 12 to 15 must still come out before those from 0 to 5.
  ring.grow(20);
  EXPECT_EQ(ring.size(), 20u);
  for (u32 i = 0; i < 10; ++i) {
    ASSERT_TRUE(ring.pop(job));
    EXPECT_EQ(job.key, i);
  }
}

// Each outer job runs an inner workload and waits for it from inside the job.
struct NestedOuter {
  JobManager* jobs;
  std::atomic<u32>* inner_items;
};

void count_items(WorkloadStreams s) {
  std::atomic<u32>* counter = static_cast<std::atomic<u32>*>(s.input(0).data);
  // The counter travels as input stream 0. Adding the item count of this call gives 100 per
  // workload however the items are split between calls.
  counter->fetch_add(s.count());
}

void outer_job(const JobContext* c) {
  NestedOuter* o = static_cast<NestedOuter*>(c->data);
  Workload inner("inner", 0);
  inner.set_count(100);
  inner.set_kernel(count_items);
  inner.streams().set_input(0, {o->inner_items, 1, 0});
  const u32 key = o->jobs->run(inner);
  // This thread is still inside the outer job. With no workers it is the sole thread in the pool,
  // so the wait must run the inner items itself or it would hang.
  o->jobs->wait(key);
}

TEST_F(ThreadPoolTest, JobsWaitForNestedWorkInsideJobs) {
  for (u32 workers : {0u, 2u}) {
    ThreadPool* pool = make_pool(workers);
    JobManager jobs(*pool);
    std::atomic<u32> items{0};
    NestedOuter outer{&jobs, &items};
    std::vector<Job> outers(16, Job{outer_job, &outer, "outer", 0});
    const u32 key = pool->new_completion_key();
    pool->add_jobs(key, 16, outers.data());
    pool->job_done(key);
    pool->wait(key);
    EXPECT_EQ(items.load(), 16u * 100u) << workers;
    allocator.make_delete(pool);
  }
}

// Jobs of one key that wait for each other: each must get a thread of its own, whether they come
// in one submission or one at a time (a submission wakes sleeping workers, never fewer than it
// brings jobs while any sleep).
struct Rendezvous {
  u32 parties;
  std::atomic<u32> arrived{0};
  std::atomic<bool> timed_out{false};
};

void rendezvous_job(const JobContext* c) {
  Rendezvous* r = static_cast<Rendezvous*>(c->data);
  r->arrived.fetch_add(1);
  const u64 start = performance_counter();
  // A job keeps its thread until the others arrive, so no thread can run two of them in one round.
  // The time limit turns a missing thread into a failed check instead of a hang.
  while (r->arrived.load() < r->parties) {
    if (counter_seconds(start, performance_counter()) > test::PATIENCE_SECONDS) {
      r->timed_out = true;
      return;
    }
    sleep_milliseconds(1);
  }
}

TEST_F(ThreadPoolTest, JobsOfOneKeyThatWaitForEachOtherEachGetAThread) {
  // Three workers plus the calling thread make exactly the four threads a round needs, so the
  // calling thread has to run one of the jobs from its own wait.
  ThreadPool* pool = make_pool(3);
  for (const bool one_by_one : {false, true}) {
    for (u32 round = 0; round < 20; ++round) {
      Rendezvous r{4};
      const Job job{rendezvous_job, &r, "rendezvous", 0};
      const std::vector<Job> batch(4, job);
      const u32 key = pool->new_completion_key();
      if (one_by_one) {
        for (const Job& j : batch)
          pool->add_jobs(key, 1, &j);
      } else {
        pool->add_jobs(key, 4, batch.data());
      }
      pool->job_done(key);
      pool->wait(key);
      ASSERT_FALSE(r.timed_out.load()) << one_by_one << " " << round;
    }
  }
  allocator.make_delete(pool);
}

// Jobs a member submits go to its own queue; when it does not wait for them, sleeping workers
// take them from there (and from one another), also jobs that one of them moved to its own queue
// before it started a long job.
struct SetWhenAllRan {
  std::atomic<u32> ran{0};
  // Has no default value, so the test must set it before it submits the jobs that compare against
  // it.
  u32 total;
  Event all{Event::MANUAL_RESET};
};

void count_until_all(const JobContext* c) {
  SetWhenAllRan* s = static_cast<SetWhenAllRan*>(c->data);
  sleep_milliseconds(1);
  // fetch_add returns the count before this job, so with a total of 40 just the job that reads 39
  // sets the event.
  if (s->ran.fetch_add(1) + 1 == s->total)
    s->all.set();
}

TEST_F(ThreadPoolTest, WorkersTakeWhatAMemberQueuedWithoutWaiting) {
  ThreadPool* pool = make_pool(2);
  for (u32 count : {1u, 2u, 40u}) {
    SetWhenAllRan s;
    s.total = count;
    const std::vector<Job> batch(count, Job{count_until_all, &s, "count", 0});
    const u32 key = pool->new_completion_key();
    pool->add_jobs(key, count, batch.data());
    pool->job_done(key);
    // Not waiting for the key: the workers run everything while this thread only blocks.
    EXPECT_TRUE(s.all.wait(30000)) << count << ": " << s.ran.load() << " ran";
    // The event can fire while the last job is still returning from set(). Waiting for the key
    // keeps s alive until the jobs are done with it.
    pool->wait(key);
  }
  allocator.make_delete(pool);
}

struct Waiter {
  ThreadPool* pool;
  u32 key;
  Event done{Event::MANUAL_RESET};
};

void wait_for_key_as_plain_thread(void* data) {
  Waiter* w = static_cast<Waiter*>(data);
  // This thread has not been added to the pool, so the wait is made by a non-member.
  w->pool->wait(w->key);
  w->done.set();
}

TEST_F(ThreadPoolTest, TwoThreadsWaitingForOneKeyBothWake) {
  ThreadPool* pool = make_pool(1);
  const u32 key = pool->new_completion_key();
  Waiter a{pool, key};
  Waiter b{pool, key};
  const u32 ida = registry.create_thread("waiter a", wait_for_key_as_plain_thread, &a);
  const u32 idb = registry.create_thread("waiter b", wait_for_key_as_plain_thread, &b);
  // Both handles are fetched while the key is still open, because a thread that has ended is no
  // longer listed and its handle could not be looked up.
  ThreadHandle ha = registry.thread_handle(ida);
  ThreadHandle hb = registry.thread_handle(idb);
  EXPECT_FALSE(a.done.wait(30));
  EXPECT_FALSE(b.done.wait(0));
  pool->job_done(key);
  EXPECT_TRUE(a.done.wait(60000));
  EXPECT_TRUE(b.done.wait(60000));
  registry.wait_for_exit(ha);
  registry.wait_for_exit(hb);
  allocator.make_delete(pool);
}

// A thread that joins the pool as a member, as the render thread does, and then runs its body.
struct MemberThread {
  ThreadPool* pool;
  Profiler* profiler;
  std::function<void()> body;
  Event added{Event::MANUAL_RESET};
  Event finished{Event::MANUAL_RESET};
};

void member_main(void* data) {
  MemberThread* m = static_cast<MemberThread*>(data);
  SystemAllocator system(nullptr);
  // The thread profiler is set up before the thread joins the pool and torn down last, so it spans
  // the jobs the body may run. The added event comes after joining, so whoever waits for it can
  // count on the membership.
  create_thread_profiler(system, *m->profiler);
  m->pool->add_thread(u32(current_thread_id()));
  m->added.set();
  m->body();
  // The thread still has its profiler to destroy after this, so the tests also call wait_for_exit
  // before they delete the pool.
  m->finished.set();
  destroy_thread_profiler(system);
}

void slow_job(const JobContext*) { sleep_milliseconds(1); }

TEST_F(ThreadPoolTest, RunOnAllThreadsReachesEveryThreadAlsoOneBlockedInWait) {
  ThreadPool* pool = make_pool(3);
  const u32 held_key = pool->new_completion_key();
  // The key stays open until the test calls job_done on it, which keeps the member blocked in its
  // wait while the other work is handed out.
  MemberThread member{pool, &profiler, [&] { pool->wait(held_key); }};
  const u32 member_id = registry.create_thread("member", member_main, &member);
  ThreadHandle member_handle = registry.thread_handle(member_id);
  ASSERT_TRUE(member.added.wait(60000));
  EXPECT_EQ(pool->worker_count(), 5u);

  // Pending jobs in the global queue.
  const u32 pending = pool->new_completion_key();
  std::vector<Job> slow(40, Job{slow_job, nullptr, "slow", 0});
  pool->add_jobs(pending, 40, slow.data());
  pool->job_done(pending);

  Trace trace;
  g_trace = &trace;
  const u32 all = pool->run_on_all_threads(Job{record_job, nullptr, "everywhere", 0});
  pool->wait(all);
  std::vector<u32> threads = trace.threads;
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(threads.size(), 5u);
  // On a sorted list unique returns the end when there are no duplicates. Together with the size
  // of 5 this shows that three workers, the member and the calling thread ran the job once each.
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end());
  EXPECT_NE(std::find(threads.begin(), threads.end(), member_id), threads.end());
  EXPECT_NE(std::find(threads.begin(), threads.end(), u32(current_thread_id())), threads.end());
  // The member has recorded its run although its wait for held_key has not returned, so the job
  // ran from inside that wait.
  EXPECT_FALSE(member.finished.wait(0));

  pool->job_done(held_key);
  ASSERT_TRUE(member.finished.wait(60000));
  registry.wait_for_exit(member_handle);
  pool->wait(pending);
  allocator.make_delete(pool);
}

struct CountAndSignal {
  std::atomic<u32>* ran;
  Event* event;
  u32 last;
};

void count_and_signal(const JobContext* c) {
  CountAndSignal* s = static_cast<CountAndSignal*>(c->data);
  if (s->ran->fetch_add(1) + 1 == s->last)
    s->event->set();
}

TEST_F(ThreadPoolTest, WaitAndHelpRunsJobsUntilTheEventIsSignalled) {
  for (Event::Kind kind : {Event::MANUAL_RESET, Event::AUTO_RESET}) {
    // No workers, and the calling thread does not join, so the helper is the one member and must
    // run the ten jobs itself. The tenth sets the event that lets it leave.
    ThreadPool* pool = allocator.make_new<ThreadPool>(0, registry, profiler);
    Event event(kind);
    std::atomic<u32> ran{0};
    Event* event_handle = &event;
    MemberThread helper{pool, &profiler, [&] { pool->wait_and_help(&event_handle); }};
    const u32 id = registry.create_thread("helper", member_main, &helper);
    ThreadHandle handle = registry.thread_handle(id);
    ASSERT_TRUE(helper.added.wait(60000));
    CountAndSignal signal{&ran, &event, 10};
    std::vector<Job> jobs(10, Job{count_and_signal, &signal, "count", 0});
    const u32 key = pool->new_completion_key();
    pool->add_jobs(key, 10, jobs.data());
    pool->job_done(key);
    EXPECT_TRUE(helper.finished.wait(60000)) << kind;
    EXPECT_EQ(ran.load(), 10u);
    registry.wait_for_exit(handle);
    allocator.make_delete(pool);
  }
}

}  // namespace
}  // namespace tundra
