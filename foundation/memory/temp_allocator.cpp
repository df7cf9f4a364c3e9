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

TempMemory::~TempMemory() noexcept(false) {
  XASSERT(_pages.empty());
  for (Page& page : _free_pages)
    _page_allocator->deallocate(page.data);
}

u32 TempMemory::open() {
  const u32 id = _next_id++;
  _ids.push_back(id);
  return id;
}

void* TempMemory::allocate_in_new_page(u32 id, u32 size, u32 align) {
  if (align == 0)
    return allocate(id, size, 1);
  // Aligning the address rather than the offset also serves alignments above the page's own.
  new_page(size, align);
  Page& page = _pages.back();
  const uintptr_t data = uintptr_t(page.data);
  const u64 used = memory_utilities::align_up(data, align) - data;
  page.used = u32(used + size);
  page.max_id = id;
  page.min_id = id;
  return reinterpret_cast<void*>(data + used);
}

void TempMemory::new_page(u32 size, u32 align) {
  // Page data starts at a page boundary; only a larger alignment needs room to move the start.
  u64 wanted = size;
  if (align > _page_size)
    wanted += align;
  if (wanted < _page_size)
    wanted = _page_size;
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
  return page.max_id < _ids.front() || page.min_id > _ids.back();
}

void TempMemory::release(u32 id) {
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
}

TempAllocator::TempAllocator() : TempAllocator(*thread_temp_memory()) {}

TempAllocator::TempAllocator(TempMemory& memory)
    : Allocator(nullptr), _memory(&memory), _id(memory.open()) {}

TempAllocator::~TempAllocator() noexcept(false) { _memory->release(_id); }

void TempAllocator::add_backing_allocators(Vector<Allocator*>& out) {
  out.push_back(&_memory->page_allocator());
}

}  // namespace tundra
