/*
 * Serves streams from memory instead of a file. Input uses the caller's block itself as the
 * window, full from the start, so moving only places the cursor. Output copies each drained window
 * into a new block, and copy_to later joins the blocks in the order they were written.
 */
#include "foundation/io/memory_buffers.h"

#include <cstring>

#include "foundation/error/error.h"

namespace tundra {

MemoryInputBuffer::MemoryInputBuffer(const void* data, u32 size) {
  _size = size;
  _count = size;
  _position = 0;
  // The const is dropped only to fit the char pointers; nothing in this class writes through them.
  _begin = _cursor = static_cast<char*>(const_cast<void*>(data));
}

void MemoryInputBuffer::set_position(u64 position) {
  XASSERT_MSG(position <= _size, "Reading past end of file");
  // A position equal to the size is valid and leaves nothing to read; one beyond it leaves the
  // cursor where it was.
  if (position <= _size)
    _cursor = _begin + position;
}

OwnedMemoryInputBuffer::OwnedMemoryInputBuffer(void* data, u32 size, Allocator& allocator)
    : MemoryInputBuffer(data, size), _allocator(&allocator), _data(data) {}

OwnedMemoryInputBuffer::~OwnedMemoryInputBuffer() { _allocator->deallocate(_data); }

MemoryOutputBuffer::MemoryOutputBuffer(Allocator& allocator)
    : _allocator(&allocator), _blocks(allocator) {
  _size = u64(INT64_MAX);
  _window = static_cast<char*>(allocator.allocate(STREAM_BLOCK_SIZE, 4));
  _begin = _cursor = _window;
  _capacity = STREAM_BLOCK_SIZE;
}

MemoryOutputBuffer::~MemoryOutputBuffer() {
  flush();
  _allocator->deallocate(_window);
}

u64 MemoryOutputBuffer::flush() {
  XASSERT_MSG(position() <= size(), "Writing past end of file");
  const u32 n = u32(_cursor - _begin);
  if (n > 0) {
    _blocks.resize(_blocks.size() + 1);
    _blocks.back().resize(n);
    memcpy(_blocks.back().data(), _begin, n);
  }
  _position += n;
  _cursor = _begin;
  return _position;
}

void MemoryOutputBuffer::set_position(u64) { XERROR("set_position not supported for memory buffers"); }

void MemoryOutputBuffer::copy_to(void* destination) {
  // The flush turns what is still in the window into the last block; blocks of 4 and 6 bytes then
  // land at offsets 0 and 4.
  flush();
  char* out = static_cast<char*>(destination);
  for (const Vector<char>& block : _blocks) {
    memcpy(out, block.data(), block.size());
    out += block.size();
  }
}

}  // namespace tundra
