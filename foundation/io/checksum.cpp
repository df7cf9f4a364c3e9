/*
 * Runs zlib's CRC-32 over data of 64-bit length in pieces of at most 1 GiB, each continuing from
 * the one before, and merges two checksums without their bytes.
 */
#include "foundation/io/checksum.h"

#include <zlib.h>

namespace tundra {

u32 checksum(const void* bytes, u64 size, u32 previous) {
  // zlib takes at most 4 GiB - 1 bytes a call.
  constexpr u64 PIECE = 1u << 30;
  uLong crc = previous;
  const Bytef* p = static_cast<const Bytef*>(bytes);
  while (size > 0) {
    const u64 n = size < PIECE ? size : PIECE;
    crc = crc32(crc, p, uInt(n));
    p += n;
    size -= n;
  }
  return u32(crc);
}

u32 combine_checksums(u32 a, u32 b, u64 second_size) {
  return u32(crc32_combine64(a, b, z_off64_t(second_size)));
}

}  // namespace tundra
