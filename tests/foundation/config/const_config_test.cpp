/*
 * Checks a config tree packed into one contiguous block, in which keys, texts, arrays and objects
 * are referred to by byte offsets from the start. Settings text is parsed into a
 * DynamicConfigValue, make_const_config packs that tree, and ConstConfigValue reads the block in
 * place, so a view lasts only as long as its block. The fixture owns one block at a time, and its
 * next build frees the one before. The tests pin the byte layout, lookups, the builder's limits,
 * reading at another address, and the refusal of malformed blocks.
 */
#include "foundation/config/const_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/config/simplified_json.h"
#include "tests/foundation/config/config_test_support.h"

namespace tundra {
namespace {

// Where a const view and a tree first differ ("" when they read the same).
std::string const_difference(const ConstConfigValue& c, const DynamicConfigValue& v, const std::string& path = "") {
  // The tree decides what is expected, and the recursion hands back the first mismatch with its
  // path, such as ".list[0].a: integer". An integer and a float differ here even when their
  // numbers are equal.
  switch (v.type()) {
  case DynamicConfigValue::NIL:
    return c.is_nil() ? "" : path + ": not nil";
  case DynamicConfigValue::BOOL:
    return c.is_bool() && c.to_bool() == v.to_bool() ? "" : path + ": bool";
  case DynamicConfigValue::INTEGER:
    return c.is_integer() && c.to_integer() == v.to_integer() ? "" : path + ": integer";
  case DynamicConfigValue::FLOAT:
    return c.is_float() && c.to_float() == v.to_float() ? "" : path + ": float";
  case DynamicConfigValue::STRING:
    return c.is_string() && v.to_string() == String(c.to_string()) ? "" : path + ": string";
  case DynamicConfigValue::ARRAY: {
    if (!c.is_array() || c.size() != v.size())
      return path + ": array";
    for (u32 i = 0; i < v.size(); ++i) {
      const std::string d = const_difference(c[i32(i)], v[i], path + "[" + std::to_string(i) + "]");
      if (!d.empty())
        return d;
    }
    return "";
  }
  case DynamicConfigValue::OBJECT: {
    if (!c.is_object() || c.member_count() != v.to_object().size())
      return path + ": object";
    // Members are compared by position and again by key: the first pins the stored order to the
    // tree's iteration order, the second exercises the lookup.
    u32 i = 0;
    for (const auto& member : v) {
      if (strcmp(c.member_key(i), member.key.c_str()) != 0)
        return path + ": key order at " + member.key.c_str();
      const std::string d = const_difference(c[member.key.c_str()], member.value, path + "." + member.key.c_str());
      if (!d.empty())
        return d;
      ++i;
    }
    return "";
  }
  // Data has no form in a const config, so meeting it counts as a difference whatever the view
  // holds.
  default:
    return path + ": data";
  }
}

class ConstConfigTest : public test::TracedTest {
protected:
  void TearDown() override {
    // blob is still nullptr if the test built nothing or its last build failed, so deallocate has
    // to accept null.
    allocator.deallocate(blob);
    TracedTest::TearDown();
  }
  ConstConfigValue build(const DynamicConfigValue& v) {
    allocator.deallocate(blob);
    // If make_const_config does not return, blob would otherwise keep pointing at the freed block,
    // and the next build or TearDown would free it again.
    blob = nullptr;
    blob = static_cast<char*>(make_const_config(v, size, allocator));
    return ConstConfigValue(blob);
  }
  ConstConfigValue build(const std::string& settings) {
    DynamicConfigValue v(allocator);
    test::parse_exact(parse_simplified_json, settings, v);
    return build(v);
  }
  // The offset counts bytes, not words, and the word comes from the block built last.
  u32 word(u32 offset) const { return ConstConfigValue::word(blob, offset); }

  char* blob = nullptr;
  u32 size = 0;
};

TEST_F(ConstConfigTest, SettingsBlobLayout) {
  // b is written before a, yet a is stored first: members follow the tree's key order, not the
  // order of the settings.
  const ConstConfigValue root = build("b = \"x\"\na = 1\nc = [true, false]\nd = \"x\"\ne = {}\nf = []");
  ASSERT_TRUE(root.is_object());
  ASSERT_EQ(root.member_count(), 6u);
  EXPECT_STREQ(root.member_key(0), "a");
  EXPECT_STREQ(root.member_key(1), "b");
  EXPECT_EQ(root["a"].to_integer(), 1);
  EXPECT_STREQ(root["b"].to_string(), "x");
  EXPECT_EQ(root["b"].to_string(), root["d"].to_string());  // one stored copy

  // root record, the object block, then each member's key text and whatever its value needs
  const u32 object = 8;
  EXPECT_EQ(word(0), u32(ConstConfigValue::OBJECT));
  EXPECT_EQ(word(4), object);
  EXPECT_EQ(word(object), 6u);
  // An object block is a count and one 12-byte record per member (key offset, type, value), so the
  // first text starts at 8 + 4 + 72 = 84.
  u32 at = object + 4 + 6 * 12;
  // Checks the text at the cursor, then moves past its NUL and up to the next multiple of four:
  // "a" needs 2 bytes and takes 4, so key_a is 84 and key_b is 88.
  auto text = [&](const char* expected) {
    EXPECT_STREQ(blob + at, expected) << at;
    const u32 here = at;
    at += (u32(strlen(expected)) + 1 + 3) & ~3u;
    return here;
  };
  const u32 key_a = text("a");
  const u32 key_b = text("b");
  const u32 value_x = text("x");
  const u32 key_c = text("c");
  // An array block holds the element type, the count and a 4-byte slot per element. With c's key
  // at 96 the block starts at 100, and its two bools end it at 116.
  const u32 array_c = at;
  at += 8 + 2 * 4;
  text("d");  // its value shares "x"
  text("e");
  const u32 object_e = at;
  at += 4;
  text("f");
  const u32 array_f = at;
  at += 8;
  EXPECT_EQ(size, at);
  // Member i has its record at records + 12 * i, with the type 4 bytes in and the value 8 bytes
  // in. So + 20 is b's value, + 56 is e's and + 68 is f's.
  const u32 records = object + 4;
  EXPECT_EQ(word(records + 0), key_a);
  EXPECT_EQ(word(records + 4), u32(ConstConfigValue::INTEGER));
  EXPECT_EQ(word(records + 12), key_b);
  EXPECT_EQ(word(records + 20), value_x);
  EXPECT_EQ(word(records + 24), key_c);
  EXPECT_EQ(word(records + 32), array_c);
  EXPECT_EQ(word(array_c), u32(ConstConfigValue::BOOL));
  EXPECT_EQ(word(array_c + 4), 2u);
  EXPECT_EQ(word(array_c + 8), 1u);  // bool slots: 1 or 0, the other bytes zero
  EXPECT_EQ(word(records + 56), object_e);
  EXPECT_EQ(word(object_e), 0u);
  EXPECT_EQ(word(records + 68), array_f);
  EXPECT_EQ(word(array_f), 0u);  // an empty array: element type 0, count 0
  EXPECT_EQ(word(array_f + 4), 0u);
  // A string equal to a key shares the key's text.
  build("a = 1\nb = \"a\"");
  // The left side is the second member's value, the right side the first member's key; equal
  // offsets mean one stored "a".
  EXPECT_EQ(word(8 + 4 + 12 + 8), word(8 + 4));
}

TEST_F(ConstConfigTest, LookupsMissAsNil) {
  const ConstConfigValue root = build("list = [1, 2]\nn = 7\nf = 1.5");
  // A lookup that finds nothing gives nil, also on a value that is neither object nor array, so
  // chained lookups need no checks in between. The typed readers below do insist on the type.
  EXPECT_TRUE(root["missing"].is_nil());
  EXPECT_TRUE(root["n"]["x"].is_nil());
  EXPECT_TRUE(root["list"][-1].is_nil());
  EXPECT_TRUE(root["list"][2].is_nil());
  EXPECT_EQ(root["list"][1].to_integer(), 2);
  EXPECT_TRUE(root["n"][0].is_nil());
  EXPECT_EQ(root["f"].to_float(), 1.5f);
  // There is no conversion here, unlike DynamicConfigValue::to_float, which accepts an integer.
  EXPECT_FATAL(root["n"].to_float(), "Assertion failed: is_float()\n");
  EXPECT_FATAL(root["f"].to_integer(), "Assertion failed: is_integer()\n");
  EXPECT_FATAL(root["f"].to_string(), "Assertion failed: is_string()\n");
  EXPECT_FATAL(root["f"].size(), "Assertion failed: is_array()\n");
  EXPECT_FATAL(root["f"].member_count(), "Assertion failed: is_object()\n");
}

TEST_F(ConstConfigTest, BuilderErrors) {
  // An array stores a single element type for all its slots. 1.0 reads as an integer, so it does
  // not match the float before it.
  EXPECT_FATAL(build("a = [0.5, 1.0]"), "Assertion failed: type == const_type(v[i])\n");
  DynamicConfigValue data(allocator);
  data["d"].set_data("x", 1);
  EXPECT_FATAL(build(data), "unknown type");

  struct Limit {
    std::string fits;
    std::string too_big;
  };
  auto list = [](u32 n) {
    std::string s = "a = [";
    for (u32 i = 0; i < n; ++i)
      s += "1 ";
    return s + "]";
  };
  auto members = [](u32 n) {
    std::string s = "a = {";
    for (u32 i = 0; i < n; ++i)
      s += "k" + std::to_string(i) + " = 1 ";
    return s + "}";
  };
  // The limit applies to a single block or text, not to the whole config, and 1024 itself is
  // already too big. A list takes 8 + 4 * 253 = 1020 bytes, and one more element makes 1024; an
  // object takes 4 + 12 * 84 = 1012, then 1024; a text of 1022 characters takes 1023 with its NUL,
  // then 1024.
  const Limit limits[] = {
      {list(253), list(254)},
      {members(84), members(85)},
      {"a = \"" + std::string(1022, 't') + "\"", "a = \"" + std::string(1023, 't') + "\""},
  };
  for (const Limit& limit : limits) {
    EXPECT_NE(build(limit.fits).type(), u32(ConstConfigValue::NIL));
    EXPECT_FATAL(build(limit.too_big), "Assertion failed: size < 1024\nsize too big");
  }

  // Where the reporter returns, nothing is built and nothing is kept.
  test::ReturningErrors returning;
  DynamicConfigValue mixed(allocator);
  test::parse_exact(parse_simplified_json, "a = [1, \"x\"]", mixed);
  // Starts at a value no failed build leaves behind, to show that the size is set to 0 and not
  // merely left alone.
  u32 n = 99;
  EXPECT_EQ(make_const_config(mixed, n, allocator), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(make_const_config(data, n, allocator), nullptr);
}

TEST_F(ConstConfigTest, RoundTripAndRelocation) {
  DynamicConfigValue source(allocator);
  test::parse_exact(parse_simplified_json, R"(
    name = "box"  scale = 0.25  count = -3  on = true  off = false  none = null
    list = [{ a = 1 } { b = [] }]  words = ["x" "y" "box"]
    deep = { deeper = { deepest = [[1 2] [3]] } }
  )", source);
  const ConstConfigValue root = build(source);
  EXPECT_EQ(const_difference(root, source), "");
  ASSERT_TRUE(const_config::verify(blob, size));

  // Stored in its offset form and read back at another address, it reads the same.
  std::vector<u32> moved(size / 4 + 2);
  memcpy(moved.data() + 1, const_config::to_offsets(blob), size);
  void* stored = const_config::to_pointers(moved.data() + 1);
  EXPECT_EQ(stored, moved.data() + 1);
  EXPECT_EQ(const_difference(ConstConfigValue(stored), source), "");
  EXPECT_TRUE(const_config::verify(stored, size));
  EXPECT_EQ(const_config::to_offsets(blob), blob);  // in memory too, a blob holds offsets
}

TEST_F(ConstConfigTest, VerifyRefusesMalformedBlobs) {
  build("a = [1, 2]\nb = { c = \"text\" }");
  const std::vector<char> good(blob, blob + size);
  // These follow the layout to the parts the cases damage: a's value slot gives its array, b's
  // value slot gives the inner object, and text_slot is the value of that object's only member, c.
  const u32 array = word(8 + 4 + 8);
  const u32 inner = word(8 + 4 + 12 + 8);
  const u32 text_slot = inner + 4 + 8;
  struct Case {
    const char* name;
    u32 offset;  // a word to overwrite
    u32 value;
    u32 cut;     // bytes dropped from the end
    const char* message;
  };
  // Each names the bound it broke.
  const char* past_the_end = "Assertion failed: offset + size <= _max_size\nsize overflow";
  const char* blocks_beyond_the_size = "Assertion failed: _size <= _max_size\nsize overflow";
  const char* text_beyond_the_last_nul = "Assertion failed: i64(offset) <= _last_zero\nsize overflow";
  // A count of 0x40000000 times 4 bytes is exactly 2^32, which would wrap to 0 in 32-bit
  // arithmetic and appear to fit. The rows that write OBJECT at offset 0 leave the root type as it
  // was, so only their cut matters. Dropping one byte removes the NUL of "text", which ends the
  // block, and a cut of size - 4 leaves 4 of the root record's 8 bytes.
  const Case cases[] = {
      {"bad root type", 0, 9, 0, "unknown type"},
      {"bad member type", 8 + 4 + 4, 7, 0, "unknown type"},
      {"array past the end", array + 4, 1000000, 0, past_the_end},
      {"array count overflowing 32 bits", array + 4, 0x40000000, 0, past_the_end},
      {"text past the end", text_slot, 0xFFFFFFF0u, 0, text_beyond_the_last_nul},
      {"block referred to twice", inner + 4 + 4, ConstConfigValue::OBJECT, 0, blocks_beyond_the_size},  // c -> b's block
      {"text without its NUL", 0, u32(ConstConfigValue::OBJECT), 1, text_beyond_the_last_nul},
      {"shorter than a root record", 0, u32(ConstConfigValue::OBJECT), size - 4, past_the_end},
  };
  for (const Case& c : cases) {
    std::vector<char> bad = good;
    memcpy(bad.data() + c.offset, &c.value, 4);
    // The table has already turned c's type into OBJECT; this second write points c at the block
    // that contains it, which makes a cycle.
    if (std::string(c.name) == "block referred to twice") {
      const u32 same = inner;
      memcpy(bad.data() + text_slot, &same, 4);
    }
    const u32 n = u32(bad.size()) - c.cut;
    EXPECT_FATAL(const_config::verify(bad.data(), n), c.message) << c.name;
    // Lives until the end of this iteration, so the next case's EXPECT_FATAL again runs with the
    // usual reporter.
    test::ReturningErrors returning;
    EXPECT_FALSE(const_config::verify(bad.data(), n)) << c.name;
  }

  // Cycles and nesting beyond the limit.
  std::vector<u32> cycle = {ConstConfigValue::ARRAY, 8, ConstConfigValue::ARRAY, 1, 8};
  EXPECT_FATAL(const_config::verify(cycle.data(), 20), blocks_beyond_the_size);
  std::vector<u32> deep = {ConstConfigValue::ARRAY, 8};
  for (u32 i = 0; i <= CONFIG_NESTING_LIMIT; ++i) {
    // The offset just past the three words about to be added: with 2 words present it is (2 + 3) *
    // 4 = 20, where the next array begins.
    const u32 next = u32(deep.size() + 3) * 4;
    deep.insert(deep.end(), {ConstConfigValue::ARRAY, 1, next});
  }
  // The last slot points past the end, so the innermost array becomes one of a single nil. That
  // leaves the depth as the only rule broken, by one level.
  deep.back() = 0;
  deep[deep.size() - 3] = ConstConfigValue::NIL;
  EXPECT_FATAL(const_config::verify(deep.data(), u32(deep.size() * 4)),
               "Assertion failed: depth <= CONFIG_NESTING_LIMIT\nsize overflow");
}

}  // namespace
}  // namespace tundra
