#include "foundation/collection/dynamic_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class DynamicDataTest : public test::TracedTest {
protected:
  void TearDown() override {
    storage.reset();
    TracedTest::TearDown();
  }
  u32 word(u32 offset) const { return data.memory().read(offset); }
  // The keys of a table in list order.
  std::vector<u32> keys(u32 link) const {
    std::vector<u32> out;
    for (u32 node = word(link); node != 0xFFFFFFFFu; node = word(node + 4))
      out.push_back(word(node));
    return out;
  }
  u32 u32_value(u32 link, u32 key) const {
    u32 found_link;
    const i32 node = data.find(link, key, found_link);
    EXPECT_GE(node, 0);
    u32 value;
    memcpy(&value, data.node_payload(u32(node)), 4);
    return value;
  }

  std::optional<DynamicData> storage{std::in_place, allocator};
  DynamicData& data = *storage;
};

TEST_F(DynamicDataTest, NewDataIsAnEmptyRoot) {
  EXPECT_EQ(data.buffer().size(), 8u);
  EXPECT_EQ(word(0), 0xFFFFFFFFu);
  EXPECT_EQ(word(4), 0u);
  u32 found_link = 99;
  EXPECT_EQ(data.find(DynamicData::ROOT, 7, found_link), -1);
  EXPECT_EQ(found_link, 0u);
}

TEST_F(DynamicDataTest, SetRewritesInPlaceOrMovesTheKeyToTheEnd) {
  const u32 one = 1, two = 2;
  data.set(DynamicData::ROOT, 10, 3, 4, &one);
  data.set(DynamicData::ROOT, 20, 3, 4, &two);
  const u32 size = data.buffer().size();
  data.set(DynamicData::ROOT, 10, 4, 4, &two);  // same size: in place, new type kept
  EXPECT_EQ(data.buffer().size(), size);
  EXPECT_EQ(u32_value(DynamicData::ROOT, 10), 2u);
  u32 found_link;
  EXPECT_EQ(data.node_type(u32(data.find(DynamicData::ROOT, 10, found_link))), 4);
  EXPECT_EQ(keys(DynamicData::ROOT), (std::vector<u32>{10, 20}));

  const u8 small = 5;
  data.set(DynamicData::ROOT, 30, 1, 1, &small);  // a 17-byte block at the end
  const u32 small_node = data.buffer().size() - 17;
  data.set(DynamicData::ROOT, 30, 3, 4, &one);  // another size: freed, re-added at the end
  EXPECT_EQ(data.memory().free_head(), i32(small_node));
  EXPECT_EQ(word(small_node), 17u);
  data.set(DynamicData::ROOT, 10, 3, 8, "12345678");  // 10 moves to the end too
  EXPECT_EQ(keys(DynamicData::ROOT), (std::vector<u32>{20, 30, 10}));
  const u32 grown = data.buffer().size();
  data.set(DynamicData::ROOT, 40, 1, 1, &small);  // a new 1-byte key reuses the 17 bytes
  EXPECT_EQ(data.buffer().size(), grown);
  EXPECT_EQ(data.find(DynamicData::ROOT, 40, found_link), i32(small_node));
  EXPECT_EQ(word(u32(data.memory().free_head())), 20u);  // 10's old block is left
}

TEST_F(DynamicDataTest, TablesNestAndCollectFindsTypesInside) {
  const u32 a = 1, b = 2, c = 3;
  data.set(DynamicData::ROOT, 1, 7, 4, &a);
  const u32 child = data.add_table(DynamicData::ROOT, 2);
  data.set(child, 1, 7, 4, &b);
  const u32 grandchild = data.add_table(child, 2);
  data.set(grandchild, 5, 8, 4, &c);
  data.set(grandchild, 6, 7, 4, &c);
  data.set(DynamicData::ROOT, 3, 7, 4, &c);
  EXPECT_EQ(data.table(DynamicData::ROOT, 2), child);

  Vector<void*> found(allocator);
  data.collect(DynamicData::ROOT, 7, found);
  ASSERT_EQ(found.size(), 4u);
  const u32 expected[] = {1, 2, 3, 3};
  for (u32 i = 0; i < 4; ++i) {
    u32 v;
    memcpy(&v, found[i], 4);
    EXPECT_EQ(v, expected[i]);
  }

  data.remove(child, 2);
  data.remove(child, 99);  // absent: nothing
  EXPECT_EQ(keys(child), (std::vector<u32>{1}));
  EXPECT_NE(data.memory().free_head(), -1);
}

TEST_F(DynamicDataTest, ValuesCopiedFromTheBufferSurviveItsGrowth) {
  const char text[] = "a value long enough to need its own growth";
  data.set(DynamicData::ROOT, 1, 9, sizeof text, text);
  u32 found_link;
  const i32 node = data.find(DynamicData::ROOT, 1, found_link);
  for (u32 key = 2; key < 40; ++key)  // every copy reads from the buffer that the add may move
    data.set(DynamicData::ROOT, key, 9, sizeof text, data.node_payload(u32(node)));
  const i32 last = data.find(DynamicData::ROOT, 39, found_link);
  EXPECT_STREQ(static_cast<const char*>(data.node_payload(u32(last))), text);
}

TEST_F(DynamicDataTest, AStoredImageIsTakenWholeOrRefused) {
  const u32 table = data.add_table(DynamicData::ROOT, 5);
  const u32 v = 42;
  data.add(table, 1, 2, 4, &v);
  data.set(DynamicData::ROOT, 6, 3, 3, "ab");
  const std::vector<char> image(data.buffer().begin(), data.buffer().end());
  DynamicData copy(allocator);
  ASSERT_TRUE(copy.assign(image.data(), u32(image.size())));
  EXPECT_EQ(std::vector<char>(copy.buffer().begin(), copy.buffer().end()), image);
  u32 link;
  EXPECT_GE(copy.find(copy.table(DynamicData::ROOT, 5), 1, link), 0);

  // The nodes: the table at 8, its child at 28, the string at 48.
  auto with = [&](u32 offset, u32 value) {
    std::vector<char> damaged = image;
    memcpy(damaged.data() + offset, &value, 4);
    return damaged;
  };
  const std::vector<char> damaged[] = {
      {},
      std::vector<char>(image.begin(), image.begin() + 7),
      std::vector<char>(image.begin(), image.end() - 1),  // the string's payload cut short
      with(0, 4),                                          // a node inside the root block
      with(0, u32(image.size()) - 8),                      // a node header past the end
      with(8 + 12, 8),                                     // a table payload that is not one link
      with(8 + 16, 8),                                     // a table holding its own node: a loop
      with(48 + 4, 8),                                     // the root's list leads back to its start
  };
  for (const std::vector<char>& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    EXPECT_FALSE(copy.assign(bytes.data(), u32(bytes.size())));
    EXPECT_EQ(copy.buffer().size(), 8u);  // left empty
    EXPECT_EQ(copy.memory().read(DynamicData::ROOT), 0xFFFFFFFFu);
  }
}

TEST_F(DynamicDataTest, Misuse) {
  const u32 a = 1;
  data.set(DynamicData::ROOT, 1, 7, 4, &a);
  EXPECT_FATAL(data.table(DynamicData::ROOT, 1), "Assertion failed: type == TABLE_TYPE && p != NULL\n");
  EXPECT_FATAL(data.table(DynamicData::ROOT, 2), "Assertion failed: type == TABLE_TYPE && p != NULL\n");
  {
    // Past the report, the caller is given the table it asked in: writes through it keep the
    // tree walkable (no chain runs through the root block) and the empty image intact.
    test::ReturningErrors returning;
    const u32 fallback = data.table(DynamicData::ROOT, 2);
    data.set(fallback, 3, 7, 4, &a);
    EXPECT_EQ(keys(DynamicData::ROOT), (std::vector<u32>{1, 3}));
    EXPECT_EQ(word(4), 0u);
  }
  Vector<char> buffer(allocator);
  MiniMemory memory(buffer);
  EXPECT_FATAL(memory.allocate(4), "Assertion failed: size >= 8\nMust allocate at least 8 bytes.");
}

}  // namespace
}  // namespace tundra
