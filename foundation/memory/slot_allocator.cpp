#include "foundation/memory/slot_allocator.h"

#include <cstdint>
#include <cstring>

#include "foundation/collection/vector.h"
#include "foundation/error/error.h"
#include "foundation/memory/memory_utilities.h"

namespace tundra {

namespace {

constexpr u32 SLOT_SIZES[SlotAllocator::CLASS_COUNT] = {
    4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  96,  112,
    128, 144, 160, 192, 224, 256, 288, 320, 384, 448, 512, 576, 640, 768, 896, 1024};

using PageHeader = SlotAllocator::PageHeader;

inline char* page_start(PageHeader* h) {
  return reinterpret_cast<char*>(h) + SlotAllocator::HEADER_SIZE - SlotAllocator::SLOT_PAGE_SIZE;
}

inline PageHeader* header_of_page(char* start) {
  return reinterpret_cast<PageHeader*>(start + SlotAllocator::SLOT_PAGE_SIZE - SlotAllocator::HEADER_SIZE);
}

// The two lists of a class, both doubly linked through fields of the header.
template <PageHeader* PageHeader::*PREVIOUS, PageHeader* PageHeader::*NEXT>
void push_front(PageHeader*& first, PageHeader*& last, PageHeader* page) {
  page->*PREVIOUS = nullptr;
  page->*NEXT = first;
  if (first)
    first->*PREVIOUS = page;
  else
    last = page;
  first = page;
}

template <PageHeader* PageHeader::*PREVIOUS, PageHeader* PageHeader::*NEXT>
void unlink(PageHeader*& first, PageHeader*& last, PageHeader* page) {
  if (page->*PREVIOUS)
    (page->*PREVIOUS)->*NEXT = page->*NEXT;
  else
    first = page->*NEXT;
  if (page->*NEXT)
    (page->*NEXT)->*PREVIOUS = page->*PREVIOUS;
  else
    last = page->*PREVIOUS;
}

constexpr auto push_page = push_front<&PageHeader::previous_page, &PageHeader::next_page>;
constexpr auto unlink_page = unlink<&PageHeader::previous_page, &PageHeader::next_page>;
constexpr auto push_free = push_front<&PageHeader::previous_free, &PageHeader::next_free>;
constexpr auto unlink_free = unlink<&PageHeader::previous_free, &PageHeader::next_free>;
constexpr auto push_free_page = push_front<&PageHeader::previous_free_page, &PageHeader::next_free_page>;
constexpr auto unlink_free_page = unlink<&PageHeader::previous_free_page, &PageHeader::next_free_page>;

}  // namespace

SlotAllocator::SlotAllocator(const char* name, Allocator& backing, bool thread_safe)
    : Allocator(name), _chunk_size(0), _slot_page_size(0), _backing(&backing), _class_count(0),
      _lock(thread_safe), _chunks(0), _first_free_page(nullptr), _last_free_page(nullptr) {
  memset(_classes, 0, sizeof _classes);
  CallLock lock(_lock);
  _chunk_size = CHUNK_SIZE;
  _slot_page_size = SLOT_PAGE_SIZE;
  // A backing allocator that hands out more than asked for (a coarser page) sets the chunk size.
  void* probe = _backing->allocate(CHUNK_SIZE, 4);
  const u32 real = _backing->allocated_size(probe);
  if (real > _chunk_size)
    _chunk_size = (real + SLOT_PAGE_SIZE - 1) / SLOT_PAGE_SIZE * SLOT_PAGE_SIZE;
  _backing->deallocate(probe);
  for (u32 i = 0; i < CLASS_COUNT; ++i)
    _classes[i].slot_size = SLOT_SIZES[i];
  _class_count = CLASS_COUNT;
  u32 c = 0;
  for (u32 words = 0; words < sizeof _class_for_words; ++words) {
    while (SLOT_SIZES[c] < 4 * words)
      ++c;
    _class_for_words[words] = u8(c);
  }
}

SlotAllocator::~SlotAllocator() noexcept(false) { XASSERT(total_allocated() == 0); }

SlotAllocator::PageHeader* SlotAllocator::page_header(const void* p) {
  return header_of_page(reinterpret_cast<char*>(uintptr_t(p) & ~uintptr_t(SLOT_PAGE_SIZE - 1)));
}

SlotAllocator::PageHeader* SlotAllocator::chunk_last_header(PageHeader* page) const {
  char* chunk = reinterpret_cast<char*>(uintptr_t(page) & ~uintptr_t(_chunk_size - 1));
  return header_of_page(chunk + _chunk_size - _slot_page_size);
}

void* SlotAllocator::allocate(u32 size, u32 align) {
  CallLock lock(_lock);
  XASSERT(size < max_size() && align < max_align());
  if (align == 0)
    align = 1;
  u32 i = _class_for_words[(size + 3) / 4];
  while (i < _class_count && _classes[i].slot_size % align != 0)
    ++i;
  if (i == _class_count) {
    XASSERT(false);
    return nullptr;
  }
  SizeClass& c = _classes[i];
  if (!c.first_free)
    new_page(c);
  PageHeader* page = c.first_free;
  ++c.handed_out;
  if (--page->free_slots == 0)
    unlink_free(c.first_free, c.last_free, page);
  char* start = page_start(page);
  char* slot;
  if (page->free_list != NO_SLOT) {
    slot = start + page->free_list;
    memcpy(&page->free_list, slot, sizeof(u32));
  } else {
    slot = start + page->bump;
    page->bump += page->slot_size;
  }
  return slot;
}

void SlotAllocator::new_page(SizeClass& c) {
  if (!_first_free_page) {
    ++_chunks;
    char* chunk = static_cast<char*>(_backing->allocate(_chunk_size, 4));
    XASSERT(memory_utilities::is_aligned(chunk, _chunk_size));
    header_of_page(chunk + _chunk_size - _slot_page_size)->chunk_pages = 0;
    for (u32 offset = 0; offset < _chunk_size; offset += _slot_page_size)
      push_free_page(_first_free_page, _last_free_page, header_of_page(chunk + offset));
  }
  PageHeader* page = _first_free_page;
  unlink_free_page(_first_free_page, _last_free_page, page);
  page->owner = &c;
  page->slot_size = c.slot_size;
  page->slots = (SLOT_PAGE_SIZE - HEADER_SIZE) / c.slot_size;
  page->free_slots = page->slots;
  page->bump = 0;
  page->free_list = NO_SLOT;
  push_page(c.first_page, c.last_page, page);
  push_free(c.first_free, c.last_free, page);
  c.slots_in_pages += page->slots;
  ++chunk_last_header(page)->chunk_pages;
}

void SlotAllocator::deallocate(void* p) {
  if (!p)
    return;
  CallLock lock(_lock);
  PageHeader* page = page_header(p);
  SizeClass& c = *page->owner;
  const u32 offset = u32(static_cast<char*>(p) - page_start(page));
  memcpy(p, &page->free_list, sizeof(u32));
  page->free_list = offset;
  --c.handed_out;
  if (page->free_slots++ == 0)
    push_free(c.first_free, c.last_free, page);
  if (page->free_slots == page->slots)
    release_page(c, page);
}

void SlotAllocator::release_page(SizeClass& c, PageHeader* page) {
  c.slots_in_pages -= page->slots;
  unlink_page(c.first_page, c.last_page, page);
  unlink_free(c.first_free, c.last_free, page);
  push_free_page(_first_free_page, _last_free_page, page);
  PageHeader* last = chunk_last_header(page);
  if (--last->chunk_pages != 0)
    return;
  --_chunks;
  char* chunk = page_start(last) + _slot_page_size - _chunk_size;
  for (u32 offset = 0; offset < _chunk_size; offset += _slot_page_size)
    unlink_free_page(_first_free_page, _last_free_page, header_of_page(chunk + offset));
  _backing->deallocate(chunk);
}

u32 SlotAllocator::allocated_size(const void* p) { return page_header(p)->slot_size; }

u32 SlotAllocator::total_allocated() {
  ReadLock lock(_lock);
  return _chunks * _chunk_size;
}

void SlotAllocator::add_backing_allocators(Vector<Allocator*>& out) { out.push_back(_backing); }

}  // namespace tundra
