#include "foundation/memory/reallocate.h"

#include <cstring>

namespace tundra {

void* reallocate(Allocator& allocator, void* p, u32 old_size, u32 new_size, u32 alignment) {
  if (!p)
    return allocator.allocate(new_size, alignment);
  if (old_size == new_size)
    return p;
  void* block = allocator.allocate(new_size, alignment);
  if (!block)
    return nullptr;  // p stays valid, as with realloc
  memcpy(block, p, old_size < new_size ? old_size : new_size);
  allocator.deallocate(p);
  return block;
}

}  // namespace tundra
