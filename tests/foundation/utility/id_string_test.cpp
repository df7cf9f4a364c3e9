#include "foundation/utility/id_string.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "foundation/utility/murmur_hash.h"

namespace tundra {
namespace {

TEST(IdString, ThirtyTwoBitIdIsTheHighHalf) {
  const IdString64 a("units/box");
  const IdString32 b("units/box");
  EXPECT_EQ(a.id(), murmur_hash_64("units/box", 9, 0));
  EXPECT_EQ(b.id(), u32(a.id() >> 32));
  EXPECT_STREQ(a.text(), "units/box");
}

TEST(IdString, ToStringPrintsUnsignedHex) {
  struct Case {
    u64 id;
    const char* text;
  };
  const Case cases[] = {{255, "#ID[ff]"}, {0x8000000000000000ull, "#ID[8000000000000000]"}, {0, "#ID[0]"}};
  for (const Case& c : cases)
    EXPECT_STREQ(IdString64(c.id).to_string(), c.text);
  EXPECT_STREQ(IdString32(0xabcu).to_string(), "#ID[abc]");
}

TEST(IdString, RingKeepsTheLatestTextsAndWraps) {
  // Each text takes 22 bytes; the ring of 200 wraps once fewer than 27 remain, so at most nine
  // calls reach the wrap and the eight after it cover every byte the first text could sit on.
  // Where the cursor starts depends on earlier calls of this thread.
  const char* texts[20];
  for (u64 i = 0; i < 20; ++i)
    texts[i] = IdString64(0x1000000000000000ull + i).to_string();
  for (u64 i = 14; i < 20; ++i) {
    char expected[32];
    snprintf(expected, sizeof expected, "#ID[%llx]", 0x1000000000000000ull + i);
    EXPECT_STREQ(texts[i], expected);
  }
  EXPECT_STRNE(texts[0], "#ID[1000000000000000]");
}

TEST(IdString, RingsArePerThread) {
  const char* mine = IdString64(u64(1)).to_string();
  std::thread other([] {
    for (u64 i = 0; i < 100; ++i)
      IdString64(i + 1000).to_string();
  });
  other.join();
  EXPECT_STREQ(mine, "#ID[1]");
}

}  // namespace
}  // namespace tundra
