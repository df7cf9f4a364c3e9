#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/memory/allocator_registry.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// This executable runs with the allocator set built around all its tests.
class MemoryGlobals : public test::TracedTest {};

TEST_F(MemoryGlobals, RegistryHoldsTheSetInOrderWithoutTheBootstrapHeap) {
  AllocatorRegistry* registry = allocator_registry();
  ASSERT_NE(registry, nullptr);
  const char* names[] = {"debug_allocator", "page_allocator",   "system_allocator", "slot_allocator",
                         "heap_allocator",  "application_static_allocator", "generic_allocator",
                         "generic_page",    "generic_heap",     "generic_slot"};
  int i = 0;
  for (const char* name : names) {
    Allocator* a = registry->get(i++);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_STREQ(a->name(), name);
  }
  EXPECT_EQ(registry->get(i), &allocator);  // the fixture's own, made after the set
  EXPECT_EQ(registry->get(i + 1), nullptr);
  EXPECT_EQ(registry->get(1000), nullptr);
}

TEST_F(MemoryGlobals, AccessorsReachTheSet) {
  EXPECT_STREQ(default_allocator()->name(), "generic_allocator");
  EXPECT_STREQ(debug_allocator()->name(), "debug_allocator");
  EXPECT_STREQ(page_allocator()->name(), "page_allocator");
  EXPECT_STREQ(application_static_allocator()->name(), "application_static_allocator");
  // The 10 MiB block holds the heap object, then its buffer.
  EXPECT_EQ(debug_allocator()->total_allocated(), 10485760u - ((sizeof(HeapAllocator) + 15) & ~15u));
  void* p = default_allocator()->allocate(100, 8);
  EXPECT_NE(p, nullptr);
  default_allocator()->deallocate(p);
}

TEST_F(MemoryGlobals, EachThreadHasItsOwnTempMemory) {
  TempMemory* mine = thread_temp_memory();
  EXPECT_EQ(thread_temp_memory(), mine);
  TempMemory* other = nullptr;
  std::thread([&] {
    other = thread_temp_memory();
    TempAllocator scope;
    EXPECT_NE(scope.allocate(64, 8), nullptr);
  }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, mine);
  TempAllocator scope;
  Vector<Allocator*> parents(allocator);
  scope.add_backing_allocators(parents);
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(parents[0], page_allocator());
}

TEST_F(MemoryGlobals, ThreadAllocatorLivesOnTheApplicationStaticArena) {
  create_thread_allocator();
  TraceAllocator* thread = thread_allocator();
  ASSERT_NE(thread, nullptr);
  EXPECT_STREQ(thread->name(), "thread");
  EXPECT_EQ(&thread->backing(), default_allocator());
  EXPECT_EQ(application_static_allocator()->allocated_size(thread), sizeof(TraceAllocator));
}

// Shutdown happens once per process: check it in a child.
TEST(MemoryGlobalsDeathTest, ShutdownLeavesOnlyTheDebugAllocator) {
  EXPECT_EXIT(
      {
        thread_temp_memory();
        memory_globals_shutdown();
        bool ok = default_allocator() == nullptr && page_allocator() == nullptr && allocator_registry() == nullptr;
        void* p = debug_allocator()->allocate(1000, 8);
        ok = ok && p != nullptr;
        debug_allocator()->deallocate(p);
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MemoryGlobalsDeathTest, ShutdownReportsWhatWasNotReturned) {
  EXPECT_EXIT(
      {
        default_allocator()->allocate(10, 4);
        try {
          memory_globals_shutdown();
        } catch (const std::runtime_error& e) {
          fprintf(stderr, "%s\n", e.what());
        }
        exit(0);
      },
      ::testing::ExitedWithCode(0), "Trace allocator not empty on shutdown generic_slot 1 12");
}

}  // namespace
}  // namespace tundra
