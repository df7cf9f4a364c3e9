#include "foundation/memory/generic_allocator.h"

#include "foundation/collection/vector.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/slot_allocator.h"

namespace tundra {

GenericAllocator::GenericAllocator(const char* name, PageAllocator& page_allocator,
                                   HeapAllocator& heap_allocator, SlotAllocator& slot_allocator,
                                   bool thread_safe)
    : Allocator(name), _page_allocator(&page_allocator), _page("generic_page", page_allocator, _lock, thread_safe),
      _heap_allocator(&heap_allocator), _heap("generic_heap", heap_allocator, _lock, thread_safe),
      _slot_allocator(&slot_allocator), _slot("generic_slot", slot_allocator, _lock, thread_safe),
      _page_blocks(heap_allocator), _total(0), _thread_safe(thread_safe) {
  if (_thread_safe) {
    _heap_allocator->use_lock(&_lock);
    _slot_allocator->use_lock(&_lock);
  }
}

// Members go in reverse order: the set's storage, then "generic_slot", "generic_heap" and
// "generic_page", each checking that it is empty, then the lock.
GenericAllocator::~GenericAllocator() noexcept(false) {
  if (_thread_safe) {
    _heap_allocator->use_lock(nullptr);
    _slot_allocator->use_lock(nullptr);
  }
}

TraceAllocator& GenericAllocator::route(u32 size) {
  if (size < SLOT_LIMIT)
    return _slot;
  const u32 page = _page_allocator->page_size();
  const u64 waste = u64(page) * ((u64(size) + page - 1) / page) - size;
  return waste < size / 10 ? _page : _heap;
}

TraceAllocator& GenericAllocator::owner(const void* p) {
  if (_heap_allocator->owns(p))
    return _heap;
  if (_page_blocks.has(const_cast<void*>(p)))
    return _page;
  return _slot;
}

void* GenericAllocator::allocate(u32 size, u32 align) {
  if (size == 0)
    return nullptr;
  ConditionalLock lock(_thread_safe, &_lock);
  TraceAllocator& chosen = route(size);
  u32 counted;
  void* p = chosen.allocate_counted(size, align, counted);
  if (&chosen == &_page) {
    _page_blocks.make_room();
    _page_blocks.insert(p);
  }
  _total += counted;
  return p;
}

void GenericAllocator::deallocate(void* p) {
  if (!p)
    return;
  ConditionalLock lock(_thread_safe, &_lock);
  TraceAllocator& from = owner(p);
  _total -= from.deallocate_counted(p);
  if (&from == &_page)
    _page_blocks.erase(p);
}

u32 GenericAllocator::allocated_size(const void* p) {
  ConditionalLock lock(_thread_safe, &_lock);
  return owner(p).allocated_size(p);
}

u32 GenericAllocator::total_allocated() {
  ConditionalLock lock(_thread_safe, &_lock);
  return _total;
}

void GenericAllocator::add_backing_allocators(Vector<Allocator*>& out) {
  out.push_back(&_slot);
  out.push_back(&_heap);
  out.push_back(&_page);
}

}  // namespace tundra
