/*
 * Hands out memory by moving a cursor through blocks chained from a backing allocator. allocate
 * takes a new block when the current one lacks room and abandons the old one's tail; free_all
 * walks the chain and returns to the state the constructor left. The backing allocator must
 * outlive the arena, whose destructor calls free_all.
 */
#include "foundation/memory/arena_allocator.h"

#include <cstring>

#include "foundation/collection/vector.h"
#include "foundation/error/error.h"
#include "foundation/memory/memory_utilities.h"

namespace tundra {

ArenaAllocator::ArenaAllocator(const char* name, Allocator& backing, u32 block_size, bool thread_safe)
    : Allocator(name), _backing(&backing), _block_size(block_size), _first_block(nullptr),
      _last_block(nullptr), _cursor(nullptr), _remaining(0), _requested(0), _total(0),
      _thread_safe(thread_safe) {}

ArenaAllocator::~ArenaAllocator() noexcept(false) { free_all(); }

void* ArenaAllocator::allocate(u32 size, u32 align) {
  ConditionalLock lock(_thread_safe, &_lock);
  if (align == 0)
    align = 1;
  // Addresses as integers: the cursor is null until the first block exists.
  uintptr_t at = memory_utilities::align_up(uintptr_t(_cursor) + SIZE_WORD, align);
  _remaining -= i32(at - uintptr_t(_cursor));
  _cursor = reinterpret_cast<char*>(at);
  _requested += size;
  // _remaining is signed because alignment may already have taken it below zero; even a request of
  // size 0 then gets a new block.
  if (i64(size) > i64(_remaining)) {
    // Room for the link, the size word and the worst alignment of both ends.
    u64 wanted = u64(size) + 2 * u64(align) + LINK_SIZE + SIZE_WORD;
    if (wanted < _block_size)
      wanted = _block_size;
    char* block = static_cast<char*>(_backing->allocate(u32(wanted), 4));
    // The room comes from the size the backing allocator reports, which may exceed wanted, so that
    // allocator must be able to tell its blocks' sizes.
    const u32 block_size = _backing->allocated_size(block);
    _total += block_size;
    // A null link marks the end of the chain for free_all. Links are copied with memcpy since
    // blocks are only asked to be 4-byte aligned.
    memset(block, 0, LINK_SIZE);
    if (_last_block)
      memcpy(_last_block, &block, LINK_SIZE);
    else
      _first_block = block;
    _last_block = block;
    _cursor = block + LINK_SIZE;
    _remaining = i32(block_size - LINK_SIZE);
    at = memory_utilities::align_up(uintptr_t(_cursor) + SIZE_WORD, align);
    _remaining -= i32(at - uintptr_t(_cursor));
    _cursor = reinterpret_cast<char*>(at);
  }
  memcpy(reinterpret_cast<void*>(at - SIZE_WORD), &size, SIZE_WORD);
  _cursor = reinterpret_cast<char*>(at + size);
  _remaining -= i32(size);
  void* p = reinterpret_cast<void*>(at);
  XASSERT(memory_utilities::is_aligned(p, align));
  return p;
}

u32 ArenaAllocator::allocated_size(const void* p) {
  ConditionalLock lock(_thread_safe, &_lock);
  u32 size;
  // p must come from this arena and not be null, as the word just before it is read.
  memcpy(&size, static_cast<const char*>(p) - SIZE_WORD, SIZE_WORD);
  return size;
}

u32 ArenaAllocator::total_allocated() {
  ConditionalLock lock(_thread_safe, &_lock);
  return _total;
}

void ArenaAllocator::add_backing_allocators(Vector<Allocator*>& out) { out.push_back(_backing); }

void ArenaAllocator::free_all() {
  ConditionalLock lock(_thread_safe, &_lock);
  char* block = _first_block;
  while (block) {
    char* next;
    // The link lies inside the block, so it is read before the block is given back.
    memcpy(&next, block, LINK_SIZE);
    _backing->deallocate(block);
    block = next;
  }
  _first_block = _last_block = _cursor = nullptr;
  _remaining = 0;
  _requested = 0;
  _total = 0;
}

}  // namespace tundra
