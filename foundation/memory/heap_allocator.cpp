#include "foundation/memory/heap_allocator.h"

#include "foundation/collection/vector.h"
#include "foundation/error/error.h"
#include "foundation/memory/mspace.h"

namespace tundra {

HeapAllocator::HeapAllocator(const char* name, Allocator& backing, u32 initial_size, bool can_grow,
                             bool thread_safe)
    : Allocator(name), _backing(&backing), _first_block(nullptr), _can_grow(can_grow),
      _thread_safe(thread_safe), _mspace(nullptr), _used_blocks(0) {
  _first_block = _backing->allocate(initial_size, 4);
  _mspace = mspace::create(_first_block, initial_size, &HeapAllocator::grow, &HeapAllocator::release, this);
  XASSERT_MSG(_mspace != NULL, "failed to create heap");
  add_block(_first_block, initial_size);
}

HeapAllocator::HeapAllocator(const char* name, void* buffer, u32 size, bool thread_safe)
    : Allocator(name), _backing(nullptr), _first_block(buffer), _can_grow(false),
      _thread_safe(thread_safe), _mspace(nullptr), _used_blocks(0) {
  _mspace = mspace::create(buffer, size, &HeapAllocator::grow, &HeapAllocator::release, this);
  XASSERT_MSG(_mspace != NULL, "failed to create heap");
  add_block(buffer, size);
}

HeapAllocator::~HeapAllocator() noexcept(false) {
  if (_mspace) {
    size_t total = 0;
    mspace::walk(
        _mspace,
        [](void*, size_t size, bool used, void* arg) {
          if (used)
            *static_cast<size_t*>(arg) += size;
        },
        &total);
    XASSERT(total == 0);
    mspace::destroy(_mspace);
  }
  if (_backing && _first_block)
    _backing->deallocate(_first_block);
}

void HeapAllocator::add_block(void* base, u32 size) {
  _blocks[_used_blocks].base = uintptr_t(base);
  _blocks[_used_blocks].size = size;
  ++_used_blocks;
}

void* HeapAllocator::grow(u32 size, void* user) { return static_cast<HeapAllocator*>(user)->grow_block(size); }

void* HeapAllocator::grow_block(u32 size) {
  XASSERT_MSG(_can_grow, "Heap cannot grow.");
  if (!_can_grow)
    return mspace::GROW_FAILED;
  void* base = _backing->allocate(size, 4);
  XASSERT(_used_blocks < _max_blocks);
  if (_used_blocks >= _max_blocks) {
    _backing->deallocate(base);
    return mspace::GROW_FAILED;
  }
  add_block(base, size);
  return base;
}

// The mspace gives back whole blocks or runs of blocks that lie end to end.
int HeapAllocator::release(void* base, u32 size, void* user) {
  HeapAllocator* self = static_cast<HeapAllocator*>(user);
  char* p = static_cast<char*>(base);
  while (size != 0) {
    const u32 s = self->_backing->allocated_size(p);
    if (s == 0 || s > size)
      return -1;
    self->_backing->deallocate(p);
    for (u32 i = 0; i < self->_used_blocks; ++i) {
      if (self->_blocks[i].base <= uintptr_t(p) && uintptr_t(p) < self->_blocks[i].base + self->_blocks[i].size) {
        self->_blocks[i] = self->_blocks[--self->_used_blocks];
        break;
      }
    }
    p += s;
    size -= s;
  }
  return 0;
}

void* HeapAllocator::allocate(u32 size, u32 align) {
  ConditionalLock lock(_thread_safe, &_lock);
  XASSERT_MSG((align & (align - 1)) == 0, "alignment must be a power of 2");
  void* p = mspace::memalign(_mspace, align, size);
  XASSERT_MSG(p != NULL, "out of memory");
  return p;
}

void HeapAllocator::deallocate(void* p) {
  if (!p)
    return;
  ConditionalLock lock(_thread_safe, &_lock);
  mspace::free(_mspace, p);
}

u32 HeapAllocator::allocated_size(const void* p) {
  if (!p)
    return 0;
  ConditionalLock lock(_thread_safe, &_lock);
  return u32(mspace::usable_size(p));
}

u32 HeapAllocator::total_allocated() {
  ConditionalLock lock(_thread_safe, &_lock);
  u32 total = 0;
  for (u32 i = 0; i < _used_blocks; ++i)
    total += _blocks[i].size;
  return total;
}

void HeapAllocator::add_backing_allocators(Vector<Allocator*>& out) { out.push_back(_backing); }

bool HeapAllocator::owns(const void* p) {
  ConditionalLock lock(_thread_safe, &_lock);
  const uintptr_t a = uintptr_t(p);
  for (u32 i = 0; i < _used_blocks; ++i) {
    if (_blocks[i].base <= a && a < _blocks[i].base + _blocks[i].size)
      return true;
  }
  return false;
}

}  // namespace tundra
