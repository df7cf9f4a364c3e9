#pragma once

#include <cstdint>
#include <type_traits>

#include "foundation/collection/string.h"
#include "foundation/utility/id_string.h"
#include "foundation/utility/murmur_hash.h"

namespace tundra {

// The hashing of HashMap and HashSet keys: a stateless object giving a 32-bit hash, from which
// the tables take the bucket (hash % bucket count). Tables with a hashing of their own pass
// another such object.
template <class K, class Enable = void> struct DefaultHash;

namespace hash_detail {

// Two multiplications, a shift and an exclusive or.
inline u32 mix_32(u32 k) {
  u32 h = k * 0x5bd1e995u;
  h ^= h >> 24;
  return h * 0x5bd1e995u;
}

// murmur_hash_32 of the key's 8 bytes (little-endian) with the initial value 0, without the call.
inline u32 murmur_32_of_u64(u64 key) {
  const u32 m = 0x5bd1e995u;
  u32 h = 8;
  for (u32 k : {u32(key), u32(key >> 32)}) {
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

}  // namespace hash_detail

// value % divisor by two multiplications with the divisor's reciprocal (reciprocal_of), which the
// tables compute once per size: exact for every 32-bit value and divisor.
inline u64 reciprocal_of(u32 divisor) { return ~u64(0) / divisor + 1; }
inline u32 remainder_by_reciprocal(u32 value, u64 reciprocal, u32 divisor) {
  const u64 low_bits = reciprocal * value;
  return u32((unsigned __int128)low_bits * divisor >> 64);
}

// 32-bit numbers.
template <class K> struct DefaultHash<K, std::enable_if_t<std::is_integral_v<K> && sizeof(K) == 4>> {
  u32 operator()(K k) const { return hash_detail::mix_32(u32(k)); }
};

// 64-bit numbers: murmur_hash_32 of their 8 bytes.
template <class K> struct DefaultHash<K, std::enable_if_t<std::is_integral_v<K> && sizeof(K) == 8>> {
  u32 operator()(K k) const { return hash_detail::murmur_32_of_u64(u64(k)); }
};

// Addresses: as 32-bit numbers, the two halves of a 64-bit address folded together first.
template <class T> struct DefaultHash<T*> {
  u32 operator()(const T* p) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return hash_detail::mix_32(u32(a) ^ u32(u64(a) >> 32));
  }
};

template <> struct DefaultHash<IdString64> {
  u32 operator()(const IdString64& id) const { return hash_detail::murmur_32_of_u64(id.id()); }
};

// Texts: murmur_hash_32 of the bytes without the terminator.
template <> struct DefaultHash<String> {
  u32 operator()(const String& s) const { return murmur_hash_32(s.c_str(), int(s.size()), 0); }
};

}  // namespace tundra
