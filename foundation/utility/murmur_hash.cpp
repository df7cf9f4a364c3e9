/*
 * Turns a run of bytes into a 64-bit or 32-bit hash. Both functions start from the initial value
 * and the length, mix in whole blocks, then the leftover bytes, and finish with shifts that carry
 * high bits into low ones.
 */
#include "foundation/utility/murmur_hash.h"

#include <cstring>

namespace tundra {

u64 murmur_hash_64(const void* data, int length, u32 initial) {
  const u64 m = 0xc6a4a7935bd1e995ull;
  const int r = 47;
  u64 h = u64(initial) ^ (u64(length) * m);

  const unsigned char* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + (length / 8) * 8;
  for (; p != end; p += 8) {
    u64 k;
    memcpy(&k, p, 8);  // little-endian host
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }

  // p now stands just past the last whole block. The cases fall through, so a length of 13 takes
  // one block and then p[4] down to p[0]; with nothing left over, the extra multiply is skipped
  // too.
  switch (length & 7) {
  case 7: h ^= u64(p[6]) << 48; [[fallthrough]];
  case 6: h ^= u64(p[5]) << 40; [[fallthrough]];
  case 5: h ^= u64(p[4]) << 32; [[fallthrough]];
  case 4: h ^= u64(p[3]) << 24; [[fallthrough]];
  case 3: h ^= u64(p[2]) << 16; [[fallthrough]];
  case 2: h ^= u64(p[1]) << 8; [[fallthrough]];
  case 1:
    h ^= u64(p[0]);
    h *= m;
  }

  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

u32 murmur_hash_32(const void* data, int length, u32 initial) {
  const u32 m = 0x5bd1e995;
  const int r = 24;
  u32 h = initial ^ u32(length);

  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (length >= 4) {
    u32 k;
    memcpy(&k, p, 4);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    length -= 4;
  }

  switch (length) {
  case 3: h ^= u32(p[2]) << 16; [[fallthrough]];
  case 2: h ^= u32(p[1]) << 8; [[fallthrough]];
  case 1:
    h ^= u32(p[0]);
    h *= m;
  }

  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

}  // namespace tundra
