#include "foundation/thread/job_ring.h"

namespace tundra {

void JobRing::push(const QueuedJob& job) {
  ScopedLock lock(&_lock);
  const u32 count = _count.load(std::memory_order_relaxed);
  if (count == _slots.size())
    grow(0);
  _slots[(_read + count) % _slots.size()] = job;
  _count.store(count + 1, std::memory_order_seq_cst);
}

bool JobRing::pop(QueuedJob& out) {
  ScopedLock lock(&_lock);
  const u32 count = _count.load(std::memory_order_relaxed);
  if (count == 0)
    return false;
  const u32 size = _slots.size();
  out = _slots[_read % size];
  _read = (_read + 1) % size;
  _count.store(count - 1, std::memory_order_relaxed);
  return true;
}

void JobRing::grow(u32 n) {
  ScopedLock lock(&_lock);
  const u32 old_size = _slots.size();
  u32 new_size;
  if (n != 0)
    new_size = n < old_size ? old_size : n;
  else
    new_size = old_size * 2 <= 16 ? 16 : old_size * 2;
  _slots.resize(new_size);
  // Slots past the old end are blank. Entries that had wrapped to the front move to where their
  // logical position falls in the larger ring.
  const u32 count = _count.load(std::memory_order_relaxed);
  for (u32 j = old_size - _read; j < count; ++j)
    _slots[(_read + j) % new_size] = _slots[(_read + j) % old_size];
}

}  // namespace tundra
