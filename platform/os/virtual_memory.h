#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The size of one page of virtual memory, in bytes (a power of two).
u32 system_page_size();

// Maps `size` bytes (a multiple of the page size) of fresh, zeroed, read-write memory whose start
// is a multiple of `alignment` (a power of two, at least the page size). Null when the system
// cannot deliver.
void* map_pages(u64 size, u64 alignment);

// Gives back a range that map_pages handed out (or whole pages of one).
void unmap_pages(void* p, u64 size);

}  // namespace tundra
