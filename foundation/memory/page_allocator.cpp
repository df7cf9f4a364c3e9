#include "foundation/memory/page_allocator.h"

#include <sanitizer/asan_interface.h>

#include <cstring>

#include "foundation/error/error.h"
#include "platform/os/clock.h"
#include "platform/os/virtual_memory.h"

namespace tundra {

namespace {

constexpr u32 INITIAL_TABLE_CAPACITY = 512;
// The largest region whose mapping, rounded up to a large step, a u32 can describe.
constexpr u64 MAX_REGION_SIZE = 0x100000000ull - PageAllocator::LARGE_STEP;

inline u32 region_hash(uintptr_t base, u32 capacity) {
  // Regions start at page boundaries: drop the zero bits, then mix.
  const u64 h = u64(base >> 12) * 0x9E3779B97F4A7C15ull;
  return u32(h >> 32) & (capacity - 1);
}

inline u64 round_up(u64 value, u64 step) { return (value + step - 1) / step * step; }

// Sanitized builds hand out every region that the cache may serve again filled with a pattern,
// fresh or reused alike, so that code which takes new memory to be zero fails its tests instead
// of working by chance. A fresh large region is left as mapped, so that a test of a huge block
// does not touch all of it; a reused one is filled like the others.
inline void scribble([[maybe_unused]] void* p, [[maybe_unused]] u64 size, [[maybe_unused]] bool reused) {
#ifdef TUNDRA_SANITIZED
  if (reused || size <= PageAllocator::CACHE_REGION_LIMIT)
    memset(p, 0xA5, size);
#endif
}

}  // namespace

PageAllocator::PageAllocator(const char* name, bool thread_safe, u32 cache_limit, u32 large_cache_limit)
    : Allocator(name), _page_size(system_page_size()), _total(0), _thread_safe(thread_safe),
      _regions(nullptr), _region_capacity(0), _region_count(0), _cache_limit(cache_limit), _cached(0),
      _cache_bin_mask(0), _bins{}, _newest(nullptr), _oldest(nullptr), _nodes(nullptr), _node_capacity(0), _free_nodes(nullptr),
      _large_cache_limit(large_cache_limit), _large_cached(0), _large_count(0), _large{} {}

PageAllocator::~PageAllocator() noexcept(false) {
  // The cache goes back first: a leak report must not keep it mapped.
  release_cache();
  XASSERT(total_allocated() == 0);
  if (_regions)
    unmap_pages(_regions, u64(_region_capacity) * sizeof(Region));
}

u64 PageAllocator::mapped_size(u64 region_size) const {
  return region_size > u64(SMALL_CACHE_PAGES) * _page_size ? round_up(region_size, LARGE_STEP) : region_size;
}

// Small lists hold one page count each (1 to SMALL_CACHE_PAGES), large ones one step count each.
u32 PageAllocator::cache_bin(u64 mapped) const {
  if (mapped > CACHE_REGION_LIMIT || mapped > _cache_limit)
    return BIN_COUNT;
  if (mapped <= u64(SMALL_CACHE_PAGES) * _page_size)
    return u32(mapped / _page_size) - 1;
  return SMALL_BINS + u32(mapped / LARGE_STEP) - 1;
}

u64 PageAllocator::bin_size(u32 bin) const {
  return bin < SMALL_BINS ? u64(bin + 1) * _page_size : u64(bin - SMALL_BINS + 1) * LARGE_STEP;
}

void* PageAllocator::allocate(u32 size, u32 align) {
  ConditionalLock lock(_thread_safe, &_lock);
  XASSERT_MSG(align <= _page_size, "bad align for page allocator");
  const u64 region_size = round_up(size, _page_size);
  void* p = nullptr;
  u32 mapped = 0;
  bool reused = false;
  if (_large_count)
    trim_idle_large(performance_counter());
  if (region_size != 0 && region_size <= MAX_REGION_SIZE) {
    const u64 wanted = mapped_size(region_size);
    p = wanted > CACHE_REGION_LIMIT ? take_large(wanted, mapped) : take_cached(wanted, mapped);
    reused = p != nullptr;
    if (!p) {
      const u64 alignment = region_size >= REGION_GRANULARITY ? REGION_GRANULARITY : _page_size;
      mapped = u32(mapped_size(region_size));
      p = map_pages(mapped, alignment);
    }
  }
  XASSERT_MSG(p, "Failed allocating memory");
  if (!p)
    return nullptr;
  scribble(p, region_size, reused);
  // The rest of the mapping is no part of the block.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + region_size, mapped - region_size);
  insert(Region{uintptr_t(p), u32(region_size), mapped});
  _total += u32(region_size);
  return p;
}

void PageAllocator::deallocate(void* p) {
  if (!p)
    return;
  ConditionalLock lock(_thread_safe, &_lock);
  Region* region = find(uintptr_t(p));
  XASSERT_MSG(region, "block not handed out by the page allocator");
  if (!region)
    return;
  const u32 size = region->size;
  const u32 mapped = region->mapped;
  erase(region);
  if (_large_count)
    trim_idle_large(performance_counter());
  _total -= size;
  // Poisoning outlives a mapping: what goes back to the system goes back clean.
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(p) + size, mapped - size);
  if (mapped > CACHE_REGION_LIMIT)
    cache_large(p, mapped);
  else
    cache(p, mapped);
}

u32 PageAllocator::allocated_size(const void* p) {
  ConditionalLock lock(_thread_safe, &_lock);
  Region* region = find(uintptr_t(p));
  return region ? region->size : 0;
}

u32 PageAllocator::total_allocated() {
  ConditionalLock lock(_thread_safe, &_lock);
  return _total;
}

u32 PageAllocator::cached_size() {
  ConditionalLock lock(_thread_safe, &_lock);
  return _cached + _large_cached;
}

void PageAllocator::trim_idle() {
  ConditionalLock lock(_thread_safe, &_lock);
  if (_large_count)
    trim_idle_large(performance_counter());
}

void PageAllocator::trim() { release_cache(); }

// The smallest cached large region that holds the mapping and is at most twice it.
void* PageAllocator::take_large(u64 mapped, u32& taken_mapped) {
  u32 best = _large_count;
  for (u32 i = 0; i < _large_count; ++i) {
    const u64 m = _large[i].mapped;
    if (m >= mapped && m <= 2 * mapped && (best == _large_count || m < _large[best].mapped))
      best = i;
  }
  if (best == _large_count)
    return nullptr;
  void* p = _large[best].base;
  taken_mapped = _large[best].mapped;
  _large_cached -= taken_mapped;
  for (u32 i = best; i + 1 < _large_count; ++i)
    _large[i] = _large[i + 1];
  --_large_count;
  ASAN_UNPOISON_MEMORY_REGION(p, taken_mapped);
  return p;
}

void PageAllocator::cache_large(void* p, u64 mapped) {
  if (mapped > _large_cache_limit) {
    unmap_pages(p, mapped);
    return;
  }
  while (_large_count == LARGE_CACHE_REGIONS || _large_cached + mapped > _large_cache_limit)
    evict_large(0);
  _large[_large_count++] = LargeRegion{p, u32(mapped), performance_counter()};
  _large_cached += u32(mapped);
  // A block used after it was freed is caught as it was when freeing unmapped it.
  ASAN_POISON_MEMORY_REGION(p, mapped);
}

void PageAllocator::evict_large(u32 index) {
  const LargeRegion region = _large[index];
  for (u32 i = index; i + 1 < _large_count; ++i)
    _large[i] = _large[i + 1];
  --_large_count;
  _large_cached -= region.mapped;
  // Unpoisoned: a later mapping at the same address starts clean.
  ASAN_UNPOISON_MEMORY_REGION(region.base, region.mapped);
  unmap_pages(region.base, region.mapped);
}

void PageAllocator::trim_idle_large(u64 now) {
  const u64 idle = performance_frequency() * LARGE_IDLE_MILLISECONDS / 1000;
  while (_large_count && now - _large[0].cached_at >= idle)
    evict_large(0);
}

// Regions of REGION_GRANULARITY bytes and more are all aligned to it, so a larger cached region
// keeps the alignment a request needs.
void* PageAllocator::take_cached(u64 mapped, u32& taken_mapped) {
  const u32 first = cache_bin(mapped);
  if (first == BIN_COUNT || !_cache_bin_mask)
    return nullptr;
  const u64 limit = 2 * mapped;
  u32 last = limit >= LARGE_STEP ? SMALL_BINS + u32(limit / LARGE_STEP) - 1
                                 : u32(limit / _page_size < SMALL_CACHE_PAGES ? limit / _page_size : SMALL_CACHE_PAGES) - 1;
  if (last >= BIN_COUNT)
    last = BIN_COUNT - 1;
  const u64 wanted = (~u64(0) >> (63 - last)) & (~u64(0) << first);
  const u64 candidates = _cache_bin_mask & wanted;
  if (!candidates)
    return nullptr;
  const u32 bin = u32(__builtin_ctzll(candidates));
  taken_mapped = u32(bin_size(bin));
  return unlink(_bins[bin]);
}

// Takes the node out of both lists and back to the pool; the region is no longer cached.
void* PageAllocator::unlink(CacheNode* node) {
  const u32 bin = node->bin;
  if (node->previous)
    node->previous->next = node->next;
  else
    _bins[bin] = node->next;
  if (node->next)
    node->next->previous = node->previous;
  if (!_bins[bin])
    _cache_bin_mask &= ~(u64(1) << bin);
  (node->newer ? node->newer->older : _newest) = node->older;
  (node->older ? node->older->newer : _oldest) = node->newer;
  node->next = _free_nodes;
  _free_nodes = node;
  void* p = node->base;
  _cached -= u32(bin_size(bin));
  ASAN_UNPOISON_MEMORY_REGION(p, bin_size(bin));
  return p;
}

void PageAllocator::cache(void* p, u64 mapped) {
  const u32 bin = cache_bin(mapped);
  if (bin == BIN_COUNT) {
    unmap_pages(p, mapped);
    return;
  }
  while (_cached + mapped > _cache_limit)
    evict_oldest();
  if (!_nodes) {
    // Every cached region holds a page at least, so the pool never runs out.
    _node_capacity = _cache_limit / _page_size;
    _nodes = static_cast<CacheNode*>(map_pages(round_up(u64(_node_capacity) * sizeof(CacheNode), _page_size), _page_size));
    if (!_nodes) {
      _node_capacity = 0;
      unmap_pages(p, mapped);
      return;
    }
    for (u32 i = 0; i < _node_capacity; ++i)
      _nodes[i].next = i + 1 < _node_capacity ? _nodes + i + 1 : nullptr;
    _free_nodes = _nodes;
  }
  CacheNode* node = _free_nodes;
  _free_nodes = node->next;
  node->base = p;
  node->bin = bin;
  node->previous = nullptr;
  node->next = _bins[bin];
  if (node->next)
    node->next->previous = node;
  _bins[bin] = node;
  _cache_bin_mask |= u64(1) << bin;
  node->newer = nullptr;
  node->older = _newest;
  (_newest ? _newest->newer : _oldest) = node;
  _newest = node;
  _cached += u32(mapped);
  // A block used after it was freed is caught as it was when freeing unmapped it.
  ASAN_POISON_MEMORY_REGION(p, mapped);
}

void PageAllocator::evict_oldest() {
  const u64 mapped = bin_size(_oldest->bin);
  void* p = unlink(_oldest);  // unpoisoned: a later mapping at the same address starts clean
  unmap_pages(p, mapped);
}

void PageAllocator::release_cache() {
  ConditionalLock lock(_thread_safe, &_lock);
  while (_oldest)
    evict_oldest();
  while (_large_count)
    evict_large(0);
  if (_nodes)
    unmap_pages(_nodes, round_up(u64(_node_capacity) * sizeof(CacheNode), _page_size));
  _nodes = nullptr;
  _free_nodes = nullptr;
  _node_capacity = 0;
}

PageAllocator::Region* PageAllocator::find(uintptr_t base) {
  if (_region_count == 0 || base == 0)
    return nullptr;
  for (u32 i = region_hash(base, _region_capacity);; i = (i + 1) & (_region_capacity - 1)) {
    if (_regions[i].base == base)
      return _regions + i;
    if (_regions[i].base == 0)
      return nullptr;
  }
}

void PageAllocator::insert(const Region& region) {
  if (2 * (_region_count + 1) > _region_capacity)
    grow_table();
  u32 i = region_hash(region.base, _region_capacity);
  while (_regions[i].base != 0)
    i = (i + 1) & (_region_capacity - 1);
  _regions[i] = region;
  ++_region_count;
}

// Backward-shift deletion keeps every probe run unbroken without tombstones.
void PageAllocator::erase(Region* region) {
  const u32 mask = _region_capacity - 1;
  u32 hole = u32(region - _regions);
  for (u32 i = (hole + 1) & mask; _regions[i].base != 0; i = (i + 1) & mask) {
    const u32 home = region_hash(_regions[i].base, _region_capacity);
    // Move the entry into the hole unless its home lies cyclically in (hole, i].
    const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (!stays) {
      _regions[hole] = _regions[i];
      hole = i;
    }
  }
  _regions[hole] = Region{0, 0, 0};
  --_region_count;
}

// The table lives in its own fresh mapping, whose zeroed pages read as empty slots.
void PageAllocator::grow_table() {
  const u32 capacity = _region_capacity ? 2 * _region_capacity : INITIAL_TABLE_CAPACITY;
  const u64 bytes = (u64(capacity) * sizeof(Region) + _page_size - 1) / _page_size * _page_size;
  Region* table = static_cast<Region*>(map_pages(bytes, _page_size));
  XASSERT_MSG(table, "Failed allocating memory");
  Region* old = _regions;
  const u32 old_capacity = _region_capacity;
  _regions = table;
  _region_capacity = capacity;
  _region_count = 0;
  for (u32 i = 0; i < old_capacity; ++i) {
    if (old[i].base == 0)
      continue;
    u32 j = region_hash(old[i].base, capacity);
    while (_regions[j].base != 0)
      j = (j + 1) & (capacity - 1);
    _regions[j] = old[i];
    ++_region_count;
  }
  if (old)
    unmap_pages(old, u64(old_capacity) * sizeof(Region));
}

}  // namespace tundra
