#pragma once

#include "foundation/collection/hash_set.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "platform/os/critical_section.h"

namespace tundra {

class HeapAllocator;
class PageAllocator;
class SlotAllocator;

// The engine's default allocator: sends each request by size to the slot allocator (under 1,024
// bytes), to whole pages (when rounding up to pages wastes less than a tenth of the request) or
// to the heap, each through a trace allocator of its own ("generic_slot", "generic_page",
// "generic_heap"), and remembers the page blocks it handed out so that frees find their owner.
//
// Locking: the three trace allocators, the slot allocator and the heap allocator serve this
// allocator only, so when it is thread-safe they run under its lock instead of their own (the
// constructor hands it to the slot and heap allocators, the destructor gives them their own
// back) and take no lock when it calls them: a request enters one lock once. Locks nest in one
// order: this allocator's, then the page allocator's (taken by the slot and heap allocators, and
// by the page trace allocator, when they need pages). The page allocator never calls out while
// it holds its lock.
class GenericAllocator : public Allocator {
public:
  static constexpr u32 SLOT_LIMIT = 1024;

  GenericAllocator(const char* name, PageAllocator& page_allocator, HeapAllocator& heap_allocator,
                   SlotAllocator& slot_allocator, bool thread_safe);
  // Each trace allocator reports what it still holds.
  ~GenericAllocator() noexcept(false) override;

  // Size 0 returns null and counts nothing.
  void* allocate(u32 size, u32 align) override;
  void deallocate(void* p) override;
  u32 allocated_size(const void* p) override;
  u32 total_allocated() override;
  // "generic_slot", "generic_heap", "generic_page", in that order.
  void add_backing_allocators(Vector<Allocator*>& out) override;

  const TraceAllocator& page_trace() const { return _page; }
  const TraceAllocator& heap_trace() const { return _heap; }
  const TraceAllocator& slot_trace() const { return _slot; }

private:
  TraceAllocator& route(u32 size);
  TraceAllocator& owner(const void* p);

  // First, so that it exists before the trace allocators that share it and outlives them.
  CriticalSection _lock;
  PageAllocator* _page_allocator;
  TraceAllocator _page;
  HeapAllocator* _heap_allocator;
  TraceAllocator _heap;
  SlotAllocator* _slot_allocator;
  TraceAllocator _slot;
  HashSet<void*> _page_blocks;  // the blocks taken from the page allocator
  u32 _total;                   // allocated_size summed over the blocks handed out
  bool _thread_safe;
};

}  // namespace tundra
