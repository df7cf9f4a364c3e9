/*
 * Checks SortMap's lookups, ordering, removals and behavior on failed allocations. Lookups use the
 * sorted order, so a sort() has to come between insertions and the next lookup, while an erase
 * keeps the order. The random test drives the map and a std::map with the same keys and compares
 * them entry by entry.
 */
#include "foundation/collection/sort_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "foundation/collection/string.h"
#include "foundation/utility/id_string.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class SortMapTest : public test::TracedTest {};

TEST_F(SortMapTest, LookupsNeedASortedMap) {
  SortMap<u32, u32> m(allocator);
  EXPECT_FALSE(m.has(5));  // a new map is sorted
  EXPECT_EQ(m.find_index(5), 0u);
  for (u32 k : {7u, 2u, 5u})
    m.insert(k, k * 10);
  test::LogCapture log;
  EXPECT_FATAL(m.has(5), "Assertion failed: _is_sorted\nSortMap not sorted");
  EXPECT_NE(log.text().find("Error in foundation/collection/sort_map:"), std::string::npos);
  m.sort();
  EXPECT_EQ(m.find_index(5), 1u);
  // A missing key gives the size of the map: 3 here, as the empty map gave 0 above.
  EXPECT_EQ(m.find_index(4), 3u);
  EXPECT_EQ(m[7], 70u);
  EXPECT_EQ(m.entry(0).key, 2u);
  EXPECT_FATAL(m[4], "Assertion failed: it != end()\n");
  // Keys 2, 5, 7 become 5, 7 with the order kept, so no new sort is needed and 5 moves from index
  // 1 to 0.
  m.erase(2);
  EXPECT_TRUE(m.is_sorted());
  EXPECT_EQ(m.find_index(5), 0u);
  m.clear();
  EXPECT_EQ(m.size(), 0u);
}

TEST_F(SortMapTest, KeysOrderByTheirOwnRule) {
  SortMap<IdString32, u32> ids(allocator);
  ids.insert(IdString32(u32(9)), 1);
  ids.sort();
  IdString32 same(u32(9));
  same._text = "another text";
  EXPECT_TRUE(ids.has(same));  // the text is ignored

  SortMap<String, u32> names(allocator);
  names.insert(String("a"), 1);
  names.insert(String("B"), 2);
  // As an unsigned byte this is 233, after 'a' (97) and 'B' (66); as a signed char it would be
  // negative and come first.
  names.insert(String("\xe9"), 3);
  names.sort();
  EXPECT_STREQ(names.entry(0).key.c_str(), "B");
  EXPECT_STREQ(names.entry(1).key.c_str(), "a");
  EXPECT_STREQ(names.entry(2).key.c_str(), "\xe9");
  EXPECT_EQ(names.entry(0).key.allocator(), &allocator);
}

// Random registrations in the usual pattern (check absence, insert, sort) and removals against
// std::map, with the order of the entries checked after every step.
TEST_F(SortMapTest, RandomOperationsMatchTheStandardMap) {
  std::mt19937 rng(21);
  SortMap<String, String> m(allocator);
  std::map<std::string, std::string> oracle;
  for (u32 step = 0; step < 2000; ++step) {
    const std::string text = std::to_string(rng() % 400);
    const String key(text.c_str());
    if (rng() % 4 == 0) {
      m.erase(key);
      oracle.erase(text);
    } else if (!m.has(key)) {
      m.insert(key, String((text + "!").c_str()));
      oracle[text] = text + "!";
      if (rng() % 3 == 0) {
        m.insert(String("x"), String("x"));  // several insertions before one sort, a duplicate key
        m.insert(String("x"), String("x"));
      }
      m.sort();
      // Two erases cover both entries of the duplicate key. On steps that inserted none they must
      // change nothing.
      m.erase(String("x"));
      m.erase(String("x"));
    }
    ASSERT_EQ(m.size(), oracle.size());
    u32 i = 0;
    for (const auto& [k, v] : oracle) {
      // Comparing by index works because std::string also orders by unsigned bytes, so "10"
      // precedes "9" on both sides.
      ASSERT_STREQ(m.entry(i).key.c_str(), k.c_str());
      ASSERT_STREQ(m.entry(i).value.c_str(), v.c_str());
      ++i;
    }
  }
}

TEST_F(SortMapTest, FailedInsertionAddsNothing) {
  test::FailingAllocator failing(allocator);
  SortMap<String, String> m(failing);
  m.insert(String("a"), String("b"));
  m.sort();
  test::fail_each_allocation(failing, [&] { m.insert(String("c"), String("d")); },
                             [&] { ASSERT_EQ(m.size(), 1u); });
  EXPECT_EQ(m.size(), 2u);
}

}  // namespace
}  // namespace tundra
