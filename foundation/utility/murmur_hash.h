#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// MurmurHash64A as published; resource and name ids use the initial value 0.
u64 murmur_hash_64(const void* data, int length, u32 initial);
// MurmurHash2 as published; the hash tables use the initial value 0.
u32 murmur_hash_32(const void* data, int length, u32 initial);

}  // namespace tundra
