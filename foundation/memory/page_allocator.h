#pragma once

#include "foundation/memory/allocator.h"
#include "platform/os/critical_section.h"

namespace tundra {

// Whole pages of virtual memory straight from the operating system: the root of the allocator
// tree. Every block is a region of its own, its size rounded up to whole pages. Regions of
// REGION_GRANULARITY bytes or more start at a multiple of REGION_GRANULARITY, which lets the slot
// allocator find the chunk of any of its blocks by rounding the address down.
//
// The system does not tell the size of a mapping, so the allocator keeps its own table of region
// sizes, in pages mapped for the purpose (not counted in total_allocated).
class PageAllocator : public Allocator {
public:
  static constexpr u32 REGION_GRANULARITY = 65536;

  PageAllocator(const char* name, bool thread_safe);
  // Fatal when a region is still handed out.
  ~PageAllocator() noexcept(false) override;

  // Fatal when align exceeds the page size or the system cannot deliver.
  void* allocate(u32 size, u32 align) override;
  void deallocate(void* p) override;
  // The size of the region that starts at p (whole pages).
  u32 allocated_size(const void* p) override;
  u32 total_allocated() override;

  u32 page_size() const { return _page_size; }

private:
  struct Region {
    uintptr_t base;  // 0: empty slot
    u32 size;        // bytes
  };

  Region* find(uintptr_t base);
  void insert(uintptr_t base, u32 size);
  void erase(Region* region);
  void grow_table();

  u32 _page_size;
  u32 _total;  // bytes of regions handed out
  bool _thread_safe;
  CriticalSection _lock;

  // Open addressing with linear probing; capacity is a power of two, at most half full.
  Region* _regions;
  u32 _region_capacity;
  u32 _region_count;
};

}  // namespace tundra
