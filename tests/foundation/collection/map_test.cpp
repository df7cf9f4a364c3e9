/*
 * Tests the ordered map and set, trees whose nodes hold up to 19 entries and, above the leaves,
 * pointers to children. end() lies in the root, so the tests use end().node() to look inside a
 * tree and to see that splits, clearing and erasure keep the same root node. Small directed tests
 * fix the tree's shape, its allocations and its reserved capacity, and larger ones run random
 * operations beside std::map and std::set. keys_of and range turn contents and expectations into
 * vectors that compare in order.
 */
#include "foundation/collection/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "foundation/collection/set.h"
#include "foundation/collection/string.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class MapTest : public test::TracedTest {};

template <class Tree> std::vector<u32> keys_of(const Tree& t) {
  std::vector<u32> keys;
  for (auto it = t.begin(); it != t.end(); ++it) {
    // A set's iterator yields the u32 itself and a map's yields an entry with a key. The choice
    // must be made by if constexpr, because it->key does not compile for a u32.
    if constexpr (std::is_same_v<std::decay_t<decltype(*it)>, u32>)
      keys.push_back(*it);
    else
      keys.push_back(it->key);
  }
  return keys;
}

// Both ends are included: range(1, 10) holds ten keys. A first above last gives an empty vector.
std::vector<u32> range(u32 first, u32 last) {
  std::vector<u32> v;
  for (u32 k = first; k <= last; ++k)
    v.push_back(k);
  return v;
}

TEST_F(MapTest, EmptyMapBeginsAtItsEnd) {
  Map<u32, u32> m(allocator);
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_EQ(m.end().index(), 0u);
  EXPECT_FALSE(m.has(3));
  m.verify();
}

TEST_F(MapTest, TwentiethKeySplitsTheRootInPlace) {
  Map<u32, u32> m(allocator);
  for (u32 k = 1; k <= 19; ++k)
    m.insert(k)->value = k * 10;
  auto* root = m.end().node();
  EXPECT_TRUE(root->is_leaf());
  EXPECT_EQ(root->_entries.size(), 19u);

  m.insert(20)->value = 200;
  EXPECT_EQ(m.end().node(), root);
  // Of the twenty keys the eleventh stays in the root, ten go to the left child and nine to the
  // right.
  ASSERT_EQ(root->_entries.size(), 1u);
  EXPECT_EQ(root->_entries[0].key, 11u);
  ASSERT_EQ(root->_children.size(), 2u);
  std::vector<u32> left, right;
  for (auto& e : root->_children[0]->_entries)
    left.push_back(e.key);
  for (auto& e : root->_children[1]->_entries)
    right.push_back(e.key);
  EXPECT_EQ(left, range(1, 10));
  EXPECT_EQ(right, range(12, 20));
  EXPECT_EQ(m[11], 110u);
  EXPECT_EQ(m.size(), 20u);
  m.verify();

  // Descending insertion adds the twentieth key at the other end, yet 11 is again the key that
  // stays in the root.
  Set<u32> s(allocator);
  for (u32 k = 20; k >= 1; --k)
    s.insert(k);
  EXPECT_EQ(s.end().node()->_entries[0], 11u);
  EXPECT_EQ(keys_of(s), range(1, 20));
  s.verify();
}

TEST_F(MapTest, InsertOfAPresentKeyReturnsItsEntry) {
  Map<String, u32> m(allocator);
  m.insert(String("b"))->value = 2;
  auto it = m.insert(String("b"));
  EXPECT_EQ(it->value, 2u);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(it->key.allocator(), &allocator);  // keys are copied onto the map's allocator
}

TEST_F(MapTest, NewStringValuesAreBoundToTheMapsAllocator) {
  Map<u32, String> m(allocator);
  String& v = m.insert(4)->value;
  EXPECT_EQ(v.allocator(), &allocator);
  EXPECT_TRUE(v.empty());
  v = String("four");
  EXPECT_EQ(m[4], String("four"));
}

TEST_F(MapTest, AbsentKeyIsFatalInTheMapsFile) {
  Map<u32, u32> m(allocator);
  m.insert(1);
  test::LogCapture log;
  // Unlike the hash map's operator[], this one does not insert a missing key, so reading m[2] is
  // fatal.
  EXPECT_FATAL(m[2], "Assertion failed: it != end()\n");
  EXPECT_NE(log.text().find("Error in foundation/collection/map:"), std::string::npos) << log.text();
}

TEST_F(MapTest, CopyHoldsTheSameEntriesInNodesOfItsOwn) {
  Map<u32, String> m(allocator);
  for (u32 k = 0; k < 500; k += 3)
    m.insert(k)->value = String(allocator, std::to_string(k).c_str());
  Map<u32, String> copy(m);
  copy.verify();
  EXPECT_EQ(keys_of(copy), keys_of(m));
  EXPECT_NE(copy.begin().node(), m.begin().node());
  EXPECT_NE(copy[300].c_str(), m[300].c_str());
  EXPECT_EQ(copy[300], String("300"));

  Map<u32, String> assigned(allocator);
  // Key 1000 is not in the source, so the comparison below fails if assignment keeps old entries.
  assigned.insert(1000);
  assigned = copy;
  EXPECT_EQ(keys_of(assigned), keys_of(m));
}

TEST_F(MapTest, ClearFreesEveryNodeButTheRoot) {
  Map<u32, u32> m(allocator);
  const u32 empty_blocks = allocator.allocations();
  // 7919 shares no factor with 1000, so k * 7919 % 1000 gives each key from 0 to 999 once, in
  // scattered order.
  for (u32 k = 0; k < 1000; ++k)  // three levels
    m.insert(k * 7919 % 1000);
  ASSERT_FALSE(m.end().node()->_children[0]->is_leaf());
  auto* root = m.end().node();
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.end().node(), root);
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_LE(allocator.allocations(), empty_blocks + 2);  // the root's two vectors keep storage
  for (u32 k = 0; k < 100; ++k)
    m.insert(k);
  m.verify();
  EXPECT_EQ(keys_of(m), range(0, 99));
}

// Room reserved in an empty root takes exactly the entries asked for, so filling it to that count
// makes no storage for entries; a count beyond one node, or a tree with entries, reserves nothing.
TEST_F(MapTest, ReserveMakesRoomForEntriesInAnEmptyRoot) {
  // A node holds 19 entries, so asking for 20 reserves nothing. In the last row the capacity of 10
  // comes from the one insertion, and reserve(5) leaves it as it is.
  const struct {
    u32 present, reserved, capacity;
  } cases[] = {{0, 1, 1}, {0, 19, 19}, {0, 20, 0}, {1, 5, 10}};
  for (const auto& c : cases) {
    Map<u32, u32> m(allocator);
    for (u32 k = 0; k < c.present; ++k)
      m.insert(k);
    m.reserve(c.reserved);
    auto* root = m.end().node();
    EXPECT_EQ(root->_entries.capacity(), c.capacity) << c.present << " present, " << c.reserved << " reserved";
    if (c.present == 0 && c.capacity) {
      const u32 blocks = allocator.allocations();
      // Inserting downwards puts each key in front of the earlier ones, so entries have to shift
      // within the reserved storage.
      for (u32 k = c.reserved; k > 0; --k)
        m.insert(k);
      EXPECT_EQ(allocator.allocations(), blocks) << c.reserved << " reserved";
      EXPECT_EQ(keys_of(m), range(1, c.reserved));
    }
  }
}

// Random insertions, lookups, copies and clears against std::map and std::set, with the trees'
// own check after every step.
TEST_F(MapTest, RandomOperationsMatchTheStandardContainers) {
  for (u32 run = 0; run < 4; ++run) {
    std::mt19937 rng(1234 + run);
    const u32 key_range = run < 2 ? 60 : 5000;  // dense keys revisit present keys often
    Map<String, u32> m(allocator);
    Set<u32> s(allocator);
    std::map<std::string, u32> m_oracle;
    std::set<u32> s_oracle;
    for (u32 step = 0; step < 3000; ++step) {
      const u32 k = rng() % key_range;
      const std::string text = std::to_string(k);
      const String key(text.c_str());
      // Of eight outcomes four insert, two erase and one looks up. The last clears only one time
      // in a hundred, which lets the trees grow in between.
      switch (rng() % 8) {
      case 2:
      case 3:
        EXPECT_EQ(m.erase(key), m_oracle.erase(text) == 1);
        EXPECT_EQ(s.erase(k), s_oracle.erase(k) == 1);
        break;
      case 0:
        EXPECT_EQ(m.has(key), m_oracle.count(text) == 1);
        EXPECT_EQ(s.find(k) != s.end(), s_oracle.count(k) == 1);
        break;
      case 1:
        if (rng() % 100 == 0) {
          m.clear();
          m_oracle.clear();
          s.clear();
          s_oracle.clear();
        }
        break;
      default:
        m.insert(key)->value = step;
        m_oracle[text] = step;
        EXPECT_EQ(*s.insert(k), k);
        s_oracle.insert(k);
        break;
      }
      m.verify();
      s.verify();
      ASSERT_EQ(m.size(), m_oracle.size());
      ASSERT_EQ(s.size(), s_oracle.size());
    }
    // Both maps order their keys as text, with "10" before "9", so walking them side by side
    // checks the order as well as the contents.
    auto it = m.begin();
    for (const auto& [text, value] : m_oracle) {
      ASSERT_TRUE(it != m.end());
      EXPECT_STREQ(it->key.c_str(), text.c_str());
      EXPECT_EQ(it->value, value);
      ++it;
    }
    EXPECT_TRUE(it == m.end());
    EXPECT_EQ(keys_of(s), std::vector<u32>(s_oracle.begin(), s_oracle.end()));
  }
}

// Erasing every key in a shuffled order passes through every rebalance (from either sibling, merges
// up to the root, the root taking its only child's place): the tree stays valid and ordered, and
// ends as the empty root it began with.
TEST_F(MapTest, ErasingEveryKeyLeavesTheEmptyRoot) {
  // 19 keys fill a single leaf and 20 cause the first split; the larger counts build deeper trees,
  // whose merges can reach the root.
  for (const u32 count : {1u, 19u, 20u, 400u, 3000u}) {
    Map<u32, String> m(allocator);
    std::vector<u32> keys = range(1, count);
    for (u32 k : keys)
      m.insert(k)->value = std::to_string(k).c_str();
    auto* root = m.end().node();
    std::shuffle(keys.begin(), keys.end(), std::mt19937(count));
    std::set<u32> left(keys.begin(), keys.end());
    for (u32 k : keys) {
      ASSERT_TRUE(m.erase(k)) << k;
      EXPECT_FALSE(m.erase(k)) << k;
      left.erase(k);
      m.verify();
      // A full walk after every erasure would be slow, so the contents are compared only when the
      // number left is a multiple of 97, which includes zero.
      if (left.size() % 97 == 0) {
        ASSERT_EQ(keys_of(m), std::vector<u32>(left.begin(), left.end()));
      }
    }
    EXPECT_EQ(m.size(), 0u);
    EXPECT_TRUE(m.begin() == m.end());
    // The node seen before the first erasure must still be the root, even after it has taken over
    // the contents of its only child.
    EXPECT_EQ(m.end().node(), root);
    EXPECT_TRUE(root->is_leaf());
    m.insert(7)->value = "seven";  // usable again
    EXPECT_STREQ(m[7].c_str(), "seven");
  }
}

// A fatal error at any allocation of an insertion or a copy leaves the tree as it was and leaks
// nothing.
TEST_F(MapTest, FailedAllocationsLeaveTheTreeUnchanged) {
  test::FailingAllocator failing(allocator);
  Map<String, String> m(failing);
  std::map<std::string, std::string> oracle;
  std::mt19937 rng(99);
  u32 failures = 0;
  for (u32 step = 0; step < 250; ++step) {
    const std::string text = std::to_string(rng() % 1000);
    const String key(text.c_str());
    // The insertion is first tried with failing allocations, while oracle.size() is still the
    // count without a new key; the plain insertion after it must then succeed.
    failures += test::insert_failing_each_allocation(failing, m, key, u32(oracle.size()),
                                                     [](auto& c, const String& k) { c.insert(k); });
    m.insert(key)->value = key;
    oracle[text] = text;
    ASSERT_EQ(m.size(), oracle.size());
  }
  // Over 250 steps this asks for more than one failure per step on average, so the test can't pass
  // with the failures hardly exercised.
  EXPECT_GT(failures, 250u);
  test::fail_each_allocation(failing, [&] { Map<String, String> copy(m); }, [] {});
  m.verify();
}

}  // namespace
}  // namespace tundra
