#pragma once

#include <cstdint>

#include "foundation/utility/types.h"

namespace tundra::memory_utilities {

inline bool is_aligned(const void* p, u32 align) { return align == 0 || uintptr_t(p) % align == 0; }

// Rounds up to a multiple of align (a power of two).
inline uintptr_t align_up(uintptr_t value, u32 align) { return (value + align - 1) & ~uintptr_t(align - 1); }

}  // namespace tundra::memory_utilities
