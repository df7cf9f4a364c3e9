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

  // Pages come from page_allocator; the bookkeeping vectors live on vector_allocator.
  TempMemory(Allocator& page_allocator, u32 page_size, u32 free_page_limit, Allocator& vector_allocator);
  // Fatal when a TempAllocator of this memory is still alive (pages still in use).
  ~TempMemory() noexcept(false);
  TempMemory(const TempMemory&) = delete;
  TempMemory& operator=(const TempMemory&) = delete;

  // Opens an allocator scope: its id.
  u32 open();
  // Bumps within the newest page when the block fits there; otherwise takes a new page.
  void* allocate(u32 id, u32 size, u32 align) {
    if (!_pages.empty()) {
      Page& page = _pages.data()[_pages.size() - 1];
      const uintptr_t data = uintptr_t(page.data);
      const uintptr_t at = (data + page.used + align - 1) & ~uintptr_t(align - 1);
      if (align != 0 && at + size <= data + page.size) {
        page.used = u32(at + size - data);
        page.max_id = id > page.max_id ? id : page.max_id;
        page.min_id = id < page.min_id ? id : page.min_id;
        return reinterpret_cast<void*>(at);
      }
    }
    return allocate_in_new_page(id, size, align);
  }
  // Ends the scope with this id and gives back the pages nobody alive can still use.
  void release(u32 id);

  Allocator& page_allocator() const { return *_page_allocator; }
  const Vector<Page>& pages() const { return _pages; }
  const Vector<Page>& free_pages() const { return _free_pages; }

private:
  void* allocate_in_new_page(u32 id, u32 size, u32 align);
  void new_page(u32 size, u32 align);
  bool last_page_free() const;

  Allocator* _page_allocator;
  u32 _next_id;
  u32 _page_size;
  Vector<Page> _pages;  // oldest first
  Vector<u32> _ids;     // ids of the live allocators, ascending
  u32 _free_page_limit;
  Vector<Page> _free_pages;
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
