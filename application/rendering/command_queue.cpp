#include "application/rendering/command_queue.h"

#include <cstring>

#include "foundation/error/error.h"

namespace tundra {

namespace {
constexpr u32 WORD = 4;
}

// The ring has room for one address word past its capacity: a message may end exactly at the
// capacity, and the word of the next one, which then wraps, still has its place.
CommandQueue::CommandQueue(Allocator& a, u32 capacity)
    : _allocator(a), _ring(static_cast<u8*>(a.allocate(capacity + WORD, 4))), _capacity(capacity) {
  memset(_ring, 0, capacity + WORD);
}

CommandQueue::~CommandQueue() { _allocator.deallocate(_ring); }

bool CommandQueue::push(const void* message) {
  QueueMessageHead head;
  memcpy(&head, message, sizeof head);
  XASSERT(head.size % 4 == 0 && head.size >= sizeof head && head.size <= MAX_MESSAGE_SIZE);
  ScopedLock lock(&_lock);
  // An empty ring starts over at the ring start.
  const bool empty = _read == _write;
  const u32 read = empty ? 0 : _read;
  const u32 write = empty ? 0 : _write;
  // Where the word and the message go, worked out before anything changes, so a push that does
  // not fit leaves the ring as it found it. The write position never reaches the read position
  // from behind: equal positions mean an empty ring.
  u32 at;
  if (write >= read) {
    if (write + WORD + head.size <= _capacity)
      at = write + WORD;
    else if (head.size < read)
      at = 0;
    else
      return false;
  } else {
    if (write + WORD + head.size < read)
      at = write + WORD;
    else
      return false;
  }
  memcpy(_ring + at, message, head.size);
  memcpy(_ring + write, &at, WORD);
  _read = read;
  _write = at + head.size;
  if (empty) {
    _idle.reset();
    _work.set();
  }
  return true;
}

bool CommandQueue::pop(void* out) {
  ScopedLock lock(&_lock);
  if (_read == _write) {
    _work.reset();
    _idle.set();
    return false;
  }
  u32 at;
  memcpy(&at, _ring + _read, WORD);
  QueueMessageHead head;
  memcpy(&head, _ring + at, sizeof head);
  memcpy(out, _ring + at, head.size);
  _read = at + head.size;
  return true;
}

void CommandQueue::reset() {
  ScopedLock lock(&_lock);
  _read = _write = 0;
  _work.reset();
  _idle.set();
}

}  // namespace tundra
