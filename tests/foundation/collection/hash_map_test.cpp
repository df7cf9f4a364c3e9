/*
 * Tests the hash map, and the hash set where the two behave alike, by checking where entries lie
 * as well as what lookups return. A table is a run of buckets followed by a spill area, and a
 * chain of keys that share a bucket runs from the first into the second, so many expectations are
 * plain entry indices. The directed tests build such chains with colliding_keys, while the random
 * ones compare long runs with the standard containers. The fixture's allocator counts live blocks,
 * which shows when storage is made or freed.
 */
#include "foundation/collection/hash_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/collection/hash_set.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class HashMapTest : public test::TracedTest {};

using U32Map = HashMap<u32, u32>;
constexpr u32 END = U32Map::END_OF_LIST;

// Keys that share a bucket of a table with `buckets` buckets.
std::vector<u32> colliding_keys(u32 buckets, u32 count, u32 bucket = 3) {
  // Trying k = 1, 2, 3 and so on gives the same ascending keys on every run. `bucket` must be
  // below `buckets`, since otherwise no key matches and the loop never ends.
  std::vector<u32> keys;
  for (u32 k = 1; keys.size() < count; ++k) {
    if (DefaultHash<u32>()(k) % buckets == bucket)
      keys.push_back(k);
  }
  return keys;
}

TEST_F(HashMapTest, EmptyTableHasNoStorageUntilItsFirstInsertion) {
  U32Map m(allocator);
  EXPECT_EQ(m.find(7), END);
  m.erase(7);
  EXPECT_EQ(m.num_buckets(), 0u);
  EXPECT_EQ(allocator.allocations(), 0u);
  EXPECT_TRUE(m.begin() == m.end());
  m[7] = 70;
  // num_buckets() counts both areas: 19 buckets and 8 spill entries.
  EXPECT_EQ(m.num_buckets(), 19u + 8u);
  EXPECT_EQ(m.get(7), 70u);
  m.verify();
}

TEST_F(HashMapTest, CollisionsChainThroughTheSpillAreaInOrder) {
  U32Map m(allocator);
  const std::vector<u32> keys = colliding_keys(19, 9);
  for (u32 i = 0; i < 9; ++i) {
    m[keys[i]] = i;
    // The first key sits in bucket 3 itself and the others take spill entries in order: i = 1
    // lands at 19, the first index after the buckets, and i = 8 at 26, the last one.
    EXPECT_EQ(m.find(keys[i]), i == 0 ? 3u : 18u + i) << i;
  }
  m.verify();
  EXPECT_EQ(m.entry(3).next, 19);
  EXPECT_EQ(m.entry(19).next, 20);
  EXPECT_EQ(m.num_buckets(), 27u);  // the spill area is used up, not yet grown

  // The growth test runs before the lookup, also for a present key: 2 * 14 + 1 buckets.
  for (u32 b = 5; b < 10; ++b)
    m.insert(colliding_keys(19, 1, b)[0]);  // bucket entries, no spill needed
  ASSERT_EQ(m.size(), 14u);
  EXPECT_EQ(m.num_buckets(), 27u);
  // keys[0] is present, so the size stays 14, yet operator[] still rehashes, to 29 buckets with 11
  // spill entries.
  m[keys[0]] = 100;
  EXPECT_EQ(m.num_buckets(), 29u + 11u);
  EXPECT_EQ(m.size(), 14u);
  EXPECT_EQ(m.get(keys[0]), 100u);
  for (u32 i = 1; i < 9; ++i)
    EXPECT_EQ(m.get(keys[i]), i);
  m.verify();
}

TEST_F(HashMapTest, RehashGivesAboutAThirdMoreAsSpill) {
  U32Map m(allocator);
  // The argument is the number of buckets without the spill area: 100 buckets get 38 spill
  // entries, and 19 get 8, the shape that a first insertion makes.
  m.rehash(100);
  EXPECT_EQ(m.num_buckets(), 138u);
  U32Map n(allocator);
  n.rehash(19);
  EXPECT_EQ(n.num_buckets(), 27u);
}

TEST_F(HashMapTest, ErasingAChainHeadMovesTheSecondKeyIntoTheBucket) {
  U32Map m(allocator);
  const std::vector<u32> keys = colliding_keys(19, 3);
  m[keys[0]] = 10;
  m[keys[1]] = 11;
  // A lookup starts at the bucket, so the bucket can't be left empty while its chain goes on: the
  // second key moves from 19 down to 3, and 19 becomes free.
  m.erase(keys[0]);
  EXPECT_EQ(m.find(keys[1]), 3u);
  EXPECT_EQ(m.get(keys[1]), 11u);
  EXPECT_EQ(m.find(keys[0]), END);
  EXPECT_EQ(m.size(), 1u);
  m.verify();
  m[keys[2]] = 12;  // reuses the freed spill entry
  EXPECT_EQ(m.find(keys[2]), 19u);
  m.verify();

  m.erase(12345);  // absent
  m.erase(keys[2]);
  m.erase(keys[2]);
  EXPECT_EQ(m.size(), 1u);
  m.verify();
}

// A key added where an erased key was gets a fresh value, never the erased one's.
TEST_F(HashMapTest, NewKeysStartWithAFreshValue) {
  U32Map m(allocator);
  const std::vector<u32> keys = colliding_keys(19, 3);
  m[keys[0]] = 5;
  m.erase(keys[0]);
  // Reading with operator[] also inserts, so keys[0] holds bucket 3 again and the next colliding
  // key has to go to the spill area.
  EXPECT_EQ(m[keys[0]], 0u);  // the bucket entry again
  m[keys[1]] = 7;
  m.erase(keys[1]);
  EXPECT_EQ(m[keys[2]], 0u);  // the same spill entry again
  EXPECT_EQ(m.find(keys[2]), 19u);

  HashMap<u32, String> s(allocator);
  s[1] = String("one");
  const u32 blocks = allocator.allocations();
  s.erase(1);
  EXPECT_EQ(allocator.allocations(), blocks - 1);  // the erased text is freed at once
  EXPECT_TRUE(s[1].empty());
  EXPECT_EQ(s[1].allocator(), &allocator);
}

TEST_F(HashMapTest, FatalErrorsNameTheirFiles) {
  struct Case {
    std::function<void()> statement;
    const char* message;
    const char* file;
  };
  U32Map m(allocator);
  HashSet<u32> s(allocator);
  // With 19 buckets and no spill entries, one key fits in its bucket, but a second key for the
  // same bucket has nowhere to go.
  U32Map full(19, 0, allocator);
  const std::vector<u32> keys = colliding_keys(19, 2);
  full.insert(keys[0]);
  // Each statement is wrapped in a lambda so that it runs inside EXPECT_FATAL below. rehash(0)
  // fails even on an empty table, because 0 > 0 is false.
  const Case cases[] = {
      {[&] { m.get(3); }, "Assertion failed: i != END_OF_LIST\nkey not in map", "hash_map"},
      {[&] { m.rehash(0); }, "Assertion failed: new_buckets > _used\n", "hash_map"},
      {[&] { full.insert(keys[1]); }, "Assertion failed: _spill_unused > 0\n", "hash_map"},
      {[&] { s.rehash(0); }, "Assertion failed: new_buckets > _used\n", "hash_set"},
      {[&] { HashSet<u32>(19, 0, allocator).rehash(0); }, "Assertion failed: new_buckets > _used\n",
       "hash_set"},
      {[&] { ++m.end(); }, "Assertion failed: _i < _container->num_buckets()\niterating past end of container",
       "bucket_iterator"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    EXPECT_FATAL(c.statement(), c.message);
    EXPECT_NE(log.text().find(std::string("Error in foundation/collection/") + c.file + ":"), std::string::npos)
        << log.text();
  }
  HashSet<u32> full_set(19, 0, allocator);
  full_set.insert(keys[0]);
  EXPECT_FATAL(full_set.insert(keys[1]), "Assertion failed: _spill_unused > 0\n");
}

TEST_F(HashMapTest, BucketIteratorVisitsBucketsBeforeSpill) {
  U32Map m(allocator);
  const std::vector<u32> keys = colliding_keys(19, 4);
  for (u32 k : keys)
    m[k] = k;
  // Bucket 15 is filled last but visited second: iteration goes by index, not by insertion order
  // or along a chain.
  m[colliding_keys(19, 1, 15)[0]] = 1;
  std::vector<u32> indices;
  u32 visited = 0;
  for (auto it = m.begin(); it != m.end(); ++it) {
    indices.push_back(it.index());
    ++visited;
  }
  EXPECT_EQ(visited, m.size());
  EXPECT_EQ(indices, (std::vector<u32>{3, 15, 19, 20, 21}));
}

TEST_F(HashMapTest, BucketRemainderWithoutDivisionIsExact) {
  std::mt19937 rng(11);
  std::vector<u32> divisors = {1, 2, 3, 19, 27, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
  std::vector<u32> values = {0, 1, 18, 19, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
  for (int i = 0; i < 200; ++i) {
    // The random shift spreads the divisors over all magnitudes, and `| 1`, which binds after the
    // shift, keeps them from being zero.
    divisors.push_back(rng() >> (rng() % 32) | 1);
    values.push_back(rng());
  }
  for (u32 d : divisors) {
    const u64 r = reciprocal_of(d);
    for (u32 v : values)
      ASSERT_EQ(remainder_by_reciprocal(v, r, d), v % d) << v << " % " << d;
  }
}

TEST_F(HashMapTest, KeysHashAsTheirBytes) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 1000; ++i) {
    const u64 k = rng();
    EXPECT_EQ(DefaultHash<u64>()(k), murmur_hash_32(&k, 8, 0));
    EXPECT_EQ(DefaultHash<IdString64>()(IdString64(k)), murmur_hash_32(&k, 8, 0));
  }
  EXPECT_EQ(DefaultHash<String>()(String("")), murmur_hash_32("", 0, 0));
  EXPECT_EQ(DefaultHash<String>()(String("units/box")), murmur_hash_32("units/box", 9, 0));
  // The product wraps at 32 bits. The shift leaves 0x5b, so the second factor is 0x5bd1e9ce.
  EXPECT_EQ(DefaultHash<u32>()(1), 0x5bd1e995u * (0x5bd1e995u ^ (0x5bd1e995u >> 24)));
}

// Hashing every key into one of four buckets makes long chains and frequent spill exhaustion.
struct FourBuckets {
  u32 operator()(u32 k) const { return k % 4; }
};

// Random insertions, assignments, erasures, lookups, rehashes and copies against
// std::unordered_map and std::unordered_set, with the tables' own check after every step.
template <class Map, class Set> void run_against_oracle(Allocator& a, u32 rng_start, u32 key_range) {
  // The ASSERT macros return from the enclosing function, so this one must return void, and a
  // failure ends only the current run.
  std::mt19937 rng(rng_start);
  Map m(a);
  Set s(a);
  std::unordered_map<u32, u32> m_oracle;
  std::unordered_set<u32> s_oracle;
  for (u32 step = 0; step < 2500; ++step) {
    const u32 k = rng() % key_range;
    switch (rng() % 10) {
    case 0:
    case 1:
      m.erase(k);
      m_oracle.erase(k);
      s.erase(k);
      s_oracle.erase(k);
      break;
    case 2:
      ASSERT_EQ(m.find(k) != Map::END_OF_LIST, m_oracle.count(k) == 1);
      // get() is fatal for an absent key, so the oracle is asked first.
      if (m_oracle.count(k)) {
        ASSERT_EQ(m.get(k), m_oracle[k]);
      }
      ASSERT_EQ(s.has(k), s_oracle.count(k) == 1);
      break;
    case 3:
      if (rng() % 50 == 0) {
        // rehash needs more buckets than there are entries, and this count always exceeds the
        // size: with 10 entries it asks for 21 to 60.
        m.rehash(2 * m.size() + 1 + rng() % 40);
        const Map copy(m);
        m = copy;
      }
      break;
    default:
      if (!m_oracle.count(k)) {
        ASSERT_EQ(m[k], 0u);  // a fresh value
      }
      m[k] = step;
      m_oracle[k] = step;
      // The set's insert does not make spill room itself, so make_room() has to come first; the
      // map's operator[] grows the table on its own.
      s.make_room();
      s.insert(k);
      s_oracle.insert(k);
      break;
    }
    m.verify();
    s.verify();
    ASSERT_EQ(m.size(), m_oracle.size());
    ASSERT_EQ(s.size(), s_oracle.size());
  }
  u32 visited = 0;
  // at() throws for a key the oracle lacks, and the count afterwards catches entries that the
  // iteration missed.
  for (const auto& e : m) {
    ASSERT_EQ(m_oracle.at(e.key), e.value);
    ++visited;
  }
  EXPECT_EQ(visited, m_oracle.size());
}

TEST_F(HashMapTest, RandomOperationsMatchTheStandardContainers) {
  for (u32 run = 0; run < 3; ++run) {
    // Forty keys make the steps revisit present keys often, while 3000 let the table grow large.
    run_against_oracle<HashMap<u32, u32>, HashSet<u32>>(allocator, 77 + run, run == 0 ? 40 : 3000);
    run_against_oracle<HashMap<u32, u32, FourBuckets>, HashSet<u32, FourBuckets>>(allocator, 91 + run, 300);
  }
}

TEST_F(HashMapTest, StringKeysAndValues) {
  HashMap<String, String> m(allocator);
  std::unordered_map<std::string, std::string> oracle;
  std::mt19937 rng(3);
  for (u32 step = 0; step < 2000; ++step) {
    const std::string k = std::to_string(rng() % 300);
    if (rng() % 3 == 0) {
      m.erase(String(k.c_str()));
      oracle.erase(k);
    } else {
      m[String(k.c_str())] = String((k + "v").c_str());
      oracle[k] = k + "v";
    }
    m.verify();
  }
  ASSERT_EQ(m.size(), oracle.size());
  for (const auto& e : m) {
    EXPECT_EQ(e.key.allocator(), &allocator);
    EXPECT_EQ(oracle.at(e.key.c_str()), e.value.c_str());
  }
}

// A fatal error at any allocation of an insertion (a key copy, a rehash) leaves the table as it
// was and leaks nothing.
TEST_F(HashMapTest, FailedAllocationsLeaveTheTableUnchanged) {
  test::FailingAllocator failing(allocator);
  HashMap<String, String> m(failing);
  std::unordered_map<std::string, std::string> oracle;
  std::mt19937 rng(8);
  u32 failures = 0;
  for (u32 step = 0; step < 300; ++step) {
    const std::string text = std::to_string(rng() % 500);
    const String key(text.c_str());
    // This comes before the plain insertion, while oracle.size() is still the count without a new
    // key.
    failures += test::insert_failing_each_allocation(failing, m, key, u32(oracle.size()),
                                                     [](auto& c, const String& k) { c[k]; });
    m[key] = key;
    oracle[text] = text;
    if (rng() % 4 == 0) {
      m.erase(key);
      oracle.erase(text);
    }
  }
  // Guards against a run in which hardly any allocation failed, which would pass without testing
  // much.
  EXPECT_GT(failures, 100u);
  EXPECT_EQ(m.size(), oracle.size());
  test::fail_each_allocation(failing, [&] { HashMap<String, String> copy(m); }, [] {});
}

}  // namespace
}  // namespace tundra
