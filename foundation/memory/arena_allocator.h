#pragma once

#include "foundation/memory/allocator.h"
#include "platform/os/critical_section.h"

namespace tundra {

// A bump allocator over a chain of large blocks from a backing allocator. Nothing is freed one by
// one (deallocate does nothing); free_all gives every block back at once and the arena can be
// used again. Each block starts with a link to the next; each allocation is preceded by a 32-bit
// word holding the size that was asked for.
class ArenaAllocator : public Allocator {
public:
  static constexpr u32 LINK_SIZE = sizeof(void*);
  static constexpr u32 SIZE_WORD = sizeof(u32);

  ArenaAllocator(const char* name, Allocator& backing, u32 block_size, bool thread_safe);
  ~ArenaAllocator() noexcept(false) override;

  void* allocate(u32 size, u32 align) override;
  void deallocate(void*) override {}
  // The size asked for when p was allocated.
  u32 allocated_size(const void* p) override;
  // The blocks' sizes as the backing allocator reports them.
  u32 total_allocated() override;
  void add_backing_allocators(Vector<Allocator*>& out) override;

  void free_all();
  // The sum of all sizes asked for.
  u32 requested() const { return _requested; }

private:
  Allocator* _backing;
  u32 _block_size;
  char* _first_block;
  char* _last_block;
  char* _cursor;
  i32 _remaining;
  u32 _requested;
  u32 _total;
  bool _thread_safe;
  CriticalSection _lock;
};

}  // namespace tundra
