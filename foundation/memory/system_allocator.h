#pragma once

#include <atomic>

#include "foundation/memory/allocator.h"

namespace tundra {

// The C run-time heap, named "system_allocator". Alignment requests are not honoured beyond what
// malloc gives (16 bytes here).
class SystemAllocator : public Allocator {
public:
  SystemAllocator();
  explicit SystemAllocator(const char* name);

  void* allocate(u32 size, u32 align) override;
  void deallocate(void* p) override;
  u32 allocated_size(const void* p) override;
  u32 total_allocated() override;

private:
  std::atomic<u32> _total;  // bytes, as the run time counts its blocks
};

// Hands out one caller-supplied block, one allocation at a time. Never named.
class StaticAllocator : public Allocator {
public:
  StaticAllocator();
  StaticAllocator(void* block, u32 size);

  void* allocate(u32 size, u32 align) override;
  void deallocate(void* p) override;
  u32 allocated_size(const void* p) override;
  u32 total_allocated() override;

private:
  void* _p;
  u32 _size;
  bool _allocated;
};

}  // namespace tundra
