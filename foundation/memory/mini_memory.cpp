/*
 * Keeps a singly linked free list inside the buffer itself, so allocation is a linear search for
 * an equal size, and a miss appends to the end.
 */
#include "foundation/memory/mini_memory.h"

#include <bit>
#include <cstring>

#include "foundation/error/error.h"

namespace tundra {

static_assert(std::endian::native == std::endian::little, "buffers hold little-endian words");

u32 MiniMemory::allocate(u32 size) {
  XASSERT_MSG(size >= 8, "Must allocate at least 8 bytes.");
  i32 previous = -1;
  for (i32 block = _free; block != -1; block = i32(read(u32(block) + 4))) {
    if (read(u32(block)) == size) {
      const u32 next = read(u32(block) + 4);
      if (previous == -1)
        _free = i32(next);
      else
        write(u32(previous) + 4, next);
      return u32(block);
    }
    previous = block;
  }
  const u32 offset = _buffer->size();
  _buffer->resize(offset + size);
  return offset;
}

// Overwrites the block's first 8 bytes. The size must be the one allocated, because later requests
// are matched against this stored value alone.
void MiniMemory::free(u32 offset, u32 size) {
  write(offset, size);
  write(offset + 4, u32(_free));
  _free = i32(offset);
}

u32 MiniMemory::read(u32 offset) const {
  u32 value;
  memcpy(&value, _buffer->data() + offset, 4);
  return value;
}

void MiniMemory::write(u32 offset, u32 value) { memcpy(_buffer->data() + offset, &value, 4); }

}  // namespace tundra
