/*
 * Tests threads that are created suspended, their ids, names and handles, and the processor
 * queries. A thread's body runs after resume_thread, and its handle is closed once wait_for_thread
 * has returned; the Gate events let a test see that the body started and hold it there.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/os/critical_section.h"
#include "platform/os/event.h"
#include "platform/os/processor.h"
#include "platform/os/thread.h"

namespace tundra {
namespace {

void do_nothing(void*) {}

TEST(Thread, EntryReturningAtOnceCanBeWaitedOnTwiceFromTwoThreads) {
  u32 id = 0;
  ThreadHandle h = create_suspended_thread(do_nothing, nullptr, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, u32(current_thread_id()));
  resume_thread(h);
  wait_for_thread(h);
  wait_for_thread(h);
  std::thread other([h] { wait_for_thread(h); });
  other.join();
  close_thread_handle(h);
}

// Shared by the test and its thread, so it must outlive the thread: the test waits for the thread
// before g goes out of scope.
struct Gate {
  Event open{Event::MANUAL_RESET};
  Event ran{Event::MANUAL_RESET};
  std::atomic<u32> seen_id{0};
};

void gated(void* data) {
  Gate* g = static_cast<Gate*>(data);
  g->seen_id = u32(current_thread_id());
  g->ran.set();
  g->open.wait();
}

TEST(Thread, SuspendedUntilResumedAndNamedCutToTheSystemLimit) {
  Gate g;
  u32 id = 0;
  ThreadHandle h = create_suspended_thread(gated, &g, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(g.ran.wait(20));
  set_thread_name(id, "worker_thread 12");
  char name[64];
  thread_name(id, name, sizeof name);
  // The 16 characters are cut to 15, as Linux keeps 16 bytes for a thread name with its
  // terminator.
  EXPECT_STREQ(name, "worker_thread 1");
  resume_thread(h);
  EXPECT_TRUE(g.ran.wait(60000));
  EXPECT_EQ(g.seen_id.load(), id);
  g.open.set();
  wait_for_thread(h);
  close_thread_handle(h);
}

TEST(Processor, CountFollowsTheAffinitySet) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(processor_count(), u32(CPU_COUNT(&set)));
  EXPECT_TRUE(CPU_ISSET(current_processor_number(), &set));
  // A thread held to one processor counts one.
  std::thread narrowed([&] {
    // Affinity belongs to the thread, so narrowing it here leaves the test's own thread as it was.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(current_processor_number(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(processor_count(), 1u);
  });
  narrowed.join();
  const u64 a = timestamp_counter();
  const u64 b = timestamp_counter();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace tundra
