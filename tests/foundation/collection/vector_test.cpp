#include "foundation/collection/vector.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/collection/fixed_vector.h"
#include "foundation/collection/handle_vector.h"
#include "foundation/collection/string.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/string_texts.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class VectorTest : public test::TracedTest {};

TEST_F(VectorTest, GrowsByTwiceThePlusTen) {
  Vector<u32> v(allocator);
  EXPECT_EQ(v.capacity(), 0u);
  const u32 expected[] = {10, 30, 70, 150, 310};
  u32 next = 0;
  for (u32 i = 0; i < 300; ++i) {
    v.push_back(i);
    if (v.size() == 1 || v.size() == 11 || v.size() == 31 || v.size() == 71 || v.size() == 151) {
      EXPECT_EQ(v.capacity(), expected[next++]);
    }
  }
  EXPECT_EQ(v[299], 299u);

  // Growing to a capacity already held keeps the storage: a caller that grows before each
  // append (as the compile parameters do for every file read) must not double it each time.
  Vector<u32> g(allocator);
  for (u32 i = 0; i < 1000; ++i) {
    g.grow(g.size() + 1);
    g.push_back(i);
  }
  EXPECT_EQ(g.capacity(), 1270u);  // 10, 30, ..., 630, 1270
  g.grow(2000);
  EXPECT_EQ(g.capacity(), 2550u);
  g.grow(3000);
  EXPECT_EQ(g.capacity(), 5110u);
}

TEST_F(VectorTest, PushBackOfAnOwnElementSurvivesGrowth) {
  Vector<String> v(allocator);
  v.push_back(String(allocator, "first"));
  for (int i = 0; i < 40; ++i)
    v.push_back(v[0]);
  for (const String& s : v)
    EXPECT_EQ(s, String("first"));
  Vector<String> w(allocator);
  for (int i = 0; i < 10; ++i)
    w.push_back(String(allocator, i == 3 ? "three" : "x"));
  w.insert(w.begin(), w[3]);  // full: the value is read before the old storage goes
  EXPECT_EQ(w[0], String("three"));
  EXPECT_EQ(w[4], String("three"));
  w.insert(w.begin() + 1, w[4]);  // not full: the value moves up with the tail
  EXPECT_EQ(w[1], String("three"));
}

TEST_F(VectorTest, NewStringElementsAreBoundToTheVectorsAllocator) {
  Vector<String> v(allocator);
  v.resize(4);
  for (String& s : v) {
    EXPECT_EQ(s.allocator(), &allocator);
    EXPECT_TRUE(s.empty());
  }
}

TEST_F(VectorTest, FrontAndBackOfAnEmptyVectorAreFatal) {
  Vector<int> v(allocator);
  EXPECT_FATAL(v.back(), "Assertion failed: _size > 0\n");
  EXPECT_FATAL(v.front(), "Assertion failed: _size > 0\n");
  EXPECT_FATAL(v.erase_swap(v.begin()), "Assertion failed: _size > 0\n");
}

TEST_F(VectorTest, CopiesTakeTheSourcesAllocatorAndExactCapacity) {
  Vector<u32> empty(allocator);
  Vector<u32> empty_copy(empty);
  EXPECT_EQ(allocator.allocations(), 0u);
  Vector<u32> seven(allocator);
  for (u32 i = 0; i < 7; ++i)
    seven.push_back(i);
  Vector<u32> copy(seven);
  EXPECT_EQ(copy.capacity(), 7u);
  EXPECT_EQ(&copy.allocator(), &allocator);

  SystemAllocator other_system(nullptr);
  TraceAllocator other("other", other_system);
  {
    Vector<String> target(other);
    for (const char* t : {"a", "b", "c", "d", "e"})
      target.push_back(String(other, t));
    Vector<String> source(allocator);
    for (const char* t : {"x", "y", "z"})
      source.push_back(String(allocator, t));
    target = source;
    EXPECT_EQ(test::texts(target), (std::vector<std::string>{"x", "y", "z"}));
    for (const String& t : target)
      EXPECT_EQ(t.allocator(), &other);
    EXPECT_EQ(other.allocations(), 4u);  // the storage and three texts
  }
}

TEST_F(VectorTest, CapacityChangesOnlyWhenAsked) {
  Vector<String> v(allocator);
  v.resize(5);
  const u32 capacity = v.capacity();
  v.resize(5);
  v.resize(0);
  EXPECT_EQ(v.capacity(), capacity);
  v.resize(3);
  v.set_capacity(2);
  EXPECT_EQ(v.size(), 2u);
  v.set_capacity(0);
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(allocator.allocations(), 0u);

  Vector<u32> w(allocator);
  w.push_back(1);
  w.push_back(2);
  w.erase_swap(&w.back());
  EXPECT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], 1u);
}

// Invariants every vector keeps between operations.
template <class T> void check(const Vector<T>& v) {
  ASSERT_LE(v.size(), v.capacity());
  ASSERT_EQ(v.capacity() == 0, v.data() == nullptr);
}

// Random appends (also of own elements), insertions, erasures, resizes, capacity changes, copies
// and assignments against std::vector, with the vector's invariants checked after every step.
TEST_F(VectorTest, RandomOperationsMatchTheStandardVector) {
  for (u32 run = 0; run < 4; ++run) {
    std::mt19937 rng(500 + run);
    Vector<String> v(allocator);
    std::vector<std::string> oracle;
    for (u32 step = 0; step < 1500; ++step) {
      const std::string text = std::to_string(rng() % 1000);
      const u32 at = oracle.empty() ? 0 : rng() % (oracle.size() + 1);
      switch (rng() % 12) {
      case 0:
      case 1:
        v.push_back(String(allocator, text.c_str()));
        oracle.push_back(text);
        break;
      case 2:
        if (!oracle.empty()) {
          const u32 from = rng() % oracle.size();
          v.push_back(v[from]);
          oracle.push_back(oracle[from]);
        }
        break;
      case 3:
        if (!oracle.empty()) {
          const u32 from = rng() % oracle.size();
          v.insert(v.begin() + at, v[from]);
          oracle.insert(oracle.begin() + at, std::string(oracle[from]));
        }
        break;
      case 4:
        v.insert(v.begin() + at);
        oracle.insert(oracle.begin() + at, "");
        break;
      case 5: {
        Vector<String> range(allocator);
        for (u32 i = rng() % 25; i > 0; --i)
          range.push_back(String(allocator, text.c_str()));
        v.insert(v.begin() + at, range.begin(), range.end());
        oracle.insert(oracle.begin() + at, range.size(), text);
        break;
      }
      case 6:
        if (at < oracle.size()) {
          v.erase(v.begin() + at);
          oracle.erase(oracle.begin() + at);
        }
        break;
      case 7: {
        const u32 n = rng() % 60;
        v.resize(n);
        oracle.resize(n);
        break;
      }
      case 8:
        if (rng() % 4 == 0) {
          const u32 n = rng() % 80;
          v.set_capacity(n);
          if (n < oracle.size())
            oracle.resize(n);
        }
        break;
      case 9: {
        const Vector<String> copy(v);
        check(copy);
        Vector<String> assigned(allocator);
        assigned.resize(rng() % 10);
        assigned = copy;
        v = assigned;
        break;
      }
      default:
        if (!oracle.empty()) {
          v.pop_back();
          oracle.pop_back();
        }
        break;
      }
      check(v);
      ASSERT_EQ(test::texts(v), oracle);
    }
  }
}

// A fatal error at any allocation of a copy, an append or an insertion leaves the vector as it
// was and leaks nothing.
TEST_F(VectorTest, FailedAllocationsLeaveTheVectorUnchanged) {
  test::FailingAllocator failing(allocator);
  Vector<String> v(failing);
  for (u32 i = 0; i < 10; ++i)
    v.push_back(String(failing, std::to_string(i).c_str()));
  const std::vector<std::string> before = test::texts(v);
  const auto unchanged = [&] { ASSERT_EQ(test::texts(v), before); };
  test::fail_each_allocation(failing, [&] { Vector<String> copy(v); }, unchanged);
  const String text(failing, "new");
  const u32 failed_appends =
      test::fail_each_allocation(failing, [&] { v.push_back(text); }, unchanged);
  EXPECT_EQ(failed_appends, 2u);  // the storage, then the text
  v.pop_back();
  Vector<String> range(v);
  test::fail_each_allocation(failing, [&] { v.insert(v.begin() + 3, range.begin(), range.end()); }, [&] {
    // The elements copied before the failure stay; the rest of the vector is intact.
    ASSERT_EQ(v[0], String("0"));
    ASSERT_EQ(v.back(), String("9"));
  });
}

TEST_F(VectorTest, FixedVectorHoldsUpToItsCapacity) {
  FixedVector<u32, 10> v;
  for (u32 i = 0; i < 10; ++i)
    v.push_back(i * i);
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(v[9], 81u);
  test::LogCapture log;
  EXPECT_FATAL(v.push_back(100), "Assertion failed: _size + 1 <= CAPACITY\n");
  EXPECT_NE(log.text().find("Error in foundation/collection/fixed_vector:"), std::string::npos);
}

TEST_F(VectorTest, HandleVectorHandsOutTheLastRemovedHandleFirst) {
  HandleVector<String> items(allocator);
  const u32 a = items.add();
  const u32 b = items.add();
  items[a] = String("a");
  items[b] = String("b");
  EXPECT_EQ(items[b].allocator(), &allocator);
  items.remove(a);  // b's item moves into a's slot
  EXPECT_EQ(items[b], String("b"));
  EXPECT_EQ(items.size(), 1u);
  const u32 c = items.add();
  EXPECT_EQ(c, a);
  EXPECT_TRUE(items[c].empty());
}

// Iteration walks the slots: a removal moves the last item into the freed slot.
TEST_F(VectorTest, HandleVectorIteratesItsLiveItemsInSlotOrder) {
  HandleVector<u32> items(allocator);
  auto slots = [&] {
    std::vector<u32> out;
    for (u32 v : static_cast<const HandleVector<u32>&>(items))
      out.push_back(v);
    return out;
  };
  EXPECT_EQ(slots(), std::vector<u32>{});
  u32 h[4];
  for (u32 i = 0; i < 4; ++i)
    items[h[i] = items.add()] = 10 + i;
  EXPECT_EQ(slots(), (std::vector<u32>{10, 11, 12, 13}));
  items.remove(h[1]);
  EXPECT_EQ(slots(), (std::vector<u32>{10, 13, 12}));
  items.remove(h[2]);
  EXPECT_EQ(slots(), (std::vector<u32>{10, 13}));
  items[items.add()] = 14;
  EXPECT_EQ(slots(), (std::vector<u32>{10, 13, 14}));
  for (u32& v : items)
    v += 100;
  EXPECT_EQ(items[h[3]], 113u);
}

// A handle that is out of range or not live is a fatal error, never another item.
TEST_F(VectorTest, HandleVectorChecksHandlesAgainstItsIndexTable) {
  HandleVector<u32> items(allocator);
  const u32 a = items.add();
  const u32 b = items.add();
  items.add();
  items.add();
  items.remove(a);  // a's index entry now names the next free handle: past the items
  items.remove(b);  // b's names handle a, whose number is a valid item index
  test::LogCapture log;
  EXPECT_FATAL(items[b], "Assertion failed: _handles[index] == handle\n");
  EXPECT_FATAL(items.remove(a), "Assertion failed: index < _items.size()\n");
  EXPECT_FATAL(items[7], "Assertion failed: handle < _index.size()\n");
  EXPECT_NE(log.text().find("Error in foundation/collection/handle_vector:"), std::string::npos);
}

// Where the report of a handle that is not live returns, the access touches no live item and
// nothing outside the items: a read or write lands on a spare item, a remove changes nothing.
TEST_F(VectorTest, HandleVectorStaysWithinItsItemsWhenTheReportReturns) {
  HandleVector<u32> items(allocator);
  const u32 a = items.add();
  const u32 b = items.add();
  const u32 c = items.add();
  items[a] = 10;
  items[b] = 20;
  items[c] = 30;
  items.remove(a);
  test::LogCapture log;
  test::ReturningErrors returning;
  // a's index entry names the next free handle, past the items; 1000 is beyond the index table.
  for (const u32 handle : {a, 1000u, 0xFFFFFFFFu}) {
    u32& spare = items[handle];
    EXPECT_NE(&spare, &items[b]) << handle;
    EXPECT_NE(&spare, &items[c]) << handle;
    spare = 99;
    items.remove(handle);
    EXPECT_EQ(items.size(), 2u) << handle;
    EXPECT_EQ(items[b], 20u) << handle;
    EXPECT_EQ(items[c], 30u) << handle;
  }
  // A removed handle whose index entry is a valid item index of another handle.
  items.remove(b);
  EXPECT_NE(&items[b], &items[c]);
  items.remove(b);
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(items[c], 30u);
  EXPECT_EQ(items.add(), b);
  EXPECT_NE(log.text().find("Assertion failed: handle < _index.size()"), std::string::npos);
}

TEST_F(VectorTest, HandleVectorMatchesAnOracleUnderRandomUse) {
  std::mt19937 rng(17);
  HandleVector<u32> items(allocator);
  std::vector<std::pair<u32, u32>> live;  // handle, value
  std::vector<u32> removed;
  for (u32 step = 0; step < 3000; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      const u32 h = items.add();
      if (!removed.empty()) {
        ASSERT_EQ(h, removed.back());  // last in, first out
        removed.pop_back();
      }
      items[h] = step;
      live.push_back({h, step});
    } else {
      const u32 i = rng() % live.size();
      items.remove(live[i].first);
      removed.push_back(live[i].first);
      live.erase(live.begin() + i);
    }
    ASSERT_EQ(items.size(), live.size());
    for (const auto& [h, value] : live)
      ASSERT_EQ(items[h], value);
  }
}

}  // namespace
}  // namespace tundra
