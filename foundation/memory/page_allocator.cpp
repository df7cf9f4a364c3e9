#include "foundation/memory/page_allocator.h"

#include "foundation/error/error.h"
#include "platform/os/virtual_memory.h"

namespace tundra {

namespace {

constexpr u32 INITIAL_TABLE_CAPACITY = 512;

inline u32 region_hash(uintptr_t base, u32 capacity) {
  // Regions start at page boundaries: drop the zero bits, then mix.
  const u64 h = u64(base >> 12) * 0x9E3779B97F4A7C15ull;
  return u32(h >> 32) & (capacity - 1);
}

}  // namespace

PageAllocator::PageAllocator(const char* name, bool thread_safe)
    : Allocator(name), _page_size(system_page_size()), _total(0), _thread_safe(thread_safe),
      _regions(nullptr), _region_capacity(0), _region_count(0) {}

PageAllocator::~PageAllocator() noexcept(false) {
  XASSERT(total_allocated() == 0);
  if (_regions)
    unmap_pages(_regions, u64(_region_capacity) * sizeof(Region));
}

void* PageAllocator::allocate(u32 size, u32 align) {
  ConditionalLock lock(_thread_safe, &_lock);
  XASSERT_MSG(align <= _page_size, "bad align for page allocator");
  const u64 region_size = (u64(size) + _page_size - 1) / _page_size * _page_size;
  const u64 alignment = region_size >= REGION_GRANULARITY ? REGION_GRANULARITY : _page_size;
  void* p = region_size ? map_pages(region_size, alignment) : nullptr;
  XASSERT_MSG(p, "Failed allocating memory");
  if (!p)
    return nullptr;
  insert(uintptr_t(p), u32(region_size));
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
  erase(region);
  _total -= size;
  unmap_pages(p, size);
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

void PageAllocator::insert(uintptr_t base, u32 size) {
  if (2 * (_region_count + 1) > _region_capacity)
    grow_table();
  u32 i = region_hash(base, _region_capacity);
  while (_regions[i].base != 0)
    i = (i + 1) & (_region_capacity - 1);
  _regions[i] = Region{base, size};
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
  _regions[hole] = Region{0, 0};
  --_region_count;
}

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
