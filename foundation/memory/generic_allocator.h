#pragma once

#include <atomic>

#include "foundation/collection/hash_set.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/slot_allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "platform/os/critical_section.h"

namespace tundra {

class HeapAllocator;
class PageAllocator;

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
//
// Per-thread caches (thread-safe allocators only): each thread keeps, per slot class of 8 bytes
// or more, a short list of free slots, so most small requests and frees take no lock at all. A
// cache takes slots from the slot allocator in batches and gives back the older half when it
// holds more than its limit; a block freed on another thread than the one that took it goes into
// the freeing thread's cache and from there back to the slot allocator. Blocks a cache hands out
// or takes back are counted on the thread and added to "generic_slot"'s figures and to
// total_allocated whenever they are read, so those stay exact; the peaks are exact while one
// thread allocates, and with several at least every figure a thread saw. A thread that ends
// gives its caches back (blocks and counts); so does this allocator's destructor, for threads
// still running, before the leak checks. Reading the figures gives the reading thread's own cache
// back first, so a thread that freed its blocks finds their memory back in the allocators below.
// A thread keeps caches for at most four generic allocators at once; requests to a fifth take
// the lock.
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
  struct ThreadCache;
  struct ThreadExit;
  static thread_local ThreadCache _thread_caches[];
  static thread_local ThreadExit _thread_exit;
  struct Pending : TraceAllocator::PendingCounts {
    GenericAllocator* owner = nullptr;
    void pending_counts(i64& allocations, i64& size) override;
  };

  TraceAllocator& route(u32 size);
  TraceAllocator& owner(const void* p);

  // The calling thread's cache of this allocator, attached on first use; null when the thread
  // holds caches of four others or has ended.
  ThreadCache* thread_cache();
  ThreadCache* attach();
  // Take the lock.
  void* refill(ThreadCache& cache, u32 index);
  // Under the lock.
  void flush(ThreadCache& cache, u32 index, u32 keep);
  void release_cache(ThreadCache& cache);
  void settle(ThreadCache& cache);
  void* allocate_slot_locked(u32 index);
  void deallocate_slot_locked(void* p, u32 index);
  void raise_peaks(ThreadCache* cache);
  void sum_pending(i64& allocations, i64& size);
  void empty_own_cache();
  // Out of the lock, on the calling thread's own cache.
  void count(ThreadCache& cache, i64 allocations, i64 size);

  // First, so that it exists before the trace allocators that share it and outlives them.
  CriticalSection _lock;
  PageAllocator* _page_allocator;
  TraceAllocator _page;
  HeapAllocator* _heap_allocator;
  TraceAllocator _heap;
  SlotAllocator* _slot_allocator;
  TraceAllocator _slot;
  HashSet<void*> _page_blocks;  // the blocks taken from the page allocator
  u32 _total;                   // allocated_size summed over the blocks handed out, less pending
  bool _thread_safe;
  Pending _pending;
  ThreadCache* _caches = nullptr;  // the threads' caches of this allocator, under the lock
  u16 _cache_limits[SlotAllocator::CLASS_COUNT];  // the most free slots a cache keeps, per class
  // How far "generic_slot"'s settled counts may rise before they pass its peaks: a cache whose
  // pending counts (with the others' as it last saw them) exceed these looks for a new peak.
  std::atomic<i64> _headroom_allocations{0};
  std::atomic<i64> _headroom_size{0};
};

}  // namespace tundra
