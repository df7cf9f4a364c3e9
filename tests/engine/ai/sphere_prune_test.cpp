#include "engine/ai/sphere_prune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/foundation/thread/thread_fixture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

using Pairs = std::set<std::pair<i32, i32>>;

f32 on(const Vector3& v, i32 axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// The calling thread's profiler, which the pruner's scopes report to.
class SpherePruneTest : public ThreadTest {
protected:
  static void SetUpTestSuite() {
    if (!thread_allocator())
      create_thread_allocator();
  }
  void TearDown() override {
    EXPECT_EQ(profiler::scope_depth(), 0u);
    ThreadTest::TearDown();
  }

  // The pairs, checked to be unordered pairs reported once with the first member not after the
  // second on the sweep axis, and first members in sweep order.
  Pairs prune(const std::vector<Vector3>& points, f32 radius, i32 axis) {
    Vector<Vector3> centres(allocator);
    for (const Vector3& p : points)
      centres.push_back(p);
    Vector<SpherePair> out(allocator);
    out.push_back({-5, -5});  // kept: the output is appended to
    sphere_prune(centres, radius, axis, out);
    EXPECT_EQ(out[0].first, -5);
    Pairs pairs;
    f32 last_first = -FLT_MAX;
    for (u32 i = 1; i < out.size(); ++i) {
      const SpherePair& p = out[i];
      EXPECT_LE(on(points[p.first], axis), on(points[p.second], axis));
      EXPECT_LE(last_first, on(points[p.first], axis));
      last_first = on(points[p.first], axis);
      EXPECT_TRUE(pairs.insert(std::minmax(p.first, p.second)).second) << "pair twice";
    }
    return pairs;
  }
};

Pairs cube_pairs(const std::vector<Vector3>& points, f32 radius) {
  const f32 d = 2 * radius;
  Pairs pairs;
  for (i32 i = 0; i < i32(points.size()); ++i) {
    for (i32 j = i + 1; j < i32(points.size()); ++j) {
      const Vector3 &a = points[i], &b = points[j];
      if (std::fabs(a.x - b.x) < d && std::fabs(a.y - b.y) < d && std::fabs(a.z - b.z) < d)
        pairs.insert({i, j});
    }
  }
  return pairs;
}

TEST_F(SpherePruneTest, RandomSetsMatchTheCubeTestOnEveryAxis) {
  std::mt19937 rng(77);
  for (const u32 n : {0u, 1u, 2u, 50u, 600u}) {
    for (const f32 radius : {0.5f, 3.0f}) {
      std::uniform_real_distribution<f32> coordinate(-20, 20);
      std::vector<Vector3> points;
      for (u32 i = 0; i < n; ++i) {
        // Some on a coarse lattice, so that equal coordinates and exact distances of 2r occur.
        if (i % 4 == 0)
          points.push_back({std::round(coordinate(rng)), std::round(coordinate(rng)), std::round(coordinate(rng) / 4)});
        else
          points.push_back({coordinate(rng), coordinate(rng), coordinate(rng) / 4});
      }
      const Pairs expected = cube_pairs(points, radius);
      for (i32 axis = 0; axis < 3; ++axis)
        EXPECT_EQ(prune(points, radius, axis), expected) << n << " " << radius << " " << axis;
    }
  }
}

TEST_F(SpherePruneTest, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<Vector3> points;
    f32 radius;
    Pairs expected;
  };
  const f32 NaN = std::numeric_limits<f32>::quiet_NaN();
  const Case cases[] = {
      {"exactly 2r apart on the sweep axis", {{0, 0, 0}, {2, 0, 0}}, 1, {}},
      {"a little less", {{0, 0, 0}, {1.99f, 0, 0}}, 1, {{0, 1}}},
      {"1.9r apart on each axis: the cubes overlap", {{0, 0, 0}, {1.9f, 1.9f, 1.9f}}, 1, {{0, 1}}},
      {"three coincident centres", {{4, 4, 4}, {4, 4, 4}, {4, 4, 4}}, 1, {{0, 1}, {0, 2}, {1, 2}}},
      {"radius 0", {{4, 4, 4}, {4, 4, 4}}, 0, {}},
      {"a negative radius", {{4, 4, 4}, {4, 4, 4}}, -1, {}},
      {"a NaN radius", {{4, 4, 4}, {4, 4, 4}}, NaN, {}},
      // The sentinel does not stop a run from FLT_MAX: FLT_MAX - FLT_MAX < d.
      {"centres at FLT_MAX", {{FLT_MAX, 0, 0}, {FLT_MAX, 0, 0}, {0, 0, 0}}, 1, {{0, 1}}},
      {"one at FLT_MAX", {{0, 0, 0}, {FLT_MAX, 0, 0}}, 1, {}},
      {"at -FLT_MAX and FLT_MAX", {{-FLT_MAX, 0, 0}, {FLT_MAX, 0, 0}}, FLT_MAX, {}},
  };
  for (const Case& c : cases) {
    for (i32 axis = 0; axis < 3; ++axis) {
      // The cases are written along x; turned so that x lies on the sweep axis.
      std::vector<Vector3> points;
      for (const Vector3& p : c.points)
        points.push_back(axis == 0 ? p : axis == 1 ? Vector3{p.z, p.x, p.y} : Vector3{p.y, p.z, p.x});
      EXPECT_EQ(prune(points, c.radius, axis), c.expected) << c.what << " " << axis;
    }
  }
}

// The call is timed as a whole and in its three steps.
TEST_F(SpherePruneTest, StepsAreTimedInTheirScopes) {
  prune({{0, 0, 0}, {1, 0, 0}}, 1, 0);
  Vector<ProfilerEvent> events(allocator);
  profiler.copy_events(events);
  std::string scopes;
  for (const ProfilerEvent& e : events)
    scopes += std::string(e.type == ProfilerEvent::BEGIN ? "+" : "-") + e.name + " ";
  EXPECT_EQ(scopes, "+sphere_prune +setup -setup +sort -sort +collide -collide -sphere_prune ");
}

// Centres that are not finite would break the sort's ordering: reported, and left out.
TEST_F(SpherePruneTest, CentresThatAreNotFiniteAreLeftOut) {
  const f32 NaN = std::numeric_limits<f32>::quiet_NaN(), INF = std::numeric_limits<f32>::infinity();
  const std::vector<Vector3> points = {{0, 0, 0}, {NaN, 0, 0}, {0.5f, 0, 0}, {0, INF, 0}, {0.2f, 0.1f, 0}};
  EXPECT_FATAL(prune(points, 1, 0), "sphere_prune: 2 of 5 centres are not finite and were left out");
  ReturningErrors returning;
  EXPECT_EQ(prune(points, 1, 0), (Pairs{{0, 2}, {0, 4}, {2, 4}}));
  EXPECT_EQ(prune(points, 1, 5), Pairs{});  // no such axis: reported, no pairs
}

}  // namespace
}  // namespace tundra::test
