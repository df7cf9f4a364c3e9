#pragma once

#include <atomic>

#include "foundation/collection/vector.h"
#include "foundation/thread/job.h"
#include "platform/os/critical_section.h"

namespace tundra {

// A thread's private job queue: a ring over a vector of slots, entry j (0 <= j < count) in slot
// (read + j) mod size. It doubles when full (to 16 slots at first) and never shrinks.
class JobRing {
public:
  explicit JobRing(Allocator& a) : _slots(a) {}

  // Appends at the end, growing when full.
  void push(const QueuedJob& job);
  // Takes the oldest entry; false when empty.
  bool pop(QueuedJob& out);
  // Grows to n slots (never below the current size), or doubles when n is 0 (16 at least), and
  // moves the entries that had wrapped past the old end so that their order stays.
  void grow(u32 n);

  u32 size() const { return _slots.size(); }
  u32 count() const { return _count.load(std::memory_order_relaxed); }
  // Without the lock: whether the ring held no entry a moment ago.
  bool looks_empty() const { return _count.load(std::memory_order_relaxed) == 0; }
  u32 read_index() const { return _read; }

private:
  Vector<QueuedJob> _slots;
  u32 _read = 0;
  // Changed under the lock; read without it only as a hint.
  std::atomic<u32> _count{0};
  CriticalSection _lock;
};

}  // namespace tundra
