/*
 * Serves blocks of any size from an mspace and keeps track of the memory that mspace sits on. Both
 * constructors pass grow and release to mspace::create with the heap itself as the user pointer,
 * so the mspace's requests for more memory and its returns come back to this object. Each change
 * goes into two tables holding the same blocks: one unordered, and one sorted by base that owns()
 * searches. The two must change together, through add_block and remove_block, which take no lock
 * and check no bounds.
 */
#include "foundation/memory/heap_allocator.h"

#include "foundation/collection/vector.h"
#include "foundation/error/error.h"
#include "foundation/memory/mspace.h"

namespace tundra {

HeapAllocator::HeapAllocator(const char* name, Allocator& backing, u32 initial_size, bool can_grow,
                             bool thread_safe)
    : Allocator(name), _backing(&backing), _first_block(nullptr), _can_grow(can_grow),
      _lock(thread_safe), _mspace(nullptr), _used_blocks(0) {
  _first_block = _backing->allocate(initial_size, 4);
  _mspace = mspace::create(_first_block, initial_size, &HeapAllocator::grow, &HeapAllocator::release, this);
  XASSERT_MSG(_mspace != NULL, "failed to create heap");
  add_block(_first_block, initial_size);
}

HeapAllocator::HeapAllocator(const char* name, void* buffer, u32 size, bool thread_safe)
    : Allocator(name), _backing(nullptr), _first_block(buffer), _can_grow(false),
      _lock(thread_safe), _mspace(nullptr), _used_blocks(0) {
  _mspace = mspace::create(buffer, size, &HeapAllocator::grow, &HeapAllocator::release, this);
  XASSERT_MSG(_mspace != NULL, "failed to create heap");
  add_block(buffer, size);
}

HeapAllocator::~HeapAllocator() noexcept(false) {
  if (_mspace) {
    // The lambda captures nothing, so the sum of the used sizes travels through the user argument.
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
  // Comes after mspace::destroy, since the mspace was created over this block. A heap over a
  // caller's buffer has no backing and leaves the buffer alone.
  if (_backing && _first_block)
    _backing->deallocate(_first_block);
}

void HeapAllocator::add_block(void* base, u32 size) {
  const Block block{uintptr_t(base), size};
  _blocks[_used_blocks] = block;
  u32 i = _used_blocks;
  // Shifts higher bases up one place: adding 0x2000 to 0x1000, 0x3000 moves 0x3000 to index 2 and
  // puts the new block at 1.
  for (; i > 0 && _sorted_blocks[i - 1].base > block.base; --i)
    _sorted_blocks[i] = _sorted_blocks[i - 1];
  _sorted_blocks[i] = block;
  ++_used_blocks;
}

// The table entry moves the last one into its place; the sorted copy closes the gap.
void HeapAllocator::remove_block(u32 index) {
  // Read before the last entry overwrites this one, as the base is the key to the sorted copy.
  const uintptr_t base = _blocks[index].base;
  _blocks[index] = _blocks[--_used_blocks];
  u32 i = 0;
  while (_sorted_blocks[i].base != base)
    ++i;
  for (; i < _used_blocks; ++i)
    _sorted_blocks[i] = _sorted_blocks[i + 1];
}

void* HeapAllocator::grow(u32 size, void* user) { return static_cast<HeapAllocator*>(user)->grow_block(size); }

void* HeapAllocator::grow_block(u32 size) {
  XASSERT_MSG(_can_grow, "Heap cannot grow.");
  if (!_can_grow)
    return mspace::GROW_FAILED;
  void* base = _backing->allocate(size, 4);
  XASSERT(_used_blocks < _max_blocks);
  // With the table full, the new block goes straight back to the backing allocator and the mspace
  // sees a failed growth.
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
    // Asked before the block is freed, because the size also gives the step to the next block in
    // the run.
    const u32 s = self->_backing->allocated_size(p);
    if (s == 0 || s > size)
      return -1;
    self->_backing->deallocate(p);
    for (u32 i = 0; i < self->_used_blocks; ++i) {
      if (self->_blocks[i].base <= uintptr_t(p) && uintptr_t(p) < self->_blocks[i].base + self->_blocks[i].size) {
        self->remove_block(i);
        break;
      }
    }
    p += s;
    size -= s;
  }
  return 0;
}

void* HeapAllocator::allocate(u32 size, u32 align) {
  CallLock lock(_lock);
  XASSERT_MSG((align & (align - 1)) == 0, "alignment must be a power of 2");
  void* p = mspace::memalign(_mspace, align, size);
  XASSERT_MSG(p != NULL, "out of memory");
  return p;
}

void HeapAllocator::deallocate(void* p) {
  if (!p)
    return;
  CallLock lock(_lock);
  mspace::free(_mspace, p);
}

u32 HeapAllocator::allocated_size(const void* p) {
  if (!p)
    return 0;
  CallLock lock(_lock);
  return u32(mspace::usable_size(p));
}

u32 HeapAllocator::total_allocated() {
  ReadLock lock(_lock);
  u32 total = 0;
  for (u32 i = 0; i < _used_blocks; ++i)
    total += _blocks[i].size;
  return total;
}

void HeapAllocator::add_backing_allocators(Vector<Allocator*>& out) { out.push_back(_backing); }

bool HeapAllocator::owns(const void* p) {
  CallLock lock(_lock);
  const uintptr_t a = uintptr_t(p);
  // The last block that starts at or below the address is the only one that can hold it.
  u32 lo = 0;
  u32 hi = _used_blocks;
  // Entries below lo start at or below the address, those from hi on start above it. With blocks
  // of 0x1000 bytes at 0x1000 and 0x3000, 0x2800 ends at lo = 1, and its offset 0x1800 exceeds the
  // size, so the answer is false.
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (_sorted_blocks[mid].base <= a)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo > 0 && a - _sorted_blocks[lo - 1].base < _sorted_blocks[lo - 1].size;
}

}  // namespace tundra
