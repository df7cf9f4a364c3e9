// The broadphase grid and the sphere pruner against the plain loops they save, and the grid
// against the same filing on a standard unordered map of cells.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "engine/ai/broadphase.h"
#include "engine/ai/sphere_prune.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"

namespace tundra {
namespace {

// Times sphere queries, moving items and pair finding on seeded random points, each next to a
// plainer method on the same data. Paired benchmarks share no state: each rebuilds identical
// points from the same seeds. Frames drives either grid through the same moves and queries and
// holds the current positions, so a grid only has to offer move and query. ProfiledThread must
// exist before sphere_prune runs.
constexpr int ITEMS = 10000;
constexpr f32 SPREAD = 500;  // metres, on x and y
constexpr f32 RADIUS = 1;

std::vector<Vector3> random_points(int n, u32 seed, f32 z_spread = 10) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<f32> xy(0, SPREAD), z(0, z_spread);
  std::vector<Vector3> points(static_cast<size_t>(n));
  // Braced initialisers evaluate left to right, so each point draws x, y, z in that order and a
  // seed repeats the same points.
  for (Vector3& p : points)
    p = {xy(rng), xy(rng), z(rng)};
  return points;
}

// Strict, so spheres that only touch do not count: radii 1 and 1 miss at distance 2 and hit at
// 1.9.
bool intersects(const Vector3& p, f32 r, const Vector3& c, f32 cr) {
  const f32 dx = p.x - c.x, dy = p.y - c.y, dz = p.z - c.z;
  return r + cr > std::sqrt(dx * dx + dy * dy + dz * dz);
}

// One query in 1,000 centres, against ITEMS spheres of radius 1 spread over 500 m.
void broadphase_query(benchmark::State& state) {
  const std::vector<Vector3> items = random_points(ITEMS, 1), centres = random_points(1000, 2);
  Broadphase b(*default_allocator(), RADIUS, ITEMS);
  for (int i = 0; i < ITEMS; ++i)
    b.add(uintptr_t(i), items[size_t(i)], RADIUS);
  Vector<Broadphase::Item> results(*default_allocator());
  size_t i = 0;
  for (auto _ : state) {
    results.clear();
    b.query(centres[i++ % centres.size()], RADIUS, results);
    benchmark::DoNotOptimize(results.data());
  }
}
BENCHMARK(broadphase_query);

void brute_force_query(benchmark::State& state) {
  const std::vector<Vector3> items = random_points(ITEMS, 1), centres = random_points(1000, 2);
  std::vector<Broadphase::Item> all;
  for (int i = 0; i < ITEMS; ++i)
    all.push_back({uintptr_t(i), items[size_t(i)], RADIUS});
  std::vector<Broadphase::Item> results;
  size_t i = 0;
  for (auto _ : state) {
    results.clear();
    const Vector3& c = centres[i++ % centres.size()];
    for (const Broadphase::Item& item : all) {
      if (intersects(item.position, item.radius, c, RADIUS))
        results.push_back(item);
    }
    benchmark::DoNotOptimize(results.data());
  }
}
BENCHMARK(brute_force_query);

// The same filing on the standard library: items by their lower corner's cell, unwrapped, in an
// unordered map of cell keys to id lists.
class StdGrid {
public:
  explicit StdGrid(f32 cell_size) : _k(1.0f / cell_size) {}
  int add(const Vector3& p, f32 r) {
    _items.push_back({uintptr_t(_items.size()), p, r});
    _cells[key(p, r)].push_back(int(_items.size() - 1));
    return int(_items.size() - 1);
  }
  // An item changes lists only when its lower corner enters another cell. With radius 1 and cells
  // of 2, going from x = 10.2 to 10.6 takes the corner from 9.2 to 9.6, both in cell 4, so only
  // the stored position changes.
  void move(int id, const Vector3& p) {
    Broadphase::Item& item = _items[size_t(id)];
    // The old key comes from the stored position, so it must be taken before that is overwritten
    // below.
    const u64 from = key(item.position, item.radius), to = key(p, item.radius);
    if (from != to) {
      std::vector<int>& old = _cells[from];
      for (size_t i = 0; i < old.size(); ++i) {
        if (old[i] == id) {
          old.erase(old.begin() + long(i));
          break;
        }
      }
      _cells[to].push_back(id);
    }
    item.position = p;
  }
  void query(const Vector3& c, f32 r, std::vector<Broadphase::Item>& out) const {
    const i64 x0 = i64(std::floor((c.x - r) * _k)), x1 = i64(std::floor((c.x + r) * _k));
    const i64 y0 = i64(std::floor((c.y - r) * _k)), y1 = i64(std::floor((c.y + r) * _k));
    // Starts one cell low because items are filed by their lower corner and can reach into the
    // next cell. For c.x = 10, r = 1 and cells of 2, the query spans cells 4 to 5, yet an item of
    // radius 1 at x = 8.1 is filed in cell 3 and is only 1.9 away. This holds while no item is
    // wider than a cell.
    for (i64 x = x0 - 1; x <= x1; ++x) {
      for (i64 y = y0 - 1; y <= y1; ++y) {
        const auto it = _cells.find(u64(u32(i32(x))) | u64(u32(i32(y))) << 32);
        if (it == _cells.end())
          continue;
        for (const int id : it->second) {
          const Broadphase::Item& item = _items[size_t(id)];
          // Cells ignore z and are coarse on x and y, so this test decides.
          if (intersects(item.position, item.radius, c, r))
            out.push_back(item);
        }
      }
    }
  }

private:
  // Packs the x cell into the low 32 bits and the y cell into the high ones; query must pack
  // alike. The cast through u32 keeps a negative x from spreading its sign into y's half: cell -1
  // becomes 0xFFFFFFFF.
  u64 key(const Vector3& p, f32 r) const {
    return u64(u32(i32(std::floor((p.x - r) * _k)))) | u64(u32(i32(std::floor((p.y - r) * _k)))) << 32;
  }
  f32 _k;
  std::vector<Broadphase::Item> _items;
  std::unordered_map<u64, std::vector<int>> _cells;
};

// A frame: 1,000 items take a step of up to a metre, then 1,000 queries.
struct Frames {
  std::vector<Vector3> items = random_points(ITEMS, 1), centres = random_points(1000, 2);
  std::vector<Vector3> steps;
  Frames() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<f32> step(-1, 1);
    for (int i = 0; i < 1000; ++i)
      steps.push_back({step(rng), step(rng), 0});
  }
  template <class Grid, class Results> void frame(Grid& grid, Results& results, u32 frame_index) {
    for (int i = 0; i < 1000; ++i) {
      // Frame 0 moves ids 0, 7, 14 and so on to 6993; the next starts at 1000, and ids wrap at
      // 10,000. As 7 * 999 is below 10,000, no item moves twice in a frame.
      const int id = int((frame_index * 1000 + u32(i) * 7) % ITEMS);
      Vector3& p = items[size_t(id)];
      const Vector3& s = steps[size_t((i + int(frame_index)) % 1000)];
      // Nothing holds the items inside the starting square, so those near an edge can drift to
      // negative coordinates.
      p = {p.x + s.x, p.y + s.y, p.z};
      grid.move(id, p);
    }
    for (const Vector3& c : centres) {
      results.clear();
      grid.query(c, RADIUS, results);
      benchmark::DoNotOptimize(results.data());
    }
  }
};

void broadphase_frame(benchmark::State& state) {
  Frames frames;
  Broadphase b(*default_allocator(), RADIUS, ITEMS);
  // Frames moves items by their index, so this relies on add giving out ids 0, 1, 2 in order.
  for (const Vector3& p : frames.items)
    b.add(0, p, RADIUS);
  Vector<Broadphase::Item> results(*default_allocator());
  u32 n = 0;
  for (auto _ : state)
    frames.frame(b, results, n++);
}
BENCHMARK(broadphase_frame)->Unit(benchmark::kMicrosecond);

void unordered_map_grid_frame(benchmark::State& state) {
  Frames frames;
  // Cells as wide as an item's diameter, the most that the one-cell margin in query covers.
  StdGrid grid(2 * RADIUS);
  for (const Vector3& p : frames.items)
    grid.add(p, RADIUS);
  std::vector<Broadphase::Item> results;
  u32 n = 0;
  for (auto _ : state)
    frames.frame(grid, results, n++);
}
BENCHMARK(unordered_map_grid_frame)->Unit(benchmark::kMicrosecond);

// The pruner's scopes need the calling thread's profiler, whose events each iteration drops.
struct ProfiledThread {
  // Each step needs the one before: the profiler takes the registry, and the thread profiler takes
  // the profiler. The destructor undoes them in reverse.
  ProfiledThread() {
    if (!thread_allocator())
      create_thread_allocator();
    registry = new ThreadRegistry("main");
    profiler = new Profiler(*default_allocator(), registry);
    create_thread_profiler(*default_allocator(), *profiler);
  }
  ~ProfiledThread() {
    destroy_thread_profiler(*default_allocator());
    delete profiler;
    delete registry;
  }
  ThreadRegistry* registry;
  Profiler* profiler;
};

void sphere_prune_10000(benchmark::State& state) {
  ProfiledThread thread;
  Vector<Vector3> centres(*default_allocator());
  for (const Vector3& p : random_points(ITEMS, 4))
    centres.push_back(p);
  Vector<SpherePair> pairs(*default_allocator());
  for (auto _ : state) {
    pairs.clear();
    sphere_prune(centres, RADIUS, 0, pairs);
    benchmark::DoNotOptimize(pairs.data());
    // Runs inside the timed loop, so its cost is part of the pruner's result.
    thread.profiler->update();
  }
  state.counters["pairs"] = f64(pairs.size());
}
BENCHMARK(sphere_prune_10000)->Unit(benchmark::kMicrosecond);

void all_pairs_10000(benchmark::State& state) {
  const std::vector<Vector3> centres = random_points(ITEMS, 4);
  const f32 d = 2 * RADIUS;
  std::vector<SpherePair> pairs;
  for (auto _ : state) {
    pairs.clear();
    // j starts past i, so each pair is tested once: 10,000 * 9,999 / 2 = 49,995,000 tests an
    // iteration.
    for (int i = 0; i < ITEMS; ++i) {
      for (int j = i + 1; j < ITEMS; ++j) {
        const Vector3 &a = centres[size_t(i)], &b = centres[size_t(j)];
        // Compares the boxes around the spheres, not the distance: centres 1.9 apart on both x and
        // y are about 2.69 apart, yet still count as a pair.
        if (std::fabs(a.x - b.x) < d && std::fabs(a.y - b.y) < d && std::fabs(a.z - b.z) < d)
          pairs.push_back({i, j});
      }
    }
    benchmark::DoNotOptimize(pairs.data());
  }
  state.counters["pairs"] = f64(pairs.size());
}
BENCHMARK(all_pairs_10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra
