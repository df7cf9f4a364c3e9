/*
 * Implements scratch memory as a stack of pages with a cursor into the newest one. The inline bump
 * path moves only the cursor; the slow path writes it back with sync_used, tries the newest page
 * again, and otherwise takes a page from the cache or the page allocator. Each page records the
 * lowest and highest scope id that touched it, and release_pages compares that range with the live
 * ids to decide which pages to take off the top.
 */
#include "foundation/memory/temp_allocator.h"

#include "foundation/error/error.h"
#include "foundation/memory/memory_utilities.h"

namespace tundra {

TempMemory::TempMemory(Allocator& page_allocator, u32 page_size, u32 free_page_limit,
                       Allocator& vector_allocator)
    : _page_allocator(&page_allocator), _next_id(0), _page_size(page_size), _pages(vector_allocator),
      _ids(vector_allocator), _free_page_limit(free_page_limit), _free_pages(vector_allocator) {
  _free_pages.set_capacity(free_page_limit);
}

void TempMemory::sync_used() {
  if (_cursor)
    _pages.back().used = u32(_cursor - static_cast<char*>(_pages.back().data));
}

void TempMemory::unpark() {
  if (!_parked)
    return;
  _parked = false;
  _free_pages.push_back(_pages.back());
  _pages.pop_back();
}

// id becomes the one scope allowed on the bump path, so it must already lie in the page's id
// range. NO_ID sends the next allocation through allocate_slow.
void TempMemory::set_cursor(u32 id) {
  if (_pages.empty()) {
    _cursor = _end = nullptr;
    _cursor_id = NO_ID;
    return;
  }
  Page& page = _pages.back();
  _cursor = static_cast<char*>(page.data) + page.used;
  _end = static_cast<char*>(page.data) + page.size;
  _cursor_id = id;
}

// The block does not fit the newest page, or the page does not count the id yet.
void* TempMemory::allocate_slow(u32 id, u32 size, u32 align) {
  if (_parked) {
    // The parked page serves the new scope when the cache would have handed it out for it.
    Page& page = _pages.back();
    if (page.size >= wanted_size(size, align)) {
      _parked = false;
      // The ended scope's bytes and ids are forgotten, so the range below holds only the scopes
      // that use the page from now on.
      page.used = 0;
      page.min_id = 0xFFFFFFFFu;
      page.max_id = 0;
    } else {
      unpark();
    }
  }
  sync_used();
  if (!_pages.empty() && align != 0) {
    Page& page = _pages.back();
    const uintptr_t data = uintptr_t(page.data);
    // With a page at 4096, used 10 and align 8, the block starts at 4112; 20 bytes then leave used
    // at 36.
    const uintptr_t at = (data + page.used + align - 1) & ~uintptr_t(align - 1);
    if (at + size <= data + page.size) {
      page.used = u32(at + size - data);
      page.max_id = id > page.max_id ? id : page.max_id;
      page.min_id = id < page.min_id ? id : page.min_id;
      set_cursor(id);
      return reinterpret_cast<void*>(at);
    }
  }
  return allocate_in_new_page(id, size, align);
}

TempMemory::~TempMemory() noexcept(false) {
  // A parked page still sits in _pages and would fail the check below.
  unpark();
  XASSERT(_pages.empty());
  for (Page& page : _free_pages)
    _page_allocator->deallocate(page.data);
}

void* TempMemory::allocate_in_new_page(u32 id, u32 size, u32 align) {
  // allocate_slow passes over the newest page for alignment 0, so the request goes round once more
  // with 1.
  if (align == 0)
    return allocate_slow(id, size, 1);
  // Aligning the address rather than the offset also serves alignments above the page's own.
  new_page(size, align);
  Page& page = _pages.back();
  const uintptr_t data = uintptr_t(page.data);
  const u64 used = memory_utilities::align_up(data, align) - data;
  page.used = u32(used + size);
  page.max_id = id;
  page.min_id = id;
  set_cursor(id);
  return reinterpret_cast<void*>(data + used);
}

// Page data starts at a page boundary; only a larger alignment needs room to move the start.
u64 TempMemory::wanted_size(u32 size, u32 align) const {
  // With 4096-byte pages, 100 bytes at alignment 8192 ask for 8292.
  u64 wanted = size;
  if (align > _page_size)
    wanted += align;
  return wanted < _page_size ? _page_size : wanted;
}

void TempMemory::new_page(u32 size, u32 align) {
  u64 wanted = wanted_size(size, align);
  // With 16 pages in use and a newest page of 4096 bytes, the next is at least 8192.
  if (_pages.size() >= GROWTH_AFTER_PAGES) {
    const u64 grown = u64(_pages.back().size) * 2;
    const u64 limit = _page_size > MAX_GROWN_PAGE ? _page_size : MAX_GROWN_PAGE;
    const u64 step = grown < limit ? grown : limit;
    wanted = wanted > step ? wanted : step;
  }
  Page page;
  if (!_free_pages.empty() && _free_pages.back().size >= wanted) {
    page = _free_pages.back();
    _free_pages.pop_back();
  } else {
    page.data = _page_allocator->allocate(u32(wanted), 4);
    page.size = _page_allocator->allocated_size(page.data);
  }
  page.used = 0;
  page.min_id = 0xFFFFFFFFu;
  page.max_id = 0;
  _pages.push_back(page);
}

bool TempMemory::last_page_free() const {
  if (_pages.empty())
    return false;
  if (_ids.empty())
    return true;
  const Page& page = _pages.back();
  // Only the lowest and highest live ids are compared. With 2 and 7 alive, a page touched by 4 to
  // 5 stays.
  return page.max_id < _ids.front() || page.min_id > _ids.back();
}

void TempMemory::release_pages(u32 id) {
  unpark();
  // Must run before pages are popped, because the cursor belongs to the newest page.
  sync_used();
  XASSERT(_ids.size() > 0);
  if (_ids.back() == id) {
    _ids.pop_back();
  } else {
    for (u32* it = _ids.begin(); it != _ids.end(); ++it) {
      if (*it == id) {
        _ids.erase(it);
        break;
      }
    }
  }
  while (last_page_free()) {
    const Page page = _pages.back();
    _pages.pop_back();
    if (_free_pages.size() < _free_page_limit)
      _free_pages.push_back(page);
    else
      _page_allocator->deallocate(page.data);
  }
  // A surviving scope must take the slow path once, so that its id is added to the page's range
  // before it bumps there.
  set_cursor(NO_ID);
}

TempAllocator::TempAllocator() : TempAllocator(*thread_temp_memory()) {}

TempAllocator::TempAllocator(TempMemory& memory)
    : Allocator(nullptr, EnterRegistryLater()), _memory(&memory), _id(memory.open()) {}

TempAllocator::~TempAllocator() noexcept(false) { _memory->release(_id); }

void TempAllocator::add_backing_allocators(Vector<Allocator*>& out) {
  out.push_back(&_memory->page_allocator());
}

}  // namespace tundra
