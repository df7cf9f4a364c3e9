#include "engine/ai/broadphase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

using Item = Broadphase::Item;
using Cell = Broadphase::Cell;

const f32 NaN = std::numeric_limits<f32>::quiet_NaN();
const f32 INF = std::numeric_limits<f32>::infinity();

// The cell rule restated: floor of the lower corner scaled to cells (single precision), wrapped
// by an exact remainder.
i32 grid_coordinate(f32 value, f32 cell_size, i32 n) {
  const f32 scaled = value * (1.0f / cell_size);
  const f64 c = std::fmod(f64(std::floor(scaled)), f64(n));
  return i32(c < 0 ? c + n : c);
}

bool intersects(const Item& item, const Vector3& c, f32 r) {
  const f32 dx = item.position.x - c.x, dy = item.position.y - c.y, dz = item.position.z - c.z;
  return item.radius + r > std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Everything observable of a broadphase, for checks that a refused call changed nothing.
std::string snapshot(const Broadphase& b, i32 ids) {
  std::ostringstream s;
  for (i32 id = 0; id < ids; ++id) {
    if (!b.is_live(id))
      continue;
    const Item& item = b.item(id);
    s << id << ":" << item.user << "," << item.position.x << "," << item.position.y << "," << item.position.z << ","
      << item.radius << " [";
    for (const i32 other : *b.cell_list(b.cell_of(item.position, item.radius)))
      s << other << " ";
    s << "]\n";
  }
  return s.str();
}

std::vector<uintptr_t> users(const Vector<Item>& items) {
  std::vector<uintptr_t> u;
  for (const Item& i : items)
    u.push_back(i.user);
  return u;
}

class BroadphaseTest : public TracedTest {};

TEST_F(BroadphaseTest, GridSizeFollowsTheExpectedCount) {
  const std::pair<i32, i32> cases[] = {{5, 1},       {100, 5},     {1000, 34}, {10000, 204}, {0, 1},
                                       {29, 1},      {-50, 1},     {-2147483647 - 1, 1}, {2147483647, 2603670}};
  for (const auto& [expected_items, n] : cases)
    EXPECT_EQ(Broadphase(allocator, 1.0f, expected_items).grid_size(), n) << expected_items;
}

TEST_F(BroadphaseTest, ItemsAreFiledByTheirLowerCorner) {
  struct Case {
    f32 max_radius;
    i32 expected_items;  // n = 34 for 1000, 1 for 5
    Vector3 position;
    f32 radius;
    Cell cell;
  };
  const Case cases[] = {
      {1, 1000, {-0.1f, 0, 0}, 0, {33, 0}},     // floor(-0.05) = -1
      {1, 1000, {0, 0, 0}, 0, {0, 0}},
      {1, 1000, {1, 1, 0}, 1, {0, 0}},          // lower corner at the origin
      {1, 1000, {0.9999f, 1, 0}, 1, {33, 0}},   // just below it
      {1, 1000, {2, 5.9f, 9}, 0, {1, 2}},       // z plays no part
      {1, 1000, {68, -68, 0}, 0, {0, 0}},       // one wrap each way
      {1, 1000, {-68.5f, 137, 0}, 0.5f, {33, 0}},
      {1, 1000, {1e7f, -1e7f, 0}, 0, {5000000 % 34, (34 - 5000000 % 34) % 34}},
      {1, 1000, {3e7f, 0, 0}, 0, {15000000 % 34, 0}},  // beyond 2^23 cells: floor stays exact
      {1, 1000, {1e30f, -1e30f, 0}, 0, {grid_coordinate(1e30f, 2, 34), grid_coordinate(-1e30f, 2, 34)}},
      {2.5f, 1000, {-7, 12, 0}, 2.5f, {grid_coordinate(-9.5f, 5, 34), grid_coordinate(9.5f, 5, 34)}},
      {1, 5, {-1000, 1000, 0}, 1, {0, 0}},
  };
  for (const Case& c : cases) {
    Broadphase b(allocator, c.max_radius, c.expected_items);
    const Cell cell = b.cell_of(c.position, c.radius);
    EXPECT_EQ(cell.x, c.cell.x) << c.position.x << " " << c.radius;
    EXPECT_EQ(cell.y, c.cell.y) << c.position.y << " " << c.radius;
    const i32 id = b.add(7, c.position, c.radius);
    ASSERT_NE(b.cell_list(c.cell), nullptr);
    EXPECT_EQ(b.cell_list(c.cell)->size(), 1u);
    EXPECT_EQ((*b.cell_list(c.cell))[0], id);
  }
}

TEST_F(BroadphaseTest, IdsAndListsAreReusedLastInFirstOut) {
  Broadphase b(allocator, 1, 1000);
  const i32 a = b.add(1, {0, 0, 0}, 1), c = b.add(2, {10, 0, 0}, 1), d = b.add(3, {20, 0, 0}, 1);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(d, 2);
  b.remove(a);
  EXPECT_EQ(b.add(4, {0, 0, 0}, 1), a);
  b.remove(a);
  b.remove(c);
  EXPECT_EQ(b.add(5, {30, 0, 0}, 1), c);
  EXPECT_EQ(b.add(6, {40, 0, 0}, 1), a);
  EXPECT_EQ(b.add(7, {50, 0, 0}, 1), 3);
  // An emptied cell gives its key up; the next new cell takes its list.
  const Cell first = b.cell_of({30, 0, 0}, 1);
  const Vector<i32>* list = b.cell_list(first);
  b.remove(c);
  EXPECT_EQ(b.cell_list(first), nullptr);
  b.add(8, {-30, -30, 0}, 1);
  EXPECT_EQ(b.cell_list(b.cell_of({-30, -30, 0}, 1)), list);
}

TEST_F(BroadphaseTest, MoveKeepsOrRefilesAndQueriesTestInThreeDimensions) {
  Broadphase b(allocator, 1, 1000);
  const i32 a = b.add(1, {0.5f, 0.5f, 0}, 0.5f), c = b.add(2, {0.2f, 0.2f, 0}, 0.1f);
  const Cell home = b.cell_of({0.5f, 0.5f, 0}, 0.5f);
  // Within the cell: the lists stay as they are.
  b.move(a, {1.2f, 1.0f, 3});
  EXPECT_EQ(b.item(a).position.z, 3.0f);
  EXPECT_EQ(std::vector<i32>(b.cell_list(home)->begin(), b.cell_list(home)->end()), (std::vector<i32>{a, c}));
  // Across cells: to the end of the new list; the list it leaves keeps its key.
  const i32 e = b.add(3, {4.5f, 0.5f, 0}, 0.5f);
  b.move(a, {4.5f, 0.5f, 0});
  b.move(c, {4.5f, 0.9f, 0});
  const Vector<i32>& there = *b.cell_list(b.cell_of({4.5f, 0.5f, 0}, 0.5f));
  EXPECT_EQ(std::vector<i32>(there.begin(), there.end()), (std::vector<i32>{e, a, c}));
  ASSERT_NE(b.cell_list(home), nullptr);
  EXPECT_TRUE(b.cell_list(home)->empty());

  Vector<Item> results(allocator);
  // Centres exactly the sum of the radii apart do not intersect (3-4-5), a little closer they do.
  Broadphase d(allocator, 2.5f, 1000);
  d.add(1, {0, 0, 0}, 2.5f);
  d.query({3, 4, 0}, 2.5f, results);
  EXPECT_TRUE(results.empty());
  d.query({3, 3.99f, 0}, 2.5f, results);
  EXPECT_EQ(results.size(), 1u);
  // Same x and y, far in z: missed.
  results.clear();
  d.query({0, 0, 5.5f}, 0.5f, results);
  EXPECT_TRUE(results.empty());
  // A radius of half the cell is accepted by add and query.
  d.query({0, 0, 2.0f}, 2.5f, results);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].user, 1u);
  EXPECT_EQ(results[0].radius, 2.5f);
}

// Items far apart in the same wrapped cell are all examined; the distance alone decides. With
// n = 1, the single cell is visited once.
TEST_F(BroadphaseTest, WrappedCellsAreVisitedOnce) {
  for (const i32 expected_items : {5, 100}) {
    Broadphase b(allocator, 1, expected_items);
    const f32 period = 2.0f * f32(b.grid_size());
    for (int i = 0; i < 6; ++i)
      b.add(uintptr_t(i), {0.5f + period * f32(i), 0.5f, 0}, 1);
    b.add(99, {0.7f, 0.5f, 0}, 1);
    Vector<Item> results(allocator);
    b.query({0.5f, 0.5f, 0}, 1, results);
    EXPECT_EQ(users(results), (std::vector<uintptr_t>{0, 99})) << expected_items;
    results.clear();
    b.query({0.5f + period * 5, 0.5f, 0}, 1, results);
    EXPECT_EQ(users(results), (std::vector<uintptr_t>{5})) << expected_items;
  }
}

// Random sequences of add, move, remove and query against a brute-force list of the live items.
// The results must be the intersecting items, each once, in the order of the cells visited
// (column by column from the one before the lower corner, row by row) and, within a cell, of
// filing.
TEST_F(BroadphaseTest, RandomSequencesMatchABruteForceOracle) {
  struct Grid {
    f32 max_radius;
    i32 expected_items;
  };
  for (const Grid g : {Grid{1, 5}, Grid{1, 100}, Grid{1, 1000}, Grid{4, 10000}, Grid{0.25f, 1000}}) {
    SCOPED_TRACE(g.expected_items);
    std::mt19937 rng(1234 + g.expected_items);
    std::uniform_real_distribution<f32> unit(0, 1);
    Broadphase b(allocator, g.max_radius, g.expected_items);
    const i32 n = b.grid_size();
    const f32 cell = b.cell_size();
    // Coordinates over many wraps near the origin, negative, and far out around +-1e7.
    auto coordinate = [&] {
      const f32 u = unit(rng);
      const f32 spread = cell * f32(n) * 3;
      if (u < 0.6f)
        return (unit(rng) - 0.5f) * spread;
      if (u < 0.8f)
        return (unit(rng) < 0.5f ? -1e7f : 1e7f) + (unit(rng) - 0.5f) * spread;
      return (unit(rng) - 0.5f) * 2e7f;
    };
    auto position = [&] { return Vector3{coordinate(), coordinate(), (unit(rng) - 0.5f) * 4 * cell}; };

    struct Live {
      Item item;
      u64 filed;  // when filed in its current cell
    };
    std::map<i32, Live> live;
    u64 clock = 0;
    uintptr_t next_user = 1;
    Vector<Item> results(allocator);
    for (int step = 0; step < 10000; ++step) {
      const f32 op = unit(rng);
      if (op < 0.3f || live.empty()) {
        const f32 radius = unit(rng) * g.max_radius;
        const Vector3 p = position();
        const i32 id = b.add(next_user, p, radius);
        ASSERT_GE(id, 0);
        ASSERT_EQ(live.count(id), 0u);
        live[id] = {{next_user++, p, radius}, clock++};
      } else if (op < 0.75f) {
        auto it = std::next(live.begin(), std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng));
        if (op < 0.55f) {
          Item& item = it->second.item;
          // Mostly small steps, which often stay in the cell.
          const Vector3 p = unit(rng) < 0.7f ? Vector3{item.position.x + (unit(rng) - 0.5f) * cell,
                                                       item.position.y + (unit(rng) - 0.5f) * cell, item.position.z}
                                             : position();
          const bool same = b.cell_of(p, item.radius) == b.cell_of(item.position, item.radius);
          b.move(it->first, p);
          item.position = p;
          if (!same)
            it->second.filed = clock++;
        } else {
          b.remove(it->first);
          live.erase(it);
        }
      } else {
        // Around a live item, or anywhere.
        Vector3 c = position();
        if (unit(rng) < 0.7f) {
          const Item& near = std::next(live.begin(), std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng))->second.item;
          c = {near.position.x + (unit(rng) - 0.5f) * 2 * cell, near.position.y + (unit(rng) - 0.5f) * 2 * cell,
               near.position.z + (unit(rng) - 0.5f) * cell};
        }
        const f32 r = unit(rng) * g.max_radius;
        results.clear();
        b.query(c, r, results);
        // The oracle's order: the rank of the cell in the visit, then the filing time.
        const i32 x0 = grid_coordinate(c.x - r, cell, n), y0 = grid_coordinate(c.y - r, cell, n);
        std::vector<std::tuple<i64, u64, uintptr_t>> expected;
        for (const auto& [id, l] : live) {
          if (!intersects(l.item, c, r))
            continue;
          const Cell at = b.cell_of(l.item.position, l.item.radius);
          EXPECT_EQ(at.x, grid_coordinate(l.item.position.x - l.item.radius, cell, n));
          const i64 column = ((at.x - (x0 - 1)) % n + n) % n, row = ((at.y - (y0 - 1)) % n + n) % n;
          expected.emplace_back(column * n + row, l.filed, l.item.user);
        }
        std::sort(expected.begin(), expected.end());
        std::vector<uintptr_t> want;
        for (const auto& e : expected)
          want.push_back(std::get<2>(e));
        ASSERT_EQ(users(results), want) << "step " << step;
      }
    }
    // Every live id is in exactly one list, its cell's.
    size_t filed = 0;
    for (const auto& [id, l] : live) {
      const Vector<i32>* list = b.cell_list(b.cell_of(l.item.position, l.item.radius));
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(std::count(list->begin(), list->end(), id), 1);
      filed += list->size();
    }
    EXPECT_GE(filed, live.size());
  }
}

TEST_F(BroadphaseTest, RefusedInputsChangeNothing) {
  const std::pair<f32, const char*> radii[] = {{0.0f, "0"}, {-1.0f, "-1"}, {NaN, "nan"}, {INF, "inf"}, {3e38f, "3e+38"}};
  for (const auto& radius : radii) {
    const f32 max_radius = radius.first;
    const char* const text = radius.second;
    EXPECT_FATAL(Broadphase(allocator, max_radius, 100), "Assertion failed: max_radius > 0 && std::isfinite(_cell_size)\nBroadphase maximum radius " +
                                                             std::string(text) + " is not a positive finite number");
    ReturningErrors returning;
    Broadphase refused(allocator, max_radius, 100);
    EXPECT_EQ(refused.add(1, {0, 0, 0}, 0), -1);
    Vector<Item> results(allocator);
    refused.query({0, 0, 0}, 0, results);
    EXPECT_TRUE(results.empty());
  }

  Broadphase b(allocator, 1, 1000);
  const i32 a = b.add(1, {0, 0, 0}, 1);
  const i32 gone = b.add(2, {5, 5, 0}, 1);
  b.remove(gone);
  const std::string before = snapshot(b, 4);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::string no_reach = " is not finite or out of reach";
  const Case cases[] = {
      {[&] { EXPECT_EQ(b.add(3, {0, 0, 0}, 1.01f), -1); }, "Assertion failed: radius * 2 <= _cell_size\nAdded item too big for broadphase."},
      {[&] { EXPECT_EQ(b.add(3, {NaN, 0, 0}, 1), -1); }, "Broadphase add refused: the position (nan, 0, 0) or the radius 1" + no_reach},
      {[&] { EXPECT_EQ(b.add(3, {0, 0, INF}, 1), -1); }, "Broadphase add refused: the position (0, 0, inf) or the radius 1" + no_reach},
      {[&] { EXPECT_EQ(b.add(3, {0, 0, 0}, NaN), -1); }, "Broadphase add refused: the position (0, 0, 0) or the radius nan" + no_reach},
      {[&] { b.move(a, {0, -INF, 0}); }, "Broadphase move refused: the position (0, -inf, 0) or the radius 1" + no_reach},
      {[&] { b.move(gone, {1, 1, 1}); }, "Broadphase has no item 1 to move"},
      {[&] { b.move(-1, {1, 1, 1}); }, "Broadphase has no item -1 to move"},
      {[&] { b.remove(gone); }, "Broadphase has no item 1 to remove"},
      {[&] { b.remove(7); }, "Broadphase has no item 7 to remove"},
  };
  for (const Case& c : cases) {
    EXPECT_FATAL(c.call(), c.message);
    ReturningErrors returning;
    c.call();
    EXPECT_EQ(snapshot(b, 4), before) << c.message;
  }
  // A sphere so small a cell that its scaled position overflows: out of reach.
  Broadphase tiny(allocator, 1e-30f, 1000);
  EXPECT_FATAL(tiny.add(1, {1e10f, 0, 0}, 0), "Broadphase add refused: the position (1e+10, 0, 0) or the radius 0" + no_reach);
}

// An oversized query is reported; where the reporter returns it visits every cell it needs.
TEST_F(BroadphaseTest, OversizedQueriesAreReportedThenAnsweredInFull) {
  Broadphase b(allocator, 1, 1000);
  std::vector<uintptr_t> inside;
  for (int i = 0; i < 200; ++i) {
    const Vector3 p{f32(i % 20) * 1.7f - 17, f32(i / 20) * 1.9f - 9, 0};
    b.add(uintptr_t(i), p, 0.5f);
    if (std::sqrt(p.x * p.x + p.y * p.y) < 0.5f + 12)
      inside.push_back(uintptr_t(i));
  }
  Vector<Item> results(allocator);
  EXPECT_FATAL(b.query({0, 0, 0}, 12, results), "Assertion failed: radius * 2 <= _cell_size\nSearch radius too big for broadphase.");
  results.clear();
  {
    ReturningErrors returning;
    b.query({0, 0, 0}, 12, results);
    b.query({NaN, 0, 0}, 1, results);  // reported, no results
  }
  std::vector<uintptr_t> got = users(results);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, inside);
  EXPECT_FATAL(b.query({0, NaN, 0}, 1, results), "Broadphase query refused: the center (0, nan, 0) or the radius 1 is not finite or out of reach");
}

}  // namespace
}  // namespace tundra::test
