#include "foundation/memory/slot_allocator.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "foundation/collection/vector.h"
#include "foundation/error/error.h"
#include "foundation/memory/memory_utilities.h"
#include "platform/os/virtual_memory.h"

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

// Which 64 KiB units of the address space belong to a chunk of some slot allocator: a bit per
// unit, in leaves of 2^16 units mapped on first use and kept for the life of the process. Lock-free
// paths ask it before they read a page header, so an address of another allocator is never taken
// for a slot. Bits change under the slot allocator's lock; a thread that holds a block sees its
// bit set, since the block was handed out after its chunk was marked.
constexpr u32 UNIT_SHIFT = 16;
constexpr u32 LEAF_BITS = 16;
constexpr u32 ADDRESS_BITS = 47;
constexpr u32 ROOT_SIZE = 1u << (ADDRESS_BITS - UNIT_SHIFT - LEAF_BITS);
constexpr u32 LEAF_WORDS = (1u << LEAF_BITS) / 64;
static_assert(SlotAllocator::CHUNK_SIZE == 1u << UNIT_SHIFT);

std::atomic<std::atomic<u64>*> g_chunk_map[ROOT_SIZE];

void mark_chunk(const void* chunk, u32 size, bool held) {
  for (uintptr_t unit = uintptr_t(chunk) >> UNIT_SHIFT; unit < (uintptr_t(chunk) + size) >> UNIT_SHIFT; ++unit) {
    const uintptr_t root = unit >> LEAF_BITS;
    XASSERT_MSG(root < ROOT_SIZE, "slot chunk outside the address range");
    std::atomic<u64>* leaf = g_chunk_map[root].load(std::memory_order_acquire);
    if (!leaf) {
      auto* fresh = static_cast<std::atomic<u64>*>(map_pages(LEAF_WORDS * sizeof(u64), system_page_size()));
      XASSERT_MSG(fresh != nullptr, "out of memory");
      if (g_chunk_map[root].compare_exchange_strong(leaf, fresh, std::memory_order_acq_rel))
        leaf = fresh;
      else
        unmap_pages(fresh, LEAF_WORDS * sizeof(u64));
    }
    const u64 bit = u64(1) << (unit % 64);
    std::atomic<u64>& word = leaf[(unit % (1u << LEAF_BITS)) / 64];
    if (held)
      word.fetch_or(bit, std::memory_order_release);
    else
      word.fetch_and(~bit, std::memory_order_release);
  }
}

bool chunk_held(const void* p) {
  const uintptr_t unit = uintptr_t(p) >> UNIT_SHIFT;
  const uintptr_t root = unit >> LEAF_BITS;
  if (root >= ROOT_SIZE)
    return false;
  const std::atomic<u64>* leaf = g_chunk_map[root].load(std::memory_order_acquire);
  return leaf && (leaf[(unit % (1u << LEAF_BITS)) / 64].load(std::memory_order_acquire) >> (unit % 64) & 1) != 0;
}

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

u32 SlotAllocator::class_index(u32 size, u32 align) const {
  if (size >= max_size() || align >= max_align())
    return CLASS_COUNT;
  if (align == 0)
    align = 1;
  u32 i = _class_for_words[(size + 3) / 4];
  while (i < CLASS_COUNT && SLOT_SIZES[i] % align != 0)
    ++i;
  return i;
}

int SlotAllocator::owned_class(const void* p) const {
  if (!chunk_held(p))
    return -1;
  const SizeClass* owner = page_header(p)->owner;
  if (owner < _classes || owner >= _classes + CLASS_COUNT)
    return -1;
  return int(owner - _classes);
}

void* SlotAllocator::allocate(u32 size, u32 align) {
  CallLock lock(_lock);
  XASSERT(size < max_size() && align < max_align());
  const u32 i = class_index(size, align);
  if (i == CLASS_COUNT) {
    XASSERT(false);
    return nullptr;
  }
  return allocate_in_class(i);
}

void* SlotAllocator::allocate_in_class(u32 index) {
  SizeClass& c = _classes[index];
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
    mark_chunk(chunk, _chunk_size, true);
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
  mark_chunk(chunk, _chunk_size, false);
  _backing->deallocate(chunk);
}

u32 SlotAllocator::allocated_size(const void* p) { return page_header(p)->slot_size; }

u32 SlotAllocator::total_allocated() {
  ReadLock lock(_lock);
  return _chunks * _chunk_size;
}

void SlotAllocator::add_backing_allocators(Vector<Allocator*>& out) { out.push_back(_backing); }

}  // namespace tundra
