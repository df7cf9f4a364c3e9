#pragma once

#include "foundation/memory/allocator.h"
#include "platform/os/critical_section.h"
#include "platform/os/event.h"

namespace tundra {

// The head of every message through the render queue: its type and its whole size in bytes.
struct QueueMessageHead {
  u32 type;
  u32 size;
};

// The ring of fixed-size messages from the main thread to the render thread. Each message is
// preceded by a u32 address word, the ring offset of the message: it normally follows its word
// directly; when the end of the ring is too short, the word stays at the end and the message goes
// to the ring start, where the reader follows it.
//
// The idle event is signalled while the reader finds the ring empty, the work event while the
// ring holds messages. One lock guards the positions and both events; it is never held while a
// message is carried out.
class CommandQueue {
public:
  // The largest message; the reader's buffer has this size.
  static constexpr u32 MAX_MESSAGE_SIZE = 2056;

  CommandQueue(Allocator& a, u32 capacity);
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Copies the message in (its head gives the size, a multiple of 4 up to MAX_MESSAGE_SIZE).
  // False when it would reach bytes not yet read; the ring is then left exactly as it was.
  bool push(const void* message);
  // Copies the oldest message into `out` (MAX_MESSAGE_SIZE bytes) and returns true; on an empty
  // ring turns the events to idle and returns false.
  bool pop(void* out);
  // Empties the ring and turns the events to idle.
  void reset();

  Event& idle_event() { return _idle; }
  Event* const* work_event() const { return &_work_ptr; }
  u32 capacity() const { return _capacity; }
  u32 read_position() const { return _read; }
  u32 write_position() const { return _write; }

private:
  Allocator& _allocator;
  u8* _ring;
  u32 _capacity;
  u32 _write = 0;
  u32 _read = 0;
  CriticalSection _lock;
  Event _idle{Event::MANUAL_RESET, true};
  Event _work{Event::MANUAL_RESET, false};
  Event* _work_ptr = &_work;
};

}  // namespace tundra
