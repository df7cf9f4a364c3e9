/*
 * Checks the counting wrapper, the single-block allocator and the registry of named allocators. A
 * trace allocator passes requests to its backing and counts what that reports; the leak tests back
 * it with 16-byte static blocks to get an exact figure in the message. The registry is reached
 * through a process-wide pointer, so its test expects null at the start, sets it, and clears it
 * before the registry object goes.
 */
#include <gtest/gtest.h>

#include "foundation/memory/allocator_registry.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class BasicAllocators : public test::TracedTest {};

TEST_F(BasicAllocators, TraceCountsWhatTheBackingReportsAndKeepsPeaks) {
  TraceAllocator trace("counted", allocator);
  EXPECT_EQ(trace.allocate(0, 4), nullptr);
  EXPECT_EQ(trace.allocations(), 0u);

  void* a = trace.allocate(10, 4);
  void* b = trace.allocate(100, 4);
  // The backing may hold more than was asked for, so the expected total is read from it and not
  // taken as 110.
  const u32 both = allocator.allocated_size(a) + allocator.allocated_size(b);
  EXPECT_EQ(trace.allocations(), 2u);
  EXPECT_EQ(trace.total_allocated(), both);
  trace.deallocate(b);
  trace.deallocate(nullptr);
  EXPECT_EQ(trace.allocations(), 1u);
  EXPECT_EQ(trace.peak_allocations(), 2u);
  EXPECT_EQ(trace.peak_size(), both);
  trace.deallocate(a);
  EXPECT_EQ(trace.total_allocated(), 0u);

  Vector<Allocator*> backing(allocator);
  trace.add_backing_allocators(backing);
  ASSERT_EQ(backing.size(), 1u);
  EXPECT_EQ(backing[0], &allocator);
}

TEST_F(BasicAllocators, TraceReportsALeakOnDestruction) {
  alignas(16) unsigned char block[16];
  StaticAllocator backing(block, 16);
  // Made with new so that the destructor runs inside EXPECT_FATAL and not at the end of the scope.
  auto* trace = new TraceAllocator("leaky", backing);
  trace->allocate(16, 4);
  EXPECT_FATAL(delete trace,
               "Assertion failed: _size == 0 && _allocations == 0\n"
               "Trace allocator not empty on shutdown leaky 1 16");
}

// An owner that is itself a trace allocator and holds another (as the Application holds its
// statics): when both are left holding blocks, the member's report is the one thrown, and the
// owner's, found while it unwinds, is logged instead of ending the process.
TEST_F(BasicAllocators, ATraceAllocatorFoundNotEmptyWhileAnotherReportUnwindsLogsIt) {
  // Members are destroyed before the base class, so member throws first and the TraceAllocator
  // base of Owner finds its own leak while that exception is in flight. A second throw there would
  // terminate the process.
  struct Owner : TraceAllocator {
    Owner(Allocator& own, Allocator& members) : TraceAllocator("owner", own), member("member", members) {}
    TraceAllocator member;
  };
  alignas(16) unsigned char blocks[2][16];
  StaticAllocator first(blocks[0], 16), second(blocks[1], 16);
  auto* owner = new Owner(first, second);
  owner->allocate(16, 4);
  owner->member.allocate(16, 4);
  test::LogCapture log;
  EXPECT_FATAL(delete owner,
               "Assertion failed: _size == 0 && _allocations == 0\n"
               "Trace allocator not empty on shutdown member 1 16");
  EXPECT_EQ(log.count("Trace allocator not empty on shutdown owner 1 16"), 1u) << log.text();
}

TEST_F(BasicAllocators, StaticAllocatorHandsOutItsBlockOnce) {
  alignas(16) unsigned char block[64];
  // Four bytes into a 16-aligned array, the address suits an alignment of 4 but not 16, which the
  // second refusal below needs.
  StaticAllocator s(block + 4, 32);
  EXPECT_EQ(s.total_allocated(), 0u);
  EXPECT_FATAL(s.allocate(33, 4), "Assertion failed: size <= _size\n");
  EXPECT_FATAL(s.allocate(8, 16), "Assertion failed: memory_utilities::is_aligned(_p, align)\n");
  // Succeeds after two refusals, so a failed request must not mark the block as taken.
  void* p = s.allocate(8, 4);
  EXPECT_EQ(p, block + 4);
  // The whole block is charged, 32 bytes for a request of 8.
  EXPECT_EQ(s.total_allocated(), 32u);
  EXPECT_EQ(s.allocated_size(p), 32u);
  EXPECT_FATAL(s.allocate(8, 4), "Assertion failed: !_allocated\n");
  // A wrong pointer is refused and the block stays taken, so the proper free that follows still
  // works.
  EXPECT_FATAL(s.deallocate(block), "Assertion failed: p == _p\n");
  s.deallocate(p);
  EXPECT_EQ(s.total_allocated(), 0u);
  EXPECT_FATAL(s.deallocate(p), "Assertion failed: _allocated\n");
}

TEST_F(BasicAllocators, RegistryKeepsNamedAllocatorsInOrder) {
  ASSERT_EQ(allocator_registry(), nullptr);
  SystemAllocator before("before");  // made before the registry: never entered
  AllocatorRegistry registry(allocator);
  set_allocator_registry(&registry);
  {
    SystemAllocator a("a");
    SystemAllocator unnamed(nullptr);
    {
      SystemAllocator b("b");
      SystemAllocator c("c");
      EXPECT_EQ(registry.get(0), &a);
      // Index 1 is b and not unnamed: an allocator without a name gets no entry.
      EXPECT_EQ(registry.get(1), &b);
      EXPECT_EQ(registry.get(2), &c);
      EXPECT_EQ(registry.get(3), nullptr);
      EXPECT_EQ(registry.get(100), nullptr);
      // b leaves the list early, so its own destruction later has to cope with no longer being in
      // it.
      registry.remove(&b);
      EXPECT_EQ(registry.get(1), &c);
      registry.remove(&before);  // not in the list: unchanged
      EXPECT_EQ(registry.get(1), &c);
    }
    EXPECT_EQ(registry.get(1), nullptr);
  }
  EXPECT_EQ(registry.get(0), nullptr);
  // The registry is destroyed ahead of before, which was declared first, so without this the
  // global pointer would dangle for the rest of the process.
  set_allocator_registry(nullptr);
}

}  // namespace
}  // namespace tundra
