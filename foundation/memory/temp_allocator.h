#pragma once

#include "foundation/collection/vector.h"
#include "foundation/memory/allocator.h"

namespace tundra {

// Scratch memory for the duration of a scope. Each thread owns one TempMemory, a pool of pages
// from the page allocator. Code that needs short-lived memory opens a TempAllocator on the stack,
// allocates freely and never frees: everything it took becomes reusable when it ends.
//
// TempAllocators nest like scopes: each takes a larger id than those alive before it, and a page
// goes back when no live allocator's id range meets the ids that touched it. Pages are released
// from the newest end only, so a page that a live allocator may use keeps every page after it.
// A TempMemory is used by its own thread only and takes no lock.
//
// Past GROWTH_AFTER_PAGES pages in use, each new page is at least twice the size of the one
// before, up to MAX_GROWN_PAGE, so scopes that take much memory (a large document parsed into
// them) take dozens of pages, not thousands of the base size; smaller uses keep base-size pages.
class TempMemory {
public:
  struct Page {
    void* data;
    u32 size;    // bytes, as the page allocator reports them
    u32 used;    // bytes handed out from the start
    u32 min_id;  // 0xFFFFFFFF until an allocation touches the page
    u32 max_id;  // 0 likewise
  };

  static constexpr u32 PAGE_SIZE = 4096;
  static constexpr u32 FREE_PAGE_LIMIT = 1;
  static constexpr u32 GROWTH_AFTER_PAGES = 16;
  static constexpr u32 MAX_GROWN_PAGE = 4 * 1024 * 1024;

  // Pages come from page_allocator; the bookkeeping vectors live on vector_allocator.
  TempMemory(Allocator& page_allocator, u32 page_size, u32 free_page_limit, Allocator& vector_allocator);
  // Fatal when a TempAllocator of this memory is still alive (pages still in use).
  ~TempMemory() noexcept(false);
  TempMemory(const TempMemory&) = delete;
  TempMemory& operator=(const TempMemory&) = delete;

  // Opens an allocator scope: its id.
  u32 open() {
    const u32 id = _next_id++;
    _ids.push_back(id);
    return id;
  }
  // Bumps the cursor within the newest page when the block fits there and the page already
  // counts the id among those that touched it; otherwise the slow path (a new page, or the id).
  void* allocate(u32 id, u32 size, u32 align) {
    const uintptr_t at = (uintptr_t(_cursor) + align - 1) & ~uintptr_t(align - 1);
    if (id == _cursor_id && align != 0 && at + size <= uintptr_t(_end)) {
      _cursor = reinterpret_cast<char*>(at + size);
      return reinterpret_cast<void*>(at);
    }
    return allocate_slow(id, size, align);
  }
  // Ends the scope with this id and gives back the pages nobody alive can still use.
  void release(u32 id) {
    // The common case: the only scope ends over one page, which belongs in the empty cache. It
    // stays where it is, parked, and the next scope starts over it from the beginning.
    if (_ids.size() == 1 && _ids.back() == id && _pages.size() == 1 && !_parked &&
        _free_pages.size() < _free_page_limit) {
      _ids.pop_back();
      _parked = true;
      _cursor = _end = nullptr;
      _cursor_id = NO_ID;
      return;
    }
    release_pages(id);
  }

  Allocator& page_allocator() const { return *_page_allocator; }
  // The pages in use, the newest one's `used` brought up to date.
  const Vector<Page>& pages() {
    unpark();
    sync_used();
    return _pages;
  }
  const Vector<Page>& free_pages() {
    unpark();
    return _free_pages;
  }

private:
  static constexpr u32 NO_ID = 0xFFFFFFFFu;

  void release_pages(u32 id);
  void* allocate_slow(u32 id, u32 size, u32 align);
  void* allocate_in_new_page(u32 id, u32 size, u32 align);
  // The newest page's `used` from the cursor; then the cursor from the newest page.
  void sync_used();
  // Moves a parked page to the free-page cache.
  void unpark();
  void set_cursor(u32 id);
  u64 wanted_size(u32 size, u32 align) const;
  void new_page(u32 size, u32 align);
  bool last_page_free() const;

  Allocator* _page_allocator;
  u32 _next_id;
  u32 _page_size;
  Vector<Page> _pages;  // oldest first
  Vector<u32> _ids;     // ids of the live allocators, ascending
  u32 _free_page_limit;
  Vector<Page> _free_pages;
  // The free part of the newest page, and an id within its [min_id, max_id] (NO_ID when there is
  // no page, or after a release): the bump path's state, written back to the page by sync_used.
  char* _cursor = nullptr;
  char* _end = nullptr;
  u32 _cursor_id = NO_ID;
  // The one page of _pages is free and counts as the free-page cache's newest (no scope is live).
  bool _parked = false;
};

// A scope of the calling thread's temp memory. Lives on the stack; never handed to another
// thread. deallocate does nothing; the memory comes back when the scope ends.
class TempAllocator final : public Allocator {
public:
  // Over the calling thread's TempMemory (see thread_temp_memory).
  TempAllocator();
  explicit TempAllocator(TempMemory& memory);
  ~TempAllocator() noexcept(false) override;

  void* allocate(u32 size, u32 align) override { return _memory->allocate(_id, size, align); }
  void deallocate(void*) override {}
  u32 allocated_size(const void*) override { return 0; }
  u32 total_allocated() override { return 0; }
  void add_backing_allocators(Vector<Allocator*>& out) override;

  u32 id() const { return _id; }

private:
  TempMemory* _memory;
  u32 _id;
};

// The calling thread's TempMemory, made on first use on the default allocator over
// "page_allocator" (the allocator set must exist). It lives until memory_globals_shutdown.
TempMemory* thread_temp_memory();

}  // namespace tundra
