#include "engine/renderer/command_stream.h"

#include <cstring>

namespace tundra {

CommandStream::CommandStream(Allocator& a, u32 initial_capacity) : _buffer(a) {
  _buffer.resize(initial_capacity);
  _write = _start = aligned_start();
}

u32 CommandStream::aligned_start() const {
  return u32((4 - reinterpret_cast<uintptr_t>(_buffer.data()) % 4) % 4);
}

void* CommandStream::write_message(u32 type, u32 size) {
  const u32 pos = _write;
  const u32 pad = payload_padding(pos);
  const u32 total = 12 + pad + size;
  if (pos + total > _buffer.size()) {
    const u32 needed = pos + total;
    const u32 doubled = 2 * _buffer.size();
    _buffer.resize(doubled > needed ? doubled : needed);
  }
  const Header h = {type, total, 12 + pad};
  memcpy(_buffer.data() + pos, &h, sizeof h);
  _write = (pos + total + 3) & ~3u;
  return _buffer.data() + pos + 12 + pad;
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
  rewind();
}

}  // namespace tundra
