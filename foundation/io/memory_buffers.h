#pragma once

#include "foundation/collection/vector.h"
#include "foundation/io/byte_stream.h"

namespace tundra {

// A view of one block of bytes as an input stream; the whole block is the window. It owns
// nothing: the block must outlive it. Moving it places the cursor inside the block, so several
// archives can read one block at their own places.
class MemoryInputBuffer : public InputBuffer {
public:
  MemoryInputBuffer(const void* data, u32 size);

  void set_position(u64 position) override;
  // There is nothing more to make available: the block is all there is.
  void fill() override {}
};

// A MemoryInputBuffer over a block of the allocator that it frees when it goes.
class OwnedMemoryInputBuffer : public MemoryInputBuffer {
public:
  OwnedMemoryInputBuffer(void* data, u32 size, Allocator& allocator);
  ~OwnedMemoryInputBuffer() override;
  OwnedMemoryInputBuffer(const OwnedMemoryInputBuffer&) = delete;
  OwnedMemoryInputBuffer& operator=(const OwnedMemoryInputBuffer&) = delete;

private:
  Allocator* _allocator;
  void* _data;
};

// Collects written bytes in memory: each drained window becomes a block of exactly its bytes.
// It cannot move.
class MemoryOutputBuffer : public OutputBuffer {
public:
  explicit MemoryOutputBuffer(Allocator& allocator);
  ~MemoryOutputBuffer() override;
  MemoryOutputBuffer(const MemoryOutputBuffer&) = delete;
  MemoryOutputBuffer& operator=(const MemoryOutputBuffer&) = delete;

  void set_position(u64 position) override;
  u64 flush() override;
  // Flushes, then copies every byte written, in order, to destination, which holds at least
  // position() bytes (the total once flushed).
  void copy_to(void* destination);

private:
  Allocator* _allocator;
  Vector<Vector<char>> _blocks;
  char* _window;
};

}  // namespace tundra
