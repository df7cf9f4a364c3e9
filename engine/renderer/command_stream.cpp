/*
 * Sets where the stream starts in its buffer, grows the buffer and empties it for reuse.
 */
#include "engine/renderer/command_stream.h"

#include <cstring>

namespace tundra {

CommandStream::CommandStream(Allocator& a, u32 initial_capacity) : _buffer(a) {
  _buffer.resize(initial_capacity);
  _write = _start = aligned_start();
}

// A base address with remainder 1 gives offset 3; the outer modulo turns 4 into 0 for an aligned
// base.
u32 CommandStream::aligned_start() const {
  return u32((4 - reinterpret_cast<uintptr_t>(_buffer.data()) % 4) % 4);
}

void CommandStream::grow(u32 needed) {
  const u32 doubled = 2 * _buffer.size();
  _buffer.resize(doubled > needed ? doubled : needed);
}

void CommandStream::write_message(u32 type, const void* payload, u32 size) {
  void* p = write_message(type, size);
  if (size)
    memcpy(p, payload, size);
}

void CommandStream::rewind() { _write = _start = aligned_start(); }

void CommandStream::rewind_to(u32 capacity) {
  if (capacity < _buffer.size()) {
    _buffer.resize(capacity);
    _buffer.set_capacity(capacity);
  }
  // Comes after the shrink, which may move the buffer and change its aligned start.
  rewind();
}

}  // namespace tundra
