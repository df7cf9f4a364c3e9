#include "foundation/memory/reallocate.h"

#include <cstring>

namespace tundra {

void* reallocate(Allocator& allocator, void* p, u32 old_size, u32 new_size, u32 alignment) {
  if (!p)
    return allocator.allocate(new_size, alignment);
  if (old_size == new_size)
    return p;
  if (new_size == 0) {
    // Shrinking to nothing is how callers free through this call (the script allocator does):
    // the old block must go back, and the caller gets what the allocator gives for no bytes.
    allocator.deallocate(p);
    return allocator.allocate(0, alignment);
  }
  void* block = allocator.allocate(new_size, alignment);
  if (!block)
    return nullptr;  // p stays valid, as with realloc
  memcpy(block, p, old_size < new_size ? old_size : new_size);
  allocator.deallocate(p);
  return block;
}

}  // namespace tundra
