/*
 * Forwards requests to a backing allocator and keeps the number and total size of live blocks with
 * their peaks, so that blocks still held at destruction are reported. Sizes are those the backing
 * reports, not those requested. Counts can also be kept elsewhere as pending: read_counts adds
 * them in, while settle and raise_peaks move outside results into the stored fields.
 */
#include "foundation/memory/trace_allocator.h"

#include <exception>

#include "foundation/collection/vector.h"
#include "foundation/error/log.h"

namespace tundra {

TraceAllocator::TraceAllocator(const char* name, Allocator& backing, bool thread_safe)
    : Allocator(name, EnterRegistryLater{}), _backing(&backing), _allocations(0), _size(0),
      _peak_allocations(0), _peak_size(0), _lock(thread_safe) {
  // Done last, so the allocator is registered only once its counters and lock are set up.
  enter_registry();
}

TraceAllocator::TraceAllocator(const char* name, Allocator& backing, CriticalSection& owner_lock, bool thread_safe)
    : TraceAllocator(name, backing, thread_safe) {
  _lock.use_owner_lock(&owner_lock);
}

TraceAllocator::~TraceAllocator() noexcept(false) {
  leave_registry();
  // While the report of another allocator unwinds (an owner's member found not empty first), a
  // second throw would end the process before the first reached anyone: this one is logged.
  if (std::uncaught_exceptions() > 0) {
    if (_size != 0 || _allocations != 0)
      log_error("Memory", "Trace allocator not empty on shutdown %s %u %u", _name ? _name : "", _allocations, _size);
    return;
  }
  XASSERT_MSG(_size == 0 && _allocations == 0, "Trace allocator not empty on shutdown %s %u %u",
              _name ? _name : "", _allocations, _size);
}

void* TraceAllocator::allocate(u32 size, u32 align) {
  u32 counted;
  return allocate_counted(size, align, counted);
}

void TraceAllocator::deallocate(void* p) { deallocate_counted(p); }

void* TraceAllocator::allocate_counted(u32 size, u32 align, u32& counted) {
  counted = 0;
  // A zero-size request gives null and is not counted, which matches deallocate_counted ignoring
  // null.
  if (size == 0)
    return nullptr;
  CallLock lock(_lock);
  void* p = _backing->allocate(size, align);
  if (!p)
    return nullptr;  // a backing that gives nothing holds nothing more
  // Over a SlotAllocator, 33 bytes at alignment 4 count as 36, the slot's size.
  counted = _backing->allocated_size(p);
  ++_allocations;
  _size += counted;
  if (_size > _peak_size)
    _peak_size = _size;
  if (_allocations > _peak_allocations)
    _peak_allocations = _allocations;
  return p;
}

u32 TraceAllocator::deallocate_counted(void* p) {
  if (!p)
    return 0;
  CallLock lock(_lock);
  // Asked before the block is freed, and equal to what was added for it.
  const u32 counted = _backing->allocated_size(p);
  --_allocations;
  _size -= counted;
  _backing->deallocate(p);
  return counted;
}

u32 TraceAllocator::allocated_size(const void* p) { return _backing->allocated_size(p); }

u32 TraceAllocator::total_allocated() { return size(); }

// Reads both numbers under one lock. Pending counts are signed: 10 stored and -3 pending give 7.
// Separate calls to allocations and size may see different moments.
void TraceAllocator::read_counts(u32& allocations, u32& size) const {
  ReadLock lock(_lock);
  i64 pending_allocations = 0;
  i64 pending_size = 0;
  if (_pending)
    _pending->pending_counts(pending_allocations, pending_size);
  allocations = u32(i64(_allocations) + pending_allocations);
  size = u32(i64(_size) + pending_size);
}

u32 TraceAllocator::allocations() const {
  u32 allocations, size;
  read_counts(allocations, size);
  return allocations;
}

u32 TraceAllocator::size() const {
  u32 allocations, size;
  read_counts(allocations, size);
  return size;
}

// Returns the stored peak; pending counts are not included.
u32 TraceAllocator::peak_allocations() const {
  ReadLock lock(_lock);
  return _peak_allocations;
}

u32 TraceAllocator::peak_size() const {
  ReadLock lock(_lock);
  return _peak_size;
}

// Takes no lock itself and leaves the peaks alone. The amounts are signed, so more frees than
// allocations lower the counters.
void TraceAllocator::settle(i64 allocations, i64 size) {
  _allocations = u32(i64(_allocations) + allocations);
  _size = u32(i64(_size) + size);
}

// Also takes no lock. A peak only rises here, so a lower value has no effect.
void TraceAllocator::raise_peaks(u32 allocations, u32 size) {
  if (allocations > _peak_allocations)
    _peak_allocations = allocations;
  if (size > _peak_size)
    _peak_size = size;
}

void TraceAllocator::add_backing_allocators(Vector<Allocator*>& out) { out.push_back(_backing); }

}  // namespace tundra
