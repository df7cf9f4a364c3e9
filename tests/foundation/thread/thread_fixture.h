#pragma once

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"
#include "platform/os/clock.h"
#include "tests/support/eventually.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// The services a pool needs, as the Application sets them up: the registry with the calling
// thread as "main", the profiler and the main thread's thread profiler. Also checks that the
// "thread" allocator got back everything taken during the test.
class ThreadTest : public TracedTest {
protected:
  ThreadTest()
      : _thread_allocations(thread_allocator()->allocations()),
        registry(*allocator.make_new<ThreadRegistry>("main")),
        profiler(*allocator.make_new<Profiler>(allocator, &registry)) {
    create_thread_profiler(allocator, profiler);
  }
  void TearDown() override {
    destroy_thread_profiler(allocator);
    allocator.make_delete(&profiler);
    allocator.make_delete(&registry);
    EXPECT_EQ(thread_allocator()->allocations(), _thread_allocations) << "\"thread\" allocator";
    TracedTest::TearDown();
  }

  u32 _thread_allocations;
  ThreadRegistry& registry;
  Profiler& profiler;
};

}  // namespace tundra::test
