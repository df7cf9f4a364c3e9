#include "foundation/memory/generic_allocator.h"

#include <cstring>
#include <new>

#include "foundation/collection/vector.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/slot_allocator.h"

namespace tundra {

namespace {

constexpr u32 CACHES_PER_THREAD = 4;
constexpr u32 CLASSES = SlotAllocator::CLASS_COUNT;
// A cached slot holds the link to the next free one, so the smallest cached class is 8 bytes.
constexpr u32 FIRST_CACHED_CLASS = 1;
constexpr u32 CACHE_BYTES_PER_CLASS = 32768;
constexpr u32 CACHE_MIN_SLOTS = 32;
constexpr u32 CACHE_MAX_SLOTS = 256;

// The most free slots a cache keeps of a class: up to 32 KiB, between 32 and 256 slots. A cache
// goes to the lock when it runs empty or past its limit, and moves half its limit each time, so
// a thread that frees and takes blocks of a class in random order meets the lock about once in
// (limit / 2)^2 requests of the class.
inline u16 cache_limit(u32 slot_size) {
  const u32 n = CACHE_BYTES_PER_CLASS / slot_size;
  return u16(n < CACHE_MIN_SLOTS ? CACHE_MIN_SLOTS : n > CACHE_MAX_SLOTS ? CACHE_MAX_SLOTS : n);
}

inline void* next_of(void* p) {
  void* next;
  memcpy(&next, p, sizeof next);
  return next;
}

inline void set_next(void* p, void* next) { memcpy(p, &next, sizeof next); }

// Guards the link between threads' caches and their allocators: a cache is attached, handed
// back at thread exit and taken back by a dying allocator under it (then under the allocator's).
// Never destroyed: a thread that ends while the process exits takes it in its thread-local
// destructor, which may run after the static destructors have.
CriticalSection& cache_lock() {
  alignas(CriticalSection) static unsigned char storage[sizeof(CriticalSection)];
  static CriticalSection* const lock = new (storage) CriticalSection;
  return *lock;
}

// Set once the thread has handed its caches back at its end: from then on (destructors of other
// thread-local objects) its requests take the lock, since no cache would be handed back again.
thread_local bool t_caches_closed = false;

}  // namespace

// One thread's cache of one allocator. The owner field and the pending counts are read by other
// threads (a dying allocator, readers of the figures), so they are atomics; the thread alone
// writes them, except under the allocator's lock when the allocator takes the cache back.
struct GenericAllocator::ThreadCache {
  std::atomic<GenericAllocator*> owner{nullptr};
  ThreadCache* previous = nullptr;  // in the owner's list, under its lock
  ThreadCache* next = nullptr;
  // Blocks and bytes this thread handed out less those it took back, not yet settled.
  std::atomic<i64> allocations{0};
  std::atomic<i64> size{0};
  // The other caches' pending counts when this thread last looked for a new peak.
  i64 others_allocations = 0;
  i64 others_size = 0;
  void* heads[CLASSES] = {};
  u32 counts[CLASSES] = {};
};

// Constant-initialised and trivially destructible, so reaching them costs no guard.
thread_local GenericAllocator::ThreadCache GenericAllocator::_thread_caches[CACHES_PER_THREAD];

// Gives the thread's caches back when it ends; made when the thread first attaches a cache.
struct GenericAllocator::ThreadExit {
  ~ThreadExit() {
    ScopedLock lock(&cache_lock());
    t_caches_closed = true;
    for (ThreadCache& cache : _thread_caches) {
      if (GenericAllocator* owner = cache.owner.load(std::memory_order_relaxed)) {
        ScopedLock owner_lock(&owner->_lock);
        owner->release_cache(cache);
      }
    }
  }
};

thread_local GenericAllocator::ThreadExit GenericAllocator::_thread_exit;

GenericAllocator::GenericAllocator(const char* name, PageAllocator& page_allocator,
                                   HeapAllocator& heap_allocator, SlotAllocator& slot_allocator,
                                   bool thread_safe)
    : Allocator(name), _page_allocator(&page_allocator), _page("generic_page", page_allocator, _lock, thread_safe),
      _heap_allocator(&heap_allocator), _heap("generic_heap", heap_allocator, _lock, thread_safe),
      _slot_allocator(&slot_allocator), _slot("generic_slot", slot_allocator, _lock, thread_safe),
      _page_blocks(heap_allocator), _total(0), _thread_safe(thread_safe) {
  for (u32 i = 0; i < CLASSES; ++i)
    _cache_limits[i] = cache_limit(_slot_allocator->size_class(i).slot_size);
  if (_thread_safe) {
    _heap_allocator->use_lock(&_lock);
    _slot_allocator->use_lock(&_lock);
    _pending.owner = this;
    _slot.set_pending_counts(&_pending);
  }
}

// The threads' caches come back first, so that the leak checks see every block. Then members go
// in reverse order: the set's storage, then "generic_slot", "generic_heap" and "generic_page",
// each checking that it is empty, then the lock.
GenericAllocator::~GenericAllocator() noexcept(false) {
  if (_thread_safe) {
    ScopedLock lock(&cache_lock());
    ScopedLock own(&_lock);
    while (_caches)
      release_cache(*_caches);
    _slot.set_pending_counts(nullptr);
    _heap_allocator->use_lock(nullptr);
    _slot_allocator->use_lock(nullptr);
  }
}

// A reader of the figures gives its own cache back first, so that a thread which freed its
// blocks finds their memory back in the allocators below.
void GenericAllocator::Pending::pending_counts(i64& allocations, i64& size) {
  owner->empty_own_cache();
  owner->sum_pending(allocations, size);
}

void GenericAllocator::sum_pending(i64& allocations, i64& size) {
  for (ThreadCache* cache = _caches; cache; cache = cache->next) {
    allocations += cache->allocations.load(std::memory_order_relaxed);
    size += cache->size.load(std::memory_order_relaxed);
  }
}

void GenericAllocator::empty_own_cache() {
  for (ThreadCache& cache : _thread_caches) {
    if (cache.owner.load(std::memory_order_relaxed) == this) {
      for (u32 i = FIRST_CACHED_CLASS; i < CLASSES; ++i)
        flush(cache, i, 0);
      settle(cache);
    }
  }
}

TraceAllocator& GenericAllocator::route(u32 size) {
  if (size < SLOT_LIMIT)
    return _slot;
  const u32 page = _page_allocator->page_size();
  const u64 waste = u64(page) * ((u64(size) + page - 1) / page) - size;
  return waste < size / 10 ? _page : _heap;
}

TraceAllocator& GenericAllocator::owner(const void* p) {
  if (_heap_allocator->owns(p))
    return _heap;
  if (_page_blocks.has(const_cast<void*>(p)))
    return _page;
  return _slot;
}

GenericAllocator::ThreadCache* GenericAllocator::thread_cache() {
  for (ThreadCache& cache : _thread_caches) {
    if (cache.owner.load(std::memory_order_relaxed) == this)
      return &cache;
  }
  return attach();
}

GenericAllocator::ThreadCache* GenericAllocator::attach() {
  if (t_caches_closed)
    return nullptr;
  ThreadCache* free_cache = nullptr;
  for (ThreadCache& cache : _thread_caches) {
    if (!cache.owner.load(std::memory_order_relaxed))
      free_cache = &cache;
  }
  if (!free_cache)
    return nullptr;
  (void)&_thread_exit;  // makes the hand-back at thread exit
  ScopedLock lock(&cache_lock());
  ScopedLock own(&_lock);
  ThreadCache& cache = *free_cache;
  cache.previous = nullptr;
  cache.next = _caches;
  if (_caches)
    _caches->previous = &cache;
  _caches = &cache;
  cache.others_allocations = 0;
  cache.others_size = 0;
  cache.owner.store(this, std::memory_order_relaxed);
  return &cache;
}

// Under the lock: the cache's blocks go back to the slot allocator, its counts are settled and it
// leaves the list.
void GenericAllocator::release_cache(ThreadCache& cache) {
  for (u32 i = FIRST_CACHED_CLASS; i < CLASSES; ++i)
    flush(cache, i, 0);
  settle(cache);
  if (cache.previous)
    cache.previous->next = cache.next;
  else
    _caches = cache.next;
  if (cache.next)
    cache.next->previous = cache.previous;
  cache.previous = cache.next = nullptr;
  cache.owner.store(nullptr, std::memory_order_relaxed);
}

// Under the lock: the cache's pending counts join the settled ones.
void GenericAllocator::settle(ThreadCache& cache) {
  const i64 allocations = cache.allocations.load(std::memory_order_relaxed);
  const i64 size = cache.size.load(std::memory_order_relaxed);
  _slot.settle(allocations, size);
  _total = u32(i64(_total) + size);
  // The settled counts moved by what was pending: so does the room left below the peaks.
  _headroom_allocations.store(_headroom_allocations.load(std::memory_order_relaxed) - allocations,
                              std::memory_order_relaxed);
  _headroom_size.store(_headroom_size.load(std::memory_order_relaxed) - size, std::memory_order_relaxed);
  cache.allocations.store(0, std::memory_order_relaxed);
  cache.size.store(0, std::memory_order_relaxed);
}

// Under the lock, after the calling thread's cache (if any) has settled: raises "generic_slot"'s
// peaks to the figures held now, and sets how far they may rise before they pass the peaks again.
void GenericAllocator::raise_peaks(ThreadCache* cache) {
  i64 pending_allocations = 0;
  i64 pending_size = 0;
  sum_pending(pending_allocations, pending_size);
  const u32 allocations = u32(i64(_slot.settled_allocations()) + pending_allocations);
  const u32 size = u32(i64(_slot.settled_size()) + pending_size);
  _slot.raise_peaks(allocations, size);
  if (cache) {
    cache->others_allocations = pending_allocations;
    cache->others_size = pending_size;
  }
  // The settled counts as whole numbers (they may be below zero for a while).
  const i64 settled_allocations = i64(allocations) - pending_allocations;
  const i64 settled_size = i64(size) - pending_size;
  _headroom_allocations.store(i64(_slot.peak_allocations_locked()) - settled_allocations, std::memory_order_relaxed);
  _headroom_size.store(i64(_slot.peak_size_locked()) - settled_size, std::memory_order_relaxed);
}

void* GenericAllocator::refill(ThreadCache& cache, u32 index) {
  ScopedLock lock(&_lock);
  const u32 batch = _cache_limits[index] / 2u;
  for (u32 i = 0; i < batch; ++i) {
    void* p = _slot_allocator->allocate_in_class(index);
    set_next(p, cache.heads[index]);
    cache.heads[index] = p;
  }
  cache.counts[index] += batch;
  settle(cache);
  void* p = allocate_slot_locked(index);
  raise_peaks(&cache);
  return p;
}

// Under the lock: gives the cache's slots of a class back to the slot allocator until `keep`
// are left (the most recently freed stay).
void GenericAllocator::flush(ThreadCache& cache, u32 index, u32 keep) {
  if (cache.counts[index] <= keep)
    return;
  void* p = cache.heads[index];
  if (keep == 0) {
    cache.heads[index] = nullptr;
  } else {
    for (u32 i = 1; i < keep; ++i)
      p = next_of(p);
    void* last_kept = p;
    p = next_of(last_kept);
    set_next(last_kept, nullptr);
  }
  while (p) {
    void* next = next_of(p);
    _slot_allocator->deallocate(p);
    p = next;
  }
  cache.counts[index] = keep;
}

void* GenericAllocator::allocate_slot_locked(u32 index) {
  void* p = _slot_allocator->allocate_in_class(index);
  const u32 size = _slot_allocator->size_class(index).slot_size;
  _slot.settle(1, size);
  _total += size;
  return p;
}

void GenericAllocator::deallocate_slot_locked(void* p, u32 index) {
  const u32 size = _slot_allocator->size_class(index).slot_size;
  _slot.settle(-1, -i64(size));
  _total -= size;
  _slot_allocator->deallocate(p);
}

// Out of the lock, on the calling thread's own cache: counts a block handed out (+1) or taken
// back (-1). A count that may pass the peaks settles and looks for a new peak under the lock.
void GenericAllocator::count(ThreadCache& cache, i64 allocations, i64 size) {
  const i64 a = cache.allocations.load(std::memory_order_relaxed) + allocations;
  const i64 s = cache.size.load(std::memory_order_relaxed) + size;
  cache.allocations.store(a, std::memory_order_relaxed);
  cache.size.store(s, std::memory_order_relaxed);
  if (allocations > 0 &&
      (a + cache.others_allocations > _headroom_allocations.load(std::memory_order_relaxed) ||
       s + cache.others_size > _headroom_size.load(std::memory_order_relaxed))) {
    ScopedLock lock(&_lock);
    settle(cache);
    raise_peaks(&cache);
  }
}

void* GenericAllocator::allocate(u32 size, u32 align) {
  if (size == 0)
    return nullptr;
  if (_thread_safe && size < SLOT_LIMIT) {
    const u32 index = _slot_allocator->class_index(size, align);
    if (index >= FIRST_CACHED_CLASS && index < CLASSES) {
      if (ThreadCache* cache = thread_cache()) {
        void* p = cache->heads[index];
        if (!p)
          return refill(*cache, index);
        cache->heads[index] = next_of(p);
        --cache->counts[index];
        count(*cache, 1, _slot_allocator->size_class(index).slot_size);
        return p;
      }
    }
    if (index < CLASSES) {
      ScopedLock lock(&_lock);
      void* p = allocate_slot_locked(index);
      raise_peaks(nullptr);
      return p;
    }
  }
  ConditionalLock lock(_thread_safe, &_lock);
  TraceAllocator& chosen = route(size);
  u32 counted;
  void* p = chosen.allocate_counted(size, align, counted);
  if (&chosen == &_page) {
    _page_blocks.make_room();
    _page_blocks.insert(p);
  }
  _total += counted;
  return p;
}

void GenericAllocator::deallocate(void* p) {
  if (!p)
    return;
  if (_thread_safe) {
    const int index = _slot_allocator->owned_class(p);
    if (index >= 0) {
      ThreadCache* cache = u32(index) >= FIRST_CACHED_CLASS ? thread_cache() : nullptr;
      if (!cache) {
        ScopedLock lock(&_lock);
        deallocate_slot_locked(p, u32(index));
        return;
      }
      set_next(p, cache->heads[index]);
      cache->heads[index] = p;
      const u32 slot_size = _slot_allocator->size_class(u32(index)).slot_size;
      count(*cache, -1, -i64(slot_size));
      const u32 limit = _cache_limits[index];
      if (++cache->counts[index] > limit) {
        ScopedLock lock(&_lock);
        flush(*cache, u32(index), limit / 2);
        settle(*cache);
      }
      return;
    }
  }
  ConditionalLock lock(_thread_safe, &_lock);
  TraceAllocator& from = owner(p);
  _total -= from.deallocate_counted(p);
  if (&from == &_page)
    _page_blocks.erase(p);
}

u32 GenericAllocator::allocated_size(const void* p) {
  if (_thread_safe) {
    const int index = _slot_allocator->owned_class(p);
    if (index >= 0)
      return _slot_allocator->size_class(u32(index)).slot_size;
  }
  ConditionalLock lock(_thread_safe, &_lock);
  return owner(p).allocated_size(p);
}

u32 GenericAllocator::total_allocated() {
  ConditionalLock lock(_thread_safe, &_lock);
  i64 allocations = 0;
  i64 size = 0;
  if (_thread_safe)
    _pending.pending_counts(allocations, size);
  return u32(i64(_total) + size);
}

void GenericAllocator::add_backing_allocators(Vector<Allocator*>& out) {
  out.push_back(&_slot);
  out.push_back(&_heap);
  out.push_back(&_page);
}

}  // namespace tundra
