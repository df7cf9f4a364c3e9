#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/memory/allocator.h"
#include "foundation/memory/allocator_lock.h"

namespace tundra {

// Small blocks (under 1,024 bytes) from 33 fixed size classes, without a header per block. Slot
// pages of 16 KiB are cut from chunks (64 KiB, at a chunk-size boundary) of the backing page
// allocator; a block's page header sits at the end of the page its address rounds down to, and
// the chunk's count of pages in use in the last four bytes of its last page header.
//
// Freed slots form a list inside their page; each holds the offset of the next within the page
// (32 bits), so the 4-byte class needs no more room than its slot.
//
// Every slot page that serves a class is entered in a process-wide map of the address space, one
// 16-bit entry per 16 KiB page: the allocator's id and the class. Lock-free paths find a block's
// class there, without reading its page header (often another cache line, written by other
// threads) and without taking an address of another allocator for a slot. Entries change under
// the allocator's lock; a thread that holds a block sees its page's entry, since the block was
// handed out after the entry was set.
namespace slot_page_map {
constexpr u32 PAGE_SHIFT = 14;
constexpr u32 LEAF_BITS = 18;  // a leaf maps 4 GiB, in 512 KiB mapped on first use
constexpr u32 ADDRESS_BITS = 47;
constexpr u32 ROOT_SIZE = 1u << (ADDRESS_BITS - PAGE_SHIFT - LEAF_BITS);
constexpr u32 CLASS_BITS = 6;  // an entry is (allocator id << CLASS_BITS) | (class + 1); 0: none
extern std::atomic<std::atomic<u16>*> g_leaves[ROOT_SIZE];

inline u32 entry(const void* p) {
  const uintptr_t page = uintptr_t(p) >> PAGE_SHIFT;
  const uintptr_t root = page >> LEAF_BITS;
  if (root >= ROOT_SIZE)
    return 0;
  const std::atomic<u16>* leaf = g_leaves[root].load(std::memory_order_acquire);
  return leaf ? leaf[page & ((1u << LEAF_BITS) - 1)].load(std::memory_order_acquire) : 0;
}
}  // namespace slot_page_map

class SlotAllocator : public Allocator {
public:
  static constexpr u32 CLASS_COUNT = 33;
  static constexpr u32 SLOT_SIZES[CLASS_COUNT] = {
      4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  96,  112,
      128, 144, 160, 192, 224, 256, 288, 320, 384, 448, 512, 576, 640, 768, 896, 1024};
  static constexpr u32 SLOT_PAGE_SIZE = 16384;
  static constexpr u32 CHUNK_SIZE = 65536;
  static constexpr u32 NO_SLOT = 0xFFFFFFFFu;

  struct SizeClass;

  // At the end of every slot page. While the page belongs to no class it sits on the
  // allocator's free slot-page list: `owner` then links to the previous page of that list and
  // the word at offset 8 to the next.
  struct PageHeader {
    union {
      SizeClass* owner;
      PageHeader* previous_free_page;
    };
    union {
      struct {
        u32 slot_size;
        u32 slots;  // (SLOT_PAGE_SIZE - HEADER_SIZE) / slot_size
      };
      PageHeader* next_free_page;
    };
    u32 free_slots;
    u32 bump;       // offset of the first never-used slot
    u32 free_list;  // offset of the first freed slot, NO_SLOT when none
    PageHeader* previous_page;  // the class's page list
    PageHeader* next_page;
    PageHeader* previous_free;  // the class's list of pages with a free slot
    PageHeader* next_free;
    u32 chunk_pages;  // in the last page of a chunk: the chunk's pages in use by a class
  };
  static constexpr u32 HEADER_SIZE = sizeof(PageHeader);

  struct SizeClass {
    u32 slot_size;
    u32 handed_out;     // slots handed out
    u32 slots_in_pages;  // slots in the class's pages
    PageHeader* first_page;
    PageHeader* last_page;
    PageHeader* first_free;
    PageHeader* last_free;
  };

  SlotAllocator(const char* name, Allocator& backing, bool thread_safe);
  // Fatal when a slot is still handed out.
  ~SlotAllocator() noexcept(false) override;

  // size and align must both be below 1,024.
  void* allocate(u32 size, u32 align) override;
  void deallocate(void* p) override;
  // Reads the block's page header without the lock: a page keeps its class while a block of it
  // is handed out.
  u32 allocated_size(const void* p) override;
  u32 total_allocated() override;
  void add_backing_allocators(Vector<Allocator*>& out) override;

  // Hands the allocator to one owner, which holds `lock` around every call it makes (null: the
  // allocator is its own again); see AllocatorLock.
  void use_lock(CriticalSection* lock) { _lock.use_owner_lock(lock); }

  // The class that serves a request (CLASS_COUNT when none does); reads constant tables only.
  u32 class_index(u32 size, u32 align) const {
    if (size >= max_size() || align >= max_align())
      return CLASS_COUNT;
    u32 i = _class_for_words[(size + 3) / 4];
    // Every slot size is a multiple of 4: alignments that divide 4 take the first class that fits.
    if ((align & (align - 1)) != 0) {
      while (i < CLASS_COUNT && SLOT_SIZES[i] % align != 0)
        ++i;
    } else if (align > 4) {
      while (i < CLASS_COUNT && (SLOT_SIZES[i] & (align - 1)) != 0)
        ++i;
    }
    return i;
  }
  // A slot of a class, from its first page with room (or a new page); under the lock.
  void* allocate_in_class(u32 index);
  // The class of a block this allocator handed out, or -1 for any other address (a block of
  // another allocator, of another slot allocator, or no block at all). Takes no lock: the page is
  // looked up in the process-wide map of slot pages.
  int owned_class(const void* p) const {
    const u32 e = slot_page_map::entry(p);
    return e >> slot_page_map::CLASS_BITS == _id ? int(e & ((1u << slot_page_map::CLASS_BITS) - 1)) - 1 : -1;
  }

  u32 max_size() const { return 1024; }
  u32 max_align() const { return 1024; }
  u32 chunk_size() const { return _chunk_size; }
  const SizeClass& size_class(u32 index) const { return _classes[index]; }
  // The header of the slot page that holds p.
  static PageHeader* page_header(const void* p);

private:
  void new_page(SizeClass& c);
  void release_page(SizeClass& c, PageHeader* page);
  PageHeader* chunk_last_header(PageHeader* page) const;

  u32 _chunk_size;
  u32 _slot_page_size;
  Allocator* _backing;
  SizeClass _classes[CLASS_COUNT];
  u32 _class_count;
  AllocatorLock _lock;
  u32 _chunks;  // chunks taken from the backing allocator
  u32 _id;      // in the slot page map; unique among the live slot allocators
  PageHeader* _first_free_page;
  PageHeader* _last_free_page;
  // The first class whose slot is large enough for a size, by (size + 3) / 4: the lookup that
  // replaces a scan from the smallest class.
  u8 _class_for_words[257];
};

}  // namespace tundra
