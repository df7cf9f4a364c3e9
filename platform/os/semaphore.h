#pragma once

#include <atomic>

#include "foundation/utility/types.h"

namespace tundra {

// A counter that threads wait on: a wait takes one unit, blocking while the count is 0; a release
// adds units and wakes as many waiters. Several threads may release and wait at once.
//
// The semaphore must outlive every release and wait on it.
class Semaphore {
public:
  // The count starts at initial and may never exceed maximum (releasing past it is fatal).
  Semaphore(u32 initial, u32 maximum);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void release(u32 count = 1);
  // Blocks until a unit can be taken, and takes it.
  void wait();
  // True when a unit was taken within the time; a timeout of 0 only tries.
  bool wait(u32 timeout_ms);

private:
  bool try_take();

  std::atomic<u32> _count;
  std::atomic<u32> _num_waiters{0};
  u32 _maximum;
};

}  // namespace tundra
