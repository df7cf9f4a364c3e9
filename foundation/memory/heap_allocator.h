#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/memory/allocator_lock.h"

namespace tundra {

// General-purpose blocks of any size and alignment from an mspace (a boundary-tag allocator)
// over memory the heap either receives once as a buffer (it can then never grow) or takes in
// blocks from a backing allocator: the initial block at construction, further ones whenever the
// mspace must grow. Every block the heap holds is in its block table, which answers owns().
class HeapAllocator : public Allocator {
public:
  struct Block {
    uintptr_t base;
    u32 size;
  };
  static constexpr u32 _max_blocks = 512;

  // Takes the initial block from `backing`.
  HeapAllocator(const char* name, Allocator& backing, u32 initial_size, bool can_grow, bool thread_safe);
  // Over a caller's buffer; never grows.
  HeapAllocator(const char* name, void* buffer, u32 size, bool thread_safe);
  // Fatal when a block is still handed out.
  ~HeapAllocator() noexcept(false) override;

  // align must be a power of two; 16 or less is the natural alignment.
  void* allocate(u32 size, u32 align) override;
  void deallocate(void* p) override;
  u32 allocated_size(const void* p) override;
  // The memory the heap holds (its blocks), not what it has handed out.
  u32 total_allocated() override;
  // A heap over a buffer appends null: it sits at the root of the memory tree.
  void add_backing_allocators(Vector<Allocator*>& out) override;

  // True when the address lies inside one of the heap's blocks.
  bool owns(const void* p);
  u32 used_blocks() const { return _used_blocks; }

  // Hands the heap to one owner, which holds `lock` around every call it makes (null: the heap
  // is its own again); see AllocatorLock.
  void use_lock(CriticalSection* lock) { _lock.use_owner_lock(lock); }

private:
  static void* grow(u32 size, void* user);
  static int release(void* base, u32 size, void* user);
  void* grow_block(u32 size);
  void add_block(void* base, u32 size);
  void remove_block(u32 index);

  Allocator* _backing;
  void* _first_block;
  bool _can_grow;
  AllocatorLock _lock;
  void* _mspace;
  Block _blocks[_max_blocks];
  u32 _used_blocks;
  // The same blocks by ascending base, so owns() finds an address by bisection: frees through the
  // generic allocator ask it for every block.
  Block _sorted_blocks[_max_blocks];
};

}  // namespace tundra
