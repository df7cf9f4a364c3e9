#include "platform/os/semaphore.h"

#include "foundation/error/error.h"
#include "platform/os/posix/futex.h"

namespace tundra {

// The count is the futex word. A waiter that finds it 0 announces itself, looks once more and
// sleeps while the word is still 0; a release raises the count first and wakes only when someone
// is announced. Both sides are sequentially consistent, so either the releaser sees the waiter or
// the waiter sees the new count.

Semaphore::Semaphore(u32 initial, u32 maximum) : _count(initial), _maximum(maximum) {
  XASSERT(initial <= maximum);
}

Semaphore::~Semaphore() = default;

bool Semaphore::try_take() {
  u32 c = _count.load();
  while (c > 0) {
    if (_count.compare_exchange_weak(c, c - 1))
      return true;
  }
  return false;
}

void Semaphore::release(u32 count) {
  u32 c = _count.load();
  for (;;) {
    XASSERT_MSG(count <= _maximum - c, "Semaphore released past its maximum count");
    if (count > _maximum - c)
      return;
    if (_count.compare_exchange_weak(c, c + count))
      break;
  }
  if (_num_waiters.load() > 0)
    futex::wake(&_count, count);
}

void Semaphore::wait() {
  if (try_take())
    return;
  _num_waiters.fetch_add(1);
  while (!try_take())
    futex::wait(&_count, 0);
  _num_waiters.fetch_sub(1);
}

bool Semaphore::wait(u32 timeout_ms) {
  if (try_take())
    return true;
  if (timeout_ms == 0)
    return false;
  const u64 deadline = futex::deadline_after(timeout_ms);
  _num_waiters.fetch_add(1);
  bool taken = false;
  for (;;) {
    if (try_take()) {
      taken = true;
      break;
    }
    timespec left;
    if (!futex::time_left(deadline, left))
      break;
    futex::wait(&_count, 0, &left);
  }
  _num_waiters.fetch_sub(1);
  return taken;
}

}  // namespace tundra
