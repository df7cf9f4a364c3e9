/*
 * Two simple sources of memory: the C heap with a running byte count, and a single caller-supplied
 * block that is either out or in. The heap count is atomic and needs no lock; the block's flag is
 * a plain bool.
 */
#include "foundation/memory/system_allocator.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>

#include "foundation/error/error.h"
#include "foundation/memory/memory_utilities.h"

namespace tundra {

SystemAllocator::SystemAllocator() : SystemAllocator("system_allocator") {}

SystemAllocator::SystemAllocator(const char* name) : Allocator(name), _total(0) {}

void* SystemAllocator::allocate(u32 size, u32) {
  void* p = malloc(size);
  // Counts the usable size, which may exceed the request. deallocate subtracts the same measure,
  // so the two cancel out.
  if (p)
    _total.fetch_add(u32(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void SystemAllocator::deallocate(void* p) {
  if (!p)
    return;
  // The size has to be read before free, while the block is still valid.
  _total.fetch_sub(u32(malloc_usable_size(p)), std::memory_order_relaxed);
  free(p);
}

u32 SystemAllocator::allocated_size(const void* p) {
  return u32(malloc_usable_size(const_cast<void*>(p)));
}

u32 SystemAllocator::total_allocated() { return _total.load(std::memory_order_relaxed); }

StaticAllocator::StaticAllocator() : Allocator(nullptr), _p(nullptr), _size(0), _allocated(false) {}

StaticAllocator::StaticAllocator(void* block, u32 size)
    : Allocator(nullptr), _p(block), _size(size), _allocated(false) {}

void* StaticAllocator::allocate(u32 size, u32 align) {
  // The block must come back through deallocate before it can be handed out again.
  XASSERT(!_allocated);
  XASSERT(size <= _size);
  XASSERT(memory_utilities::is_aligned(_p, align));
  _allocated = true;
  return _p;
}

void StaticAllocator::deallocate(void* p) {
  if (!p)
    return;
  XASSERT(_allocated);
  XASSERT(p == _p);
  _allocated = false;
}

u32 StaticAllocator::allocated_size(const void* p) {
  XASSERT(_allocated);
  XASSERT(p == _p);
  return _size;
}

u32 StaticAllocator::total_allocated() { return _allocated ? _size : 0; }

}  // namespace tundra
