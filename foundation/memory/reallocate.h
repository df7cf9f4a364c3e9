#pragma once

#include "foundation/memory/allocator.h"

namespace tundra {

// Resizes a block through an allocator: a null p allocates; an unchanged size returns p; any
// other size allocates a new block, copies min(old_size, new_size) bytes, frees p and returns the
// new block. A new size of 0 frees p and returns what the allocator gives for 0 bytes (null from a
// trace allocator).
void* reallocate(Allocator& allocator, void* p, u32 old_size, u32 new_size, u32 alignment);

}  // namespace tundra
