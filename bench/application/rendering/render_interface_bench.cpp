// Messages from the main thread carried out on another thread, and a round trip to it and back:
// the render interface against a lock-free single-producer queue (its consumer spinning) and a
// queue under a mutex with condition variables (its consumer sleeping), each measured in the
// same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "application/rendering/render_interface.h"
#include "bench/support/null_render_device.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"

namespace tundra {
namespace {

// Larger than the 640 messages the lock-free queue holds, so its producer can meet a full queue
// within one batch and has to yield until the consumer catches up.
constexpr u32 BATCH = 1000;

// The render interface with its thread, without a thread pool to help.
struct Renderer {
  // The profiler takes the address of the registry, so the registry must stay declared before it.
  // make_registry runs first of all and provides the thread allocator.
  Renderer() : registry(make_registry()), profiler(*default_allocator(), &registry) {
    create_thread_profiler(*default_allocator(), profiler);
    RenderInterfaceServices s;
    s.threads = &registry;
    s.profiler = &profiler;
    // Hands the interface a null device, which keeps the work of a graphics driver out of the
    // measurement.
    s.make_device = [](Allocator& a, JobManager*, void*) -> RenderDevice* { return a.make_new<NullRenderDevice>(a); };
    ri = default_allocator()->make_new<RenderInterface>(s);
  }
  // The interface is shut down and deleted before the thread profiler goes. The registry and
  // profiler it was given pointers to are members, destroyed after this body.
  ~Renderer() {
    ri->shutdown();
    default_allocator()->make_delete(ri);
    destroy_thread_profiler(*default_allocator());
  }
  static const char* make_registry() {
    if (!thread_allocator())
      create_thread_allocator();
    return "main";
  }
  ThreadRegistry registry;
  Profiler profiler;
  RenderInterface* ri;
};

// Four 4-byte fields make 16 bytes, the value the queue benchmarks put into size.
struct Message {
  u32 type;
  u32 size;
  i32 payload;
  u32 pad;
};

void BM_RenderInterfacePostedToExecuted(benchmark::State& state) {
  Renderer r;
  for (auto _ : state) {
    for (u32 i = 0; i < BATCH; ++i)
      r.ri->present_frame(i32(i));
    // Posting alone would measure only the sender; waiting here brings the execution of the batch
    // into the timed part.
    r.ri->wait_until_idle();
    state.PauseTiming();
    r.profiler.update();  // as every frame does: the render thread's scopes are dropped
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_RenderInterfacePostedToExecuted)->UseRealTime();

void BM_SpscQueuePostedToExecuted(benchmark::State& state) {
  boost::lockfree::spsc_queue<Message, boost::lockfree::capacity<640>> queue;
  std::atomic<u64> executed{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    Message m;
    u64 sum = 0;
    // A relaxed load is enough: stop is set only after every posted message has been counted, so
    // no message depends on when the flag is seen.
    while (!stop.load(std::memory_order_relaxed)) {
      if (queue.pop(m)) {
        sum += u32(m.payload);
        // The release pairs with the acquire load in the posting thread. Both counts run on across
        // iterations: the second batch is finished when executed reaches 2000.
        executed.fetch_add(1, std::memory_order_release);
      } else {
        std::this_thread::yield();
      }
    }
    benchmark::DoNotOptimize(sum);
  });
  u64 posted = 0;
  for (auto _ : state) {
    for (u32 i = 0; i < BATCH; ++i) {
      const Message m = {9, 16, i32(i), 0};
      while (!queue.push(m))
        std::this_thread::yield();
    }
    posted += BATCH;
    while (executed.load(std::memory_order_acquire) != posted)
      std::this_thread::yield();
  }
  stop = true;
  consumer.join();
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_SpscQueuePostedToExecuted)->UseRealTime();

void BM_MutexQueuePostedToExecuted(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable work, idle;
  std::deque<Message> queue;
  bool stop = false;
  std::thread consumer([&] {
    u64 sum = 0;
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      if (queue.empty()) {
        idle.notify_all();
        // Waits without a predicate, because the loop tests stop and the queue again after any
        // wake-up, spurious ones included.
        work.wait(lock);
        continue;
      }
      const Message m = queue.front();
      queue.pop_front();
      lock.unlock();
      sum += u32(m.payload);
      lock.lock();
    }
    benchmark::DoNotOptimize(sum);
  });
  for (auto _ : state) {
    for (u32 i = 0; i < BATCH; ++i) {
      std::lock_guard<std::mutex> lock(mutex);
      const bool was_empty = queue.empty();
      queue.push_back({9, 16, i32(i), 0});
      // The consumer sleeps only after finding the queue empty under this mutex, so only the push
      // that ends the emptiness has to wake it.
      if (was_empty)
        work.notify_one();
    }
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait(lock, [&] { return queue.empty(); });
  }
  {
    // Setting stop under the mutex keeps it from falling between the consumer's test and its
    // sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  work.notify_one();
  consumer.join();
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_MutexQueuePostedToExecuted)->UseRealTime();

void BM_RenderInterfaceFenceRoundTrip(benchmark::State& state) {
  Renderer r;
  u32 n = 0;
  for (auto _ : state) {
    r.ri->wait_for_fence(r.ri->create_fence());
    // Drops the gathered profiler scopes every 1000 round trips, since pausing the timer in each
    // one would weigh on so short a measurement.
    if (++n % 1000 == 0) {
      state.PauseTiming();
      r.profiler.update();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_RenderInterfaceFenceRoundTrip)->UseRealTime();

void BM_ConditionVariablePingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  // A question is open while the counters differ. Both threads wait on the same condition
  // variable, each with its own predicate, so a notification meant for the other side just sends a
  // thread back to sleep.
  u64 asked = 0, answered = 0;
  bool stop = false;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // Tests stop as well as the counters, because at the end they are equal and would not let
      // the thread leave.
      cv.wait(lock, [&] { return stop || asked != answered; });
      if (stop)
        return;
      answered = asked;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    ++asked;
    cv.notify_all();
    cv.wait(lock, [&] { return answered == asked; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_all();
  other.join();
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

}  // namespace
}  // namespace tundra
