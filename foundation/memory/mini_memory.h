#pragma once

#include "foundation/collection/vector.h"

namespace tundra {

// Hands out byte ranges inside a growable byte buffer, addressed by offsets from its start (the
// buffer moves when it grows, offsets stay). Blocks are never split or merged and the buffer never
// shrinks; a freed block is reused only by a request of exactly its size.
//
// A free block holds its size at offset 0 and the next free block's offset (-1 at the end) at
// offset 4, so blocks are at least 8 bytes. Offsets are not aligned: every 32-bit word in the
// buffer is read and written as an unaligned little-endian word.
class MiniMemory {
public:
  MiniMemory(Vector<char>& buffer) : _buffer(&buffer), _free(-1) {}

  // An offset of size bytes: the first free block of exactly that size, otherwise the end of the
  // buffer, which grows by the Vector rule.
  u32 allocate(u32 size);
  // Makes the block at offset the head of the free list.
  void free(u32 offset, u32 size);

  u32 read(u32 offset) const;
  void write(u32 offset, u32 value);

  i32 free_head() const { return _free; }

private:
  Vector<char>* _buffer;
  i32 _free;
};

}  // namespace tundra
