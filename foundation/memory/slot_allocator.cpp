/*
 * Serves small blocks from pages cut into equal slots. allocate picks a size class and
 * allocate_in_class takes a slot from the class's first page with room, calling new_page when
 * there is none. deallocate rounds the block's address down to its page and passes the page to
 * release_page once all its slots are back. Pages move between the lists of a class and the
 * allocator's list of unused pages; a chunk returns to the backing allocator when none of its
 * pages serves a class. The lists and counts change under the lock, while the page map and the id
 * bits are process-wide atomics.
 */
#include "foundation/memory/slot_allocator.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "foundation/collection/vector.h"
#include "foundation/error/error.h"
#include "foundation/memory/memory_utilities.h"
#include "platform/os/virtual_memory.h"

namespace tundra {

std::atomic<std::atomic<u16>*> slot_page_map::g_leaves[slot_page_map::ROOT_SIZE];

namespace {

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

// Leaves the page's own links as they were; push_front overwrites them when the page next enters a
// list of that kind.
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

// A page that serves a class is on the class's page list, and also on its free list while
// free_slots is above 0. It is on the free-page list only while it serves no class, because those
// links share storage with owner, slot_size and slots.
constexpr auto push_page = push_front<&PageHeader::previous_page, &PageHeader::next_page>;
constexpr auto unlink_page = unlink<&PageHeader::previous_page, &PageHeader::next_page>;
constexpr auto push_free = push_front<&PageHeader::previous_free, &PageHeader::next_free>;
constexpr auto unlink_free = unlink<&PageHeader::previous_free, &PageHeader::next_free>;
constexpr auto push_free_page = push_front<&PageHeader::previous_free_page, &PageHeader::next_free_page>;
constexpr auto unlink_free_page = unlink<&PageHeader::previous_free_page, &PageHeader::next_free_page>;

// The slot allocators' ids in the page map: a bit per id, set while an allocator lives (id 0 is
// never given, so an empty entry matches no allocator).
constexpr u32 MAX_ALLOCATORS = 1u << (16 - slot_page_map::CLASS_BITS);
std::atomic<u64> g_ids_in_use[MAX_ALLOCATORS / 64] = {{1}};

u32 take_id() {
  for (u32 w = 0; w < MAX_ALLOCATORS / 64; ++w) {
    u64 bits = g_ids_in_use[w].load(std::memory_order_relaxed);
    while (bits != ~u64(0)) {
      const u32 bit = u32(__builtin_ctzll(~bits));
      // A failed exchange reloads bits, so the loop looks for a zero bit again in the current word
      // and two threads cannot take the same id.
      if (g_ids_in_use[w].compare_exchange_weak(bits, bits | (u64(1) << bit), std::memory_order_relaxed))
        return w * 64 + bit;
    }
  }
  XASSERT_MSG(false, "too many slot allocators");
  return 0;
}

void give_back_id(u32 id) { g_ids_in_use[id / 64].fetch_and(~(u64(1) << (id % 64)), std::memory_order_relaxed); }

void set_page_entry(const void* page, u32 value) {
  using namespace slot_page_map;
  const uintptr_t index = uintptr_t(page) >> PAGE_SHIFT;
  const uintptr_t root = index >> LEAF_BITS;
  XASSERT_MSG(root < ROOT_SIZE, "slot page outside the address range");
  constexpr u64 LEAF_BYTES = sizeof(u16) << LEAF_BITS;
  std::atomic<u16>* leaf = g_leaves[root].load(std::memory_order_acquire);
  if (!leaf) {
    auto* fresh = static_cast<std::atomic<u16>*>(map_pages(LEAF_BYTES, system_page_size()));
    XASSERT_MSG(fresh != nullptr, "out of memory");
    // Two allocators may map the same leaf at once. The loser's exchange puts the winner's pointer
    // in leaf, so it unmaps its own copy and both store into the one published leaf.
    if (g_leaves[root].compare_exchange_strong(leaf, fresh, std::memory_order_acq_rel))
      leaf = fresh;
    else
      unmap_pages(fresh, LEAF_BYTES);
  }
  leaf[index & ((1u << LEAF_BITS) - 1)].store(u16(value), std::memory_order_release);
}

}  // namespace

SlotAllocator::SlotAllocator(const char* name, Allocator& backing, bool thread_safe)
    : Allocator(name), _chunk_size(0), _slot_page_size(0), _backing(&backing), _class_count(0),
      _lock(thread_safe), _chunks(0), _id(take_id()), _first_free_page(nullptr), _last_free_page(nullptr) {
  memset(_classes, 0, sizeof _classes);
  CallLock lock(_lock);
  _chunk_size = CHUNK_SIZE;
  _slot_page_size = SLOT_PAGE_SIZE;
  // A backing allocator that hands out more than asked for (a coarser page) sets the chunk size.
  void* probe = _backing->allocate(CHUNK_SIZE, 4);
  const u32 real = _backing->allocated_size(probe);
  // Rounds up to whole slot pages: a backing that reports 131,072 bytes gives chunks of 8 pages
  // instead of 4.
  if (real > _chunk_size)
    _chunk_size = (real + SLOT_PAGE_SIZE - 1) / SLOT_PAGE_SIZE * SLOT_PAGE_SIZE;
  _backing->deallocate(probe);
  for (u32 i = 0; i < CLASS_COUNT; ++i)
    _classes[i].slot_size = SLOT_SIZES[i];
  _class_count = CLASS_COUNT;
  u32 c = 0;
  // c only moves forward, since both sizes ascend. A 52-byte request is 13 words: 48 is too small,
  // so entry 13 names the 56-byte class.
  for (u32 words = 0; words < sizeof _class_for_words; ++words) {
    while (SLOT_SIZES[c] < 4 * words)
      ++c;
    _class_for_words[words] = u8(c);
  }
}

SlotAllocator::~SlotAllocator() noexcept(false) {
  // No chunk held means every page was released and its map entry cleared, so the next allocator
  // to get this id cannot mistake an old page for its own.
  XASSERT(total_allocated() == 0);
  give_back_id(_id);
}

SlotAllocator::PageHeader* SlotAllocator::page_header(const void* p) {
  return header_of_page(reinterpret_cast<char*>(uintptr_t(p) & ~uintptr_t(SLOT_PAGE_SIZE - 1)));
}

// The mask needs a chunk size that is a power of two and a chunk that starts at a multiple of it;
// new_page asserts the start.
SlotAllocator::PageHeader* SlotAllocator::chunk_last_header(PageHeader* page) const {
  char* chunk = reinterpret_cast<char*>(uintptr_t(page) & ~uintptr_t(_chunk_size - 1));
  return header_of_page(chunk + _chunk_size - _slot_page_size);
}

void* SlotAllocator::allocate(u32 size, u32 align) {
  CallLock lock(_lock);
  XASSERT(size < max_size() && align < max_align());
  const u32 i = class_index(size, align);
  // No class fits when the alignment divides no slot size that is large enough, as with 100. A
  // request for 20 bytes at 16 skips 20, 24 and 28 and gets a 32-byte slot.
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
  // The page leaves the free list with its last slot, so first_free always has room. deallocate
  // puts it back.
  if (--page->free_slots == 0)
    unlink_free(c.first_free, c.last_free, page);
  char* start = page_start(page);
  char* slot;
  if (page->free_list != NO_SLOT) {
    slot = start + page->free_list;
    memcpy(&page->free_list, slot, sizeof(u32));
  } else {
    // free_slots counts freed and never-used slots together. It was above 0 and the freed list is
    // empty, so an unused slot remains at bump.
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
    // Each push goes to the front, so the chunk's last page is the first to be used.
    for (u32 offset = 0; offset < _chunk_size; offset += _slot_page_size)
      push_free_page(_first_free_page, _last_free_page, header_of_page(chunk + offset));
  }
  PageHeader* page = _first_free_page;
  // Must come before the fields below are set: owner, slot_size and slots overwrite the links that
  // unlink_free_page reads.
  unlink_free_page(_first_free_page, _last_free_page, page);
  page->owner = &c;
  page->slot_size = c.slot_size;
  page->slots = (SLOT_PAGE_SIZE - HEADER_SIZE) / c.slot_size;
  page->free_slots = page->slots;
  page->bump = 0;
  page->free_list = NO_SLOT;
  push_page(c.first_page, c.last_page, page);
  push_free(c.first_free, c.last_free, page);
  // Entered before any slot of the page is handed out, so owned_class finds the class for whoever
  // holds a block. Id 3 with class index 2 is stored as 3 * 64 + 3 = 195.
  set_page_entry(page_start(page), _id << slot_page_map::CLASS_BITS | u32(&c - _classes + 1));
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
  // The slot's first four bytes take the old list head and the slot becomes the new head. p must
  // be the exact start of a slot, as its offset is later handed out again unchanged.
  memcpy(p, &page->free_list, sizeof(u32));
  page->free_list = offset;
  --c.handed_out;
  // A full page is on no free list. It has to be back on one before release_page, which unlinks it
  // from there.
  if (page->free_slots++ == 0)
    push_free(c.first_free, c.last_free, page);
  if (page->free_slots == page->slots)
    release_page(c, page);
}

void SlotAllocator::release_page(SizeClass& c, PageHeader* page) {
  // Read slots before push_free_page below, whose next link overwrites it.
  c.slots_in_pages -= page->slots;
  set_page_entry(page_start(page), 0);
  unlink_page(c.first_page, c.last_page, page);
  unlink_free(c.first_free, c.last_free, page);
  push_free_page(_first_free_page, _last_free_page, page);
  PageHeader* last = chunk_last_header(page);
  if (--last->chunk_pages != 0)
    return;
  --_chunks;
  // At count 0 all the chunk's pages, this one included, are on the free-page list. Each must be
  // unlinked before the memory goes back, or the list would point into a freed chunk.
  char* chunk = page_start(last) + _slot_page_size - _chunk_size;
  for (u32 offset = 0; offset < _chunk_size; offset += _slot_page_size)
    unlink_free_page(_first_free_page, _last_free_page, header_of_page(chunk + offset));
  _backing->deallocate(chunk);
}

u32 SlotAllocator::allocated_size(const void* p) { return page_header(p)->slot_size; }

u32 SlotAllocator::total_allocated() {
  ReadLock lock(_lock);
  // Counts whole chunks, not slots: a single 4-byte block reports at least 65,536 bytes.
  return _chunks * _chunk_size;
}

void SlotAllocator::add_backing_allocators(Vector<Allocator*>& out) { out.push_back(_backing); }

}  // namespace tundra
