#include "foundation/utility/murmur_hash.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tundra {
namespace {

// The published verification: hash the first i bytes of key[j] = j with the initial value 256 - i, for every
// i below 256, concatenate the little-endian hashes, hash that with the initial value 0 and take the first
// four bytes.
template <class Hash, class H> u32 verification_value(Hash hash) {
  u8 key[256];
  u8 hashes[256 * sizeof(H)];
  for (int i = 0; i < 256; ++i) {
    key[i] = u8(i);
    const H h = hash(key, i, u32(256 - i));
    memcpy(hashes + i * sizeof(H), &h, sizeof(H));
  }
  const H final_hash = hash(hashes, int(sizeof hashes), 0);
  u32 value;
  memcpy(&value, &final_hash, 4);
  return value;
}

TEST(MurmurHash, MatchesThePublishedVerificationValues) {
  EXPECT_EQ((verification_value<decltype(&murmur_hash_64), u64>(&murmur_hash_64)), 0x1F0D3804u);
  EXPECT_EQ((verification_value<decltype(&murmur_hash_32), u32>(&murmur_hash_32)), 0x27864C1Eu);
}

TEST(MurmurHash, EmptyTextWithInitialValueZeroIsZero) { EXPECT_EQ(murmur_hash_64("", 0, 0), 0u); }

}  // namespace
}  // namespace tundra
