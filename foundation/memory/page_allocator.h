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
//
// Mapping and unmapping cost far more than the work of most callers between them, so freed
// regions of up to CACHE_REGION_LIMIT bytes stay mapped in a cache and serve later requests of
// the same size, newest first. A cached region is not handed out: it leaves the region table and
// the total, so allocated_size, total_allocated and the leak check at destruction see only live
// regions. The cache holds at most its limit in bytes (it unmaps the regions cached longest ago
// to make room, so sizes a program no longer asks for do not stay) and unmaps everything when
// the allocator is destroyed. A reused region keeps
// whatever its last user wrote: callers never rely on fresh pages being zero.
//
// Regions larger than SMALL_CACHE_PAGES pages are mapped in LARGE_STEP steps (their size, as
// allocated_size reports it, stays page-rounded; the rest of the mapping is never touched), so
// that a cached one serves every size of its step. A request takes the smallest cached region
// that holds it and is at most twice its mapping, so a few cached sizes serve a spread of sizes
// without tying up much more memory than asked for.
//
// Regions above CACHE_REGION_LIMIT (a compile's buffers, a large document) cost the most to map
// and fault in again, and a program that frees one often asks for the same size soon after. Up to
// LARGE_CACHE_REGIONS of them, at most the large-cache limit in bytes together, stay mapped the
// same way (the oldest go when a newer one needs room). They are kept only while in use: one not
// taken again within LARGE_IDLE_MILLISECONDS goes back to the system at the allocator's next call
// after that, or at trim_idle, so a program whose large blocks have settled holds none of them.
// trim gives back every cached region on request.
class PageAllocator : public Allocator {
public:
  static constexpr u32 REGION_GRANULARITY = 65536;
  static constexpr u32 SMALL_CACHE_PAGES = 32;
  static constexpr u32 LARGE_STEP = 256 * 1024;
  static constexpr u32 CACHE_REGION_LIMIT = 4 * 1024 * 1024;
  static constexpr u32 DEFAULT_CACHE_LIMIT = 64 * 1024 * 1024;
  static constexpr u32 LARGE_CACHE_REGIONS = 4;
  static constexpr u32 DEFAULT_LARGE_CACHE_LIMIT = 128 * 1024 * 1024;
  static constexpr u32 LARGE_IDLE_MILLISECONDS = 1000;

  // cache_limit: the most bytes of freed regions up to CACHE_REGION_LIMIT kept mapped (0 keeps
  // none); large_cache_limit: likewise for the larger ones.
  PageAllocator(const char* name, bool thread_safe, u32 cache_limit = DEFAULT_CACHE_LIMIT,
                u32 large_cache_limit = DEFAULT_LARGE_CACHE_LIMIT);
  // Unmaps the cache; fatal when a region is still handed out.
  ~PageAllocator() noexcept(false) override;

  // Fatal when align exceeds the page size or the system cannot deliver.
  void* allocate(u32 size, u32 align) override;
  void deallocate(void* p) override;
  // The size of the region that starts at p (whole pages).
  u32 allocated_size(const void* p) override;
  u32 total_allocated() override;

  u32 page_size() const { return _page_size; }
  // Bytes of freed regions kept mapped for reuse, large ones included.
  u32 cached_size();
  u32 cache_limit() const { return _cache_limit; }
  // Gives back the cached large regions that no request took for LARGE_IDLE_MILLISECONDS.
  void trim_idle();
  // Gives back every cached region.
  void trim();

private:
  struct Region {
    uintptr_t base;  // 0: empty slot
    u32 size;        // bytes handed out
    u32 mapped;      // bytes mapped, at least size
  };
  // A cached region, in its size's list and in the list of all cached regions by age (both
  // newest first); nodes come from a pool mapped for the purpose.
  struct CacheNode {
    void* base;
    u32 bin;
    CacheNode* previous;  // in the size's list
    CacheNode* next;
    CacheNode* newer;     // in the age list
    CacheNode* older;
  };
  static constexpr u32 SMALL_BINS = SMALL_CACHE_PAGES;
  static constexpr u32 BIN_COUNT = SMALL_BINS + CACHE_REGION_LIMIT / LARGE_STEP;

  Region* find(uintptr_t base);
  void insert(const Region& region);
  void erase(Region* region);
  void grow_table();

  u64 mapped_size(u64 region_size) const;
  // The cache list for regions of this mapped size, or BIN_COUNT when they are not cached.
  u32 cache_bin(u64 mapped) const;
  u64 bin_size(u32 bin) const;
  // The smallest cached region that a mapping of this size may take, or null.
  void* take_cached(u64 mapped, u32& taken_mapped);
  void* unlink(CacheNode* node);
  void cache(void* p, u64 mapped);
  void evict_oldest();
  void release_cache();

  // A cached region above CACHE_REGION_LIMIT; the table is oldest first.
  struct LargeRegion {
    void* base;
    u32 mapped;
    u64 cached_at;  // performance_counter
  };
  void* take_large(u64 mapped, u32& taken_mapped);
  void cache_large(void* p, u64 mapped);
  void evict_large(u32 index);
  // Evicts the large regions cached before `now` minus the idle time.
  void trim_idle_large(u64 now);

  u32 _page_size;
  u32 _total;  // bytes of regions handed out
  bool _thread_safe;
  CriticalSection _lock;

  // Open addressing with linear probing; capacity is a power of two, at most half full.
  Region* _regions;
  u32 _region_capacity;
  u32 _region_count;

  u32 _cache_limit;
  u32 _cached;            // bytes mapped in the cache
  u64 _cache_bin_mask;    // bit b set when list b is not empty
  CacheNode* _bins[BIN_COUNT];
  CacheNode* _newest;
  CacheNode* _oldest;
  CacheNode* _nodes;      // the pool: one node per cached page at most
  u32 _node_capacity;
  CacheNode* _free_nodes;

  u32 _large_cache_limit;
  u32 _large_cached;  // bytes mapped in the large cache
  u32 _large_count;
  LargeRegion _large[LARGE_CACHE_REGIONS];
};

}  // namespace tundra
