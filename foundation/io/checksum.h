#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The CRC-32 (the polynomial of zlib and gzip) of size bytes, continuing from previous (0 for the
// first bytes): the checksum the data compiler writes for every compiled file and every bundle,
// and that every reader checks before it serves a byte of them.
u32 checksum(const void* bytes, u64 size, u32 previous = 0);
// The checksum of the bytes of a followed by the second_size bytes of b, from their checksums.
u32 combine_checksums(u32 a, u32 b, u64 second_size);

}  // namespace tundra
