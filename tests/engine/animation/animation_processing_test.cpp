/*
 * Checks the maths on animation curves against hand-traced numbers, closed formulas and a slower
 * reference. The fixture turns lists of keys into sorted channels on the test's allocator. The
 * tests then follow the order in which the functions build on each other: finding the keys around
 * a time, sampling, measuring the error of a fit, and fitting. After these come operations on
 * whole curves, such as time range, shift and remap. A second fixture derived from the first sends
 * curves through an archive in memory, then feeds the reader damaged bytes whose offsets are
 * counted from the layout of the intact ones.
 */
#include "engine/animation/animation_processing.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "tests/engine/animation/curve_keys.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

namespace ap = animation_processing;


// Builds channels from literal key lists. The lists are written in time order, and two keys may
// share a time, which makes a step.
class AnimationProcessingTest : public TracedTest {
protected:
  // Keys are appended at the end, so keys with equal times stay in the order listed. At a step
  // that order decides which value comes before the jump and which after.
  PositionChannel positions(const std::vector<PKey>& keys) {
    PositionChannel c(allocator);
    for (const PKey& k : keys)
      c.insert_at(c.size(), k.t, k.v);
    // The list is in order already, so the channel is declared sorted. Serialising refuses a
    // channel that is not in that state.
    c.mark_sorted();
    return c;
  }
  // Values go in as given, neither normalised nor turned to one hemisphere, so tests can store
  // quaternions of length 2 or 0 and alternating signs.
  RotationChannel rotations(const std::vector<RKey>& keys) {
    RotationChannel c(allocator);
    for (const RKey& k : keys)
      c.insert_at(c.size(), k.t, k.q);
    c.mark_sorted();
    return c;
  }
  // Samples of x = f(t) at 30 Hz over [0, seconds].
  template <class F> PositionChannel sampled(f32 seconds, F f) {
    std::vector<PKey> keys;
    // The end is included: 1 second gives 31 keys, the last at 30 / 30 = 1 exactly.
    for (int i = 0; i <= int(seconds * 30); ++i) {
      const f32 t = f32(i) / 30.0f;
      keys.push_back({t, f(t)});
    }
    return positions(keys);
  }
  // One track "name" with these channels.
  void add_track(AnimationCurves& c, const char* name, const std::vector<PKey>& p, const std::vector<RKey>& r) {
    // The qualifier is needed: this member hides the free function of the same name, so a plain
    // call would look no further than the member.
    test::add_track(c, allocator, name, p, r);
  }
  // Keeps the key times without the values, repeated times included, so that the structure of a
  // fit can be compared with a plain list.
  static std::vector<f32> times(const PositionChannel& c) {
    std::vector<f32> t;
    for (const auto& e : c)
      t.push_back(e.key);
    return t;
  }
};

// The results are key indices. On a key or outside the channel both are the same index, and
// between two keys they are neighbours.
TEST_F(AnimationProcessingTest, FindKeysBracketsTheTime) {
  // The keys at time 1 have the indices 1 and 2. For 1.5 the lower key must be index 2, the later
  // of the two, or sampling would start from the value before the step.
  const PositionChannel c = positions({{0, {}}, {1, {}}, {1, {}}, {2, {}}, {4, {}}});
  struct Case {
    f32 t;
    u32 lo, hi;
  } cases[] = {{-1, 0, 0}, {0, 0, 0}, {0.5f, 0, 1}, {1.5f, 2, 3}, {2, 3, 3}, {3, 3, 4}, {4, 4, 4}, {9, 4, 4}};
  for (const Case& k : cases) {
    u32 lo, hi;
    ap::find_keys(c, k.t, lo, hi);
    EXPECT_EQ(lo, k.lo) << k.t;
    EXPECT_EQ(hi, k.hi) << k.t;
  }
  const PositionChannel one = positions({{1, {}}});
  // Starting at 9, an index the channel does not have, shows that both results are written even
  // when there is one key.
  u32 lo = 9, hi = 9;
  ap::find_keys(one, 3.0f, lo, hi);
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 0u);
}

// The time 0.5 is a quarter of the way from 0 to 2, so (2, 4, -6) gives (0.5, 1, -1.5).
TEST_F(AnimationProcessingTest, LinearSamplingInterpolatesAndNormalisesRotations) {
  const PositionChannel p = positions({{0, {0, 0, 0}}, {2, {2, 4, -6}}});
  const Vector3 v = ap::sample_linear(p, 0.5f);
  EXPECT_FLOAT_EQ(v.x, 0.5f);
  EXPECT_FLOAT_EQ(v.y, 1.0f);
  EXPECT_FLOAT_EQ(v.z, -1.5f);

  const f32 s = std::sqrt(0.5f);
  // Halfway from the identity to a quarter turn about z, given in the far hemisphere: the
  // interpolation takes the short way (from the negated first key) and is normalised.
  const RotationChannel r = rotations({{0, IDENTITY}, {1, {0, 0, -s, -s}}});
  // Halfway between (0, 0, 0, -1) and (0, 0, -s, -s) lies z = -0.354, w = -0.854 with length
  // 0.924. Dividing by that length gives -0.383 and -0.924, the negated sine and cosine of pi / 8.
  const Quaternion q = ap::sample_linear(r, 0.5f);
  const f32 c = std::cos(f32(M_PI) / 8), n = std::sin(f32(M_PI) / 8);
  EXPECT_NEAR(q.z, -n, 1e-6f);
  EXPECT_NEAR(q.w, -c, 1e-6f);
  // A key is returned as stored, unnormalised.
  const RotationChannel raw = rotations({{0, {0, 0, 0, 2}}, {1, {0, 0, 0, 2}}});
  EXPECT_EQ(ap::sample_linear(raw, 0.0f).w, 2.0f);
  // A zero interpolation is the identity.
  const RotationChannel zero = rotations({{0, {0, 0, 0, 0}}, {1, {0, 0, 0, 0}}});
  // A blend of length 0 cannot be normalised: dividing by the length would put NaN into the pose.
  const Quaternion z = ap::sample_linear(zero, 0.5f);
  EXPECT_EQ(z.w, 1.0f);
  EXPECT_EQ(z.x, 0.0f);
}

// The tangent at a key is half the difference of its two neighbours, whatever the spacing of their
// times. The expected values are worked out in double from the Hermite basis, apart from the code
// under test.
TEST_F(AnimationProcessingTest, HermiteIsTheUniformCatmullRomSegment) {
  const Vector3 p0 = {0, 1, 2}, p1 = {1, -1, 0}, p2 = {3, 2, 1}, p3 = {7, 0, -4};
  for (f32 t : {2.0f, 2.25f, 2.5f, 3.0f}) {
    const Vector3 v = ap::hermite(p0, p1, p2, p3, 2.0f, 3.0f, t);
    // For x at t = 2.5, u is 0.5 and the weights are 0.5, 0.125, 0.5 and -0.125. That gives 1 *
    // 0.5 + 1.5 * 0.125 + 3 * 0.5 - 3 * 0.125 = 1.8125.
    const double u = t - 2.0, h00 = 2 * u * u * u - 3 * u * u + 1, h10 = u * u * u - 2 * u * u + u,
                 h01 = 3 * u * u - 2 * u * u * u, h11 = u * u * u - u * u;
    const double a[3] = {p0.x, p0.y, p0.z}, b[3] = {p1.x, p1.y, p1.z}, c[3] = {p2.x, p2.y, p2.z},
                 d[3] = {p3.x, p3.y, p3.z};
    const f32 got[3] = {v.x, v.y, v.z};
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(got[i], b[i] * h00 + (c[i] - a[i]) * 0.5 * h10 + (d[i] - b[i]) * 0.5 * h11 + c[i] * h01, 1e-5)
          << t << " " << i;
  }
  // Both ends are the keys exactly.
  EXPECT_EQ(ap::hermite(p0, p1, p2, p3, 2.0f, 3.0f, 2.0f).x, 1.0f);
  EXPECT_EQ(ap::hermite(p0, p1, p2, p3, 2.0f, 3.0f, 3.0f).x, 3.0f);
}

TEST_F(AnimationProcessingTest, HermiteSamplingRepeatsTheEndsAndKeepsOneHemisphere) {
  // The last two keys share time 2 with the values 1 and 5. Past the end the very last key counts,
  // so time 9 gives 5. Before the start the first key is held.
  const PositionChannel p = positions({{0, {0, 0, 0}}, {1, {1, 0, 0}}, {2, {1, 0, 0}}, {2, {5, 0, 0}}});
  EXPECT_EQ(ap::sample_hermite(p, -1.0f).x, 0.0f);
  EXPECT_EQ(ap::sample_hermite(p, 1.0f).x, 1.0f);
  EXPECT_EQ(ap::sample_hermite(p, 9.0f).x, 5.0f);
  // First segment: (k0, k0, k1, k2).
  EXPECT_FLOAT_EQ(ap::sample_hermite(p, 0.5f).x,
                  ap::hermite(Vector3{0, 0, 0}, Vector3{0, 0, 0}, Vector3{1, 0, 0}, Vector3{1, 0, 0}, 0, 1, 0.5f).x);

  // The same rotations with alternating signs sample like the consistent ones.
  const f32 s = std::sqrt(0.5f);
  const RotationChannel a = rotations({{0, IDENTITY}, {1, {0, 0, s, s}}, {2, {0, 0, 1, 0}}});
  // The second key is the negated one of a, which is the same rotation. The samples must agree in
  // sign as well, so at 1.5 s the result follows the hemisphere of the identity key and not that
  // of the negated key its segment starts from.
  const RotationChannel b = rotations({{0, IDENTITY}, {1, {0, 0, -s, -s}}, {2, {0, 0, 1, 0}}});
  for (f32 t : {0.25f, 0.5f, 1.5f}) {
    const Quaternion x = ap::sample_hermite(a, t), y = ap::sample_hermite(b, t);
    EXPECT_FLOAT_EQ(x.z, y.z) << t;
    EXPECT_FLOAT_EQ(x.w, y.w) << t;
  }
}

TEST_F(AnimationProcessingTest, ErrorMeasureSkipsShortIntervalsAndFindsTheWorstPoint) {
  const PositionChannel line = sampled(1.0f, [](f32 t) { return Vector3{t, 0, 0}; });
  // With the end keys repeated, both tangents are 0.5 where the ramp has 1. The curve is 0.5u +
  // 1.5u^2 - u^3, so it differs from the ramp by u(u - 0.5)(u - 1). That is largest near u = 0.21,
  // at 0.0481, and 0 in the middle.
  const PositionChannel ends = positions({{0, {0, 0, 0}}, {1, {1, 0, 0}}});
  // The two-key curve eases in and out: it lags the ramp by up to about 4.8 % of the rise.
  const f32 lag = ap::position_error(line, ends, 0.0f, 1.0f);
  EXPECT_GT(lag, 0.045f);
  EXPECT_LT(lag, 0.049f);
  // Below 1/30 s nothing is measured.
  EXPECT_EQ(ap::position_error(line, ends, 0.0f, 0.033f), 0.0f);
  // q against -q is no error (up to the rounding of the normalisation), and two samples q, -q
  // fit to their ends.
  const RotationChannel q = rotations({{0, {0, 0, 0.6f, 0.8f}}, {1, {0, 0, 0.6f, 0.8f}}});
  // Compared component by component these unit quaternions would be 2 apart, although they are the
  // same rotation.
  const RotationChannel minus_q = rotations({{0, {0, 0, -0.6f, -0.8f}}, {1, {0, 0, -0.6f, -0.8f}}});
  EXPECT_LT(ap::rotation_error(q, minus_q, 0.0f, 1.0f), 1e-6f);
  RotationChannel f(allocator);
  ap::fit_rotations(rotations({{0, {0, 0, 0.6f, 0.8f}}, {1, {0, 0, -0.6f, -0.8f}}}), f, 1e-6f);
  ASSERT_EQ(f.size(), 2u);
  // The sample held w = -0.8. The fit turned it to the hemisphere of the first key, so the curve
  // between the two stays put.
  EXPECT_EQ(f.entry(1).value.w, 0.8f);
}

// Fitting starts from the first and last sample and halves intervals that miss the tolerance. The
// expected times therefore show exactly which splits were made.
TEST_F(AnimationProcessingTest, FittingKeepsEndsAndStepsAndRefinesUntilWithinTolerance) {
  const PositionChannel constant = sampled(2.0f, [](f32) { return Vector3{3, 2, 1}; });
  // Two keys miss this ramp by up to 0.048, which passes at 0.05 but not at 0.04. With a key at
  // 0.5 the largest miss is about 0.037, so a single split is enough at 0.04.
  const PositionChannel ramp = sampled(1.0f, [](f32 t) { return Vector3{t, 0, 0}; });
  // Both sides of the step are constant and are met exactly, so even tolerance 0 adds no
  // midpoints.
  const PositionChannel step = positions({{0, {0, 0, 0}}, {0.5f, {0, 0, 0}}, {0.5f, {1, 0, 0}}, {1, {1, 0, 0}}});
  // The whole channel lasts 0.03 s, less than 1/30 s. Nothing is measured in it, so the middle key
  // is dropped although its value is far from the line between the ends.
  const PositionChannel shorts = positions({{0, {0, 0, 0}}, {0.02f, {1, 0, 0}}, {0.03f, {-1, 0, 0}}});
  // The single key becomes both the first and the last one, so the fit still has two ends.
  const PositionChannel single = positions({{0.5f, {1, 2, 3}}});
  struct Case {
    const char* what;
    const PositionChannel* sampled;
    f32 tolerance;
    std::vector<f32> times;
  } cases[] = {
      {"a constant channel keeps its ends", &constant, 1e-5f, {0, 2}},
      {"a ramp within the lag keeps its ends", &ramp, 0.05f, {0, 1}},
      {"a ramp below the lag gets midpoints", &ramp, 0.04f, {0, 0.5f, 1}},
      {"a step: four keys at its time", &step, 0.0f, {0, 0.5f, 0.5f, 0.5f, 0.5f, 1}},
      {"segments under 1/30 s are never split, even at tolerance 0", &shorts, 0.0f, {0, 0.03f}},
      {"one key gives two", &single, 0.0f, {0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    PositionChannel f(allocator);
    ap::fit_positions(*c.sampled, f, c.tolerance);
    EXPECT_EQ(times(f), c.times) << c.what;
    EXPECT_TRUE(f.is_sorted()) << c.what;
  }
  // The step's keys hold the old value twice, then the new one twice.
  PositionChannel f(allocator);
  // Doubling the keys keeps the tangents on each side from seeing across the jump. The segment
  // that ends at the step has the second old key as its next neighbour. With one old key that
  // neighbour would be the new value, and the curve would bend before the step.
  ap::fit_positions(positions({{0, {0, 0, 0}}, {0.5f, {0, 0, 0}}, {0.5f, {1, 0, 0}}, {1, {2, 0, 0}}}), f, 1.0f);
  ASSERT_EQ(f.size(), 6u);
  const f32 xs[] = {0, 0, 0, 1, 1, 2};
  for (u32 i = 0; i < 6; ++i)
    EXPECT_EQ(f.entry(i).value.x, xs[i]) << i;
}

TEST_F(AnimationProcessingTest, FittedCurvesStayWithinToleranceAtTheMeasuredPoints) {
  const PositionChannel wave = sampled(3.0f, [](f32 t) { return Vector3{std::sin(3 * t), t * t, std::cos(5 * t)}; });
  // Tolerance 0 can be met because intervals under 1/30 s measure 0. Halving 3 s seven times gives
  // 0.0234 s, so splitting ends there at the latest.
  for (f32 tolerance : {0.1f, 0.01f, 0.001f, 0.0f}) {
    PositionChannel f(allocator);
    ap::fit_positions(wave, f, tolerance);
    for (u32 i = 0; i + 1 < f.size(); ++i)
      EXPECT_LE(ap::position_error(wave, f, f.entry(i).key, f.entry(i + 1).key), tolerance) << tolerance;
  }
  // Rotations about z, sampled with flipping signs; each fitted key is in the hemisphere of the
  // key before it when it was made.
  std::vector<RKey> keys;
  for (int i = 0; i <= 60; ++i) {
    // The time a is also the half angle, so the turn grows to 4 radians at 2 s. The odd samples
    // are negated, which leaves the rotation as it is.
    const f32 a = f32(i) / 30.0f, sign = i % 2 ? -1.0f : 1.0f;
    keys.push_back({a, {0, 0, sign * std::sin(a), sign * std::cos(a)}});
  }
  const RotationChannel r = rotations(keys);
  RotationChannel f(allocator);
  ap::fit_rotations(r, f, 0.001f);
  EXPECT_GT(f.size(), 2u);
  for (u32 i = 0; i + 1 < f.size(); ++i)
    EXPECT_LE(ap::rotation_error(r, f, f.entry(i).key, f.entry(i + 1).key), 0.001f);
  // The last sample has w = cos(2) = -0.416. When it was made a key, the key before it was the
  // identity at time 0, so it was negated and w became positive.
  EXPECT_GT(f.entry(f.size() - 1).value.w, 0.0f);
}

// A split changes the curve over the two intervals on each side of the new key (the tangents
// reach that far), so fitting must measure those again. The oracle refits from the ends, measuring
// every interval after every split: both must split at the same times, on curves with sharp
// changes a few intervals past earlier splits.
TEST_F(AnimationProcessingTest, FittingSplitsAsIfEveryIntervalWereMeasuredAfterEachSplit) {
  // The seed is fixed, so a failing data number can be run again with the same steps.
  std::mt19937 random(7);
  std::uniform_real_distribution<f32> jump(-1.0f, 1.0f);
  for (int data = 0; data < 20; ++data) {
    // A wave with a few sharp steps between neighbouring samples.
    f32 steps[4];
    for (f32& s : steps)
      s = jump(random) * 4.0f;
    const PositionChannel wave = sampled(3.0f, [&](f32 t) {
      f32 x = std::sin(2 * t);
      // Each jump is up to 4 either way and stays in force after its time, so the wave leaps just
      // after 0.6, 1.2, 1.8 and 2.4 s. Such leaps make the error of an interval change strongly
      // when a key nearby is added.
      for (int k = 0; k < 4; ++k)
        x += t > 0.6f * f32(k + 1) ? steps[k] : 0.0f;
      return Vector3{x, 0.5f * x, 0};
    });
    const f32 tolerance = 0.01f;
    PositionChannel fitted(allocator);
    ap::fit_positions(wave, fitted, tolerance);

    PositionChannel oracle = positions({{wave.entry(0).key, wave.entry(0).value},
                                        {wave.entry(wave.size() - 1).key, wave.entry(wave.size() - 1).value}});
    // Each round measures all intervals and halves the worst, the earliest one if errors are
    // equal. It ends because intervals under 1/30 s measure 0, which is not above the tolerance.
    for (;;) {
      u32 m = 0;
      f32 worst = 0.0f;
      for (u32 i = 0; i + 1 < oracle.size(); ++i) {
        const f32 e = ap::position_error(wave, oracle, oracle.entry(i).key, oracle.entry(i + 1).key);
        if (e > worst)
          worst = e, m = i;
      }
      if (!(worst > tolerance))
        break;
      const f32 t = (oracle.entry(m).key + oracle.entry(m + 1).key) / 2.0f;
      // The time lies between the keys m and m + 1, so inserting at m + 1 keeps the order and the
      // channel may be declared sorted again.
      oracle.insert_at(m + 1, t, ap::sample_linear(wave, t));
      oracle.mark_sorted();
    }
    ASSERT_EQ(times(fitted), times(oracle)) << "data " << data;
  }
}

TEST_F(AnimationProcessingTest, FitUsesEachTracksToleranceAndRefusesWhatCannotEnd) {
  AnimationCurves sampled(allocator);
  // Both tracks get the same ramp, so a difference in their key counts can come from nothing but
  // the tolerances.
  const std::vector<PKey> ramp = {{0, {0, 0, 0}}, {0.5f, {0.5f, 0, 0}}, {1, {1, 0, 0}}};
  add_track(sampled, "loose", ramp, {{0, IDENTITY}});
  add_track(sampled, "tight", ramp, {{0, IDENTITY}});
  sampled._markers.insert_at(0, 0.5f, String(allocator, "hit"));

  Tolerances tolerances(allocator);
  // The entry with the empty name serves tracks without one of their own, here "loose". Its 0.1 is
  // above the ramp's miss of 0.048, so two keys are enough, while 0.001 for "tight" forces splits.
  tolerances[String(allocator, "")] = {0.1f, 0.1f, true, true};
  tolerances[String(allocator, "tight")] = {0.001f, 0.1f, true, true};
  {
    AnimationCurves fitted(allocator);
    ap::fit(sampled, fitted, tolerances);
    ASSERT_EQ(fitted._positions.size(), 2u);
    EXPECT_EQ(fitted._positions[0].size(), 2u);
    EXPECT_GT(fitted._positions[1].size(), 2u);
    EXPECT_EQ(fitted._rotations[0].size(), 2u);
    // Adding a track made a parameter channel for it, but fitting passes none on. Markers are
    // kept.
    EXPECT_TRUE(fitted._parameters.empty());
    EXPECT_EQ(fitted._names[1], String("tight"));
    EXPECT_EQ(fitted._markers.size(), 1u);
  }
  struct Case {
    const char* what;
    Tolerance tolerance;
    const char* message;
  } refused[] = {
      {"negative", {-0.1f, 0.1f, true, true},
       "Assertion failed: tolerance.position >= 0.0f && tolerance.rotation >= 0.0f\n"
       "Tolerance (-0.1, 0.1) of track tight: tolerances are numbers of 0 or more"},
      {"NaN", {0.1f, std::numeric_limits<f32>::quiet_NaN(), true, true},
       "Assertion failed: tolerance.position >= 0.0f && tolerance.rotation >= 0.0f\n"
       "Tolerance (0.1, nan) of track tight: tolerances are numbers of 0 or more"},
  };
  // A negative tolerance could not be met by any number of splits, since even an error of 0 is
  // above it. NaN is caught by the same condition, because it compares false with 0.
  for (const Case& c : refused) {
    tolerances[String(allocator, "tight")] = c.tolerance;
    AnimationCurves fitted(allocator);
    EXPECT_FATAL(ap::fit(sampled, fitted, tolerances), c.message) << c.what;
  }
  {
    PositionChannel f(allocator);
    EXPECT_FATAL(ap::fit_positions(positions(ramp), f, -1.0f),
                 "Assertion failed: tolerance >= 0.0f\nThe tolerance -1 is not 0 or more");
  }
  // Neither track has an entry here and there is none with the empty name to fall back on.
  Tolerances none(allocator);
  none[String(allocator, "other")] = {0.1f, 0.1f, true, true};
  AnimationCurves fitted(allocator);
  EXPECT_FATAL(ap::fit(sampled, fitted, none), "No tolerance specified.");
}

TEST_F(AnimationProcessingTest, TimeRangeAndShift) {
  AnimationCurves c(allocator);
  f32 start, end;
  // Without keys the range comes back inverted, with start above end. A caller can tell it from a
  // real range by that.
  ap::time_range(c, start, end);
  EXPECT_EQ(start, FLT_MAX);
  EXPECT_EQ(end, -FLT_MAX);

  // The earliest and the latest key are both rotation keys, of different tracks, so a range taken
  // from positions or from one track alone would be too short.
  add_track(c, "a", {{0.5f, {}}, {2, {}}}, {{0.25f, IDENTITY}});
  add_track(c, "b", {{1, {}}}, {{1, IDENTITY}, {3, IDENTITY}});
  c._markers.insert_at(0, 1.5f, String(allocator, "m"));
  ap::time_range(c, start, end);
  EXPECT_EQ(start, 0.25f);
  EXPECT_EQ(end, 3.0f);
  // The offset is added to each time, markers included: the end goes from 3 to 2.75 and the marker
  // from 1.5 to 1.25.
  ap::shift_times(c, -start);
  EXPECT_EQ(c._positions[0].entry(0).key, 0.25f);
  EXPECT_EQ(c._rotations[0].entry(0).key, 0.0f);
  EXPECT_EQ(c._rotations[1].entry(1).key, 2.75f);
  EXPECT_EQ(c._markers.entry(0).key, 1.25f);

  // A track with only a parameter channel has no position or rotation keys.
  add_track(c, "camera_fov", {}, {});
  EXPECT_FATAL(ap::time_range(c, start, end),
               "Assertion failed: p.size() > 0\nTrack camera_fov has no position keys");
}

TEST_F(AnimationProcessingTest, RemapFollowsTheBonesAndGivesMissingOnesTheIdentity) {
  AnimationCurves c(allocator);
  add_track(c, "hand", {{0, {1, 2, 3}}, {1, {4, 5, 6}}}, {{0, {0, 1, 0, 0}}});
  add_track(c, "prop", {{0, {9, 9, 9}}}, {{0, IDENTITY}});
  // A second track with a name already used. Lookup takes the first, so the remapped hand has two
  // keys and not this one.
  add_track(c, "hand", {{0, {7, 7, 7}}}, {{0, IDENTITY}});
  c._markers.insert_at(0, 0.5f, String(allocator, "m"));

  EXPECT_EQ(ap::find_track(c, String("hand")), 0);
  EXPECT_EQ(ap::find_track(c, String("prop")), 1);
  // Names are compared with case, and -1 stands for no track.
  EXPECT_EQ(ap::find_track(c, String("Hand")), -1);

  Vector<String> bones(allocator);
  for (const char* b : {"root", "hand"}) {
    bones.push_back(String(b));
    bones.back().set_allocator(allocator);
  }
  AnimationCurves r(allocator);
  ap::remap_tracks(c, r, bones);
  // There is one track for each bone, in bone order, so a track index can be used as a bone index.
  // "prop" is no bone and falls away.
  ASSERT_EQ(r._names.size(), 2u);
  EXPECT_EQ(r._names[0], String("root"));
  ASSERT_EQ(r._positions[0].size(), 1u);
  // A bone without a track gets one key at time 0 in both channels, at the origin and unrotated,
  // so later steps find a first key.
  EXPECT_EQ(r._positions[0].entry(0).key, 0.0f);
  EXPECT_EQ(r._positions[0].entry(0).value.x, 0.0f);
  ASSERT_EQ(r._rotations[0].size(), 1u);
  EXPECT_EQ(r._rotations[0].entry(0).value.w, 1.0f);
  ASSERT_EQ(r._positions[1].size(), 2u);
  EXPECT_EQ(r._positions[1].entry(1).value.z, 6.0f);
  EXPECT_EQ(r._rotations[1].entry(0).value.y, 1.0f);
  EXPECT_TRUE(r._parameters.empty());
  EXPECT_EQ(r._markers.size(), 1u);
}

class CurvesArchiveTest : public AnimationProcessingTest {
protected:
  std::string serialized(const AnimationCurves& c) {
    auto* out = allocator.make_new<MemoryOutputBuffer>(allocator);
    // The shared pointer owns the buffer. The plain pointer stays usable after the archive is gone
    // because this one lives to the end of the function.
    SharedPtr<OutputBuffer> buffer(out, allocator);
    {
      OutputArchive archive(buffer, allocator);
      c.serialize(archive);
    }
    // The result of flush() is the size, which makes the string long enough for copy_to() to fill.
    std::string bytes(out->flush(), '\0');
    out->copy_to(bytes.data());
    return bytes;
  }
  std::string deserialize(const std::string& bytes, AnimationCurves& c) {
    InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())),
                                           allocator),
                    allocator);
    const char* problem = c.deserialize(in);
    // Null means success and is turned into "", as a std::string cannot be made from a null
    // pointer.
    return problem ? problem : "";
  }
};

TEST_F(CurvesArchiveTest, RoundTripIsExactAndDamagedDataIsRefused) {
  AnimationCurves c(allocator);
  add_track(c, "camera", {{0, {1, 2, 3}}, {0.5f, {4, 5, 6}}, {0.5f, {7, 8, 9}}}, {{0, {0.1f, 0.2f, 0.3f, 0.9f}}});
  add_track(c, "", {}, {});
  c._parameters[0].insert_at(0, 0.25f, 0.7853982f);
  c._parameters[0].mark_sorted();
  c._markers.insert_at(0, 0.5f, String(allocator, "cut"));

  const std::string bytes = serialized(c);
  // names (4 + 4 + 6 + 4), positions (4 + 4 + 48 + 4), rotations (4 + 4 + 20 + 4), parameters
  // (4 + 4 + 8 + 4), markers (4 + 4 + 4 + 3)
  EXPECT_EQ(bytes.size(), 18u + 60u + 32u + 20u + 15u);
  AnimationCurves back = AnimationCurves(allocator);
  EXPECT_EQ(deserialize(bytes, back), "");
  // Comparing the bytes covers the whole of the curves. The checks below then show that the fields
  // also read back in their right places.
  EXPECT_EQ(serialized(back), bytes);
  ASSERT_EQ(back._names.size(), 2u);
  EXPECT_EQ(back._names[0], String("camera"));
  EXPECT_TRUE(back._positions[0].is_sorted());
  EXPECT_EQ(back._positions[0].entry(2).value.z, 9.0f);
  EXPECT_EQ(back._parameters[0].entry(0).value, 0.7853982f);
  EXPECT_EQ(back._markers.entry(0).value, String("cut"));

  // Serialising an unsorted channel is refused.
  c._positions[1].insert(1.0f, Vector3{});
  // The channel holds one key, so its order cannot be wrong. It is refused because insert() leaves
  // it unsorted until it is sorted or marked.
  EXPECT_FATAL(serialized(c), "Assertion failed: channel.is_sorted()\nSortMap not sorted");

  // Offsets follow the sizes above: names fill bytes 0 to 17, the position track count is at 18,
  // the first key count at 22 and the first key time at 26. In the handmade cases a count can look
  // possible: 2 names fit into 8 bytes as two empty ones, but "abcd" uses them up.
  struct Case {
    const char* what;
    std::string bytes;
    const char* problem;
  } damaged[] = {
      {"a key count beyond the bytes", bytes.substr(0, 22) + std::string("\xff\xff\x00\x00", 4) + bytes.substr(26),
       "a key count beyond the data"},
      {"keys out of time order",
       [&] {
         std::string b = bytes;
         const f32 late = 9.0f;
         // The first key moves to 9 s while the next one stays at 0.5 s.
         memcpy(b.data() + 26, &late, 4);
         return b;
       }(),
       "key times out of order"},
      {"a name longer than the data", std::string("\x01\0\0\0\x09\0\0\0abc", 11), "a name beyond the data"},
      {"cut after the rotations", bytes.substr(0, 18 + 60 + 32), "a track count beyond the data"},
      // Counts within the bytes left, whose earlier entries take the bytes of the later ones.
      {"a name that takes the next name's length", std::string("\x02\0\0\0\x04\0\0\0abcd", 12),
       "a name beyond the data"},
      {"a track whose keys take the next track's count",
       std::string("\0\0\0\0\x02\0\0\0\x01\0\0\0", 12) + std::string(16, '\0'), "a key count beyond the data"},
      {"a marker whose name takes the next marker's length",
       std::string(16, '\0') + std::string("\x02\0\0\0\0\0\0\0\x04\0\0\0abcd", 16) + std::string(4, '\0'),
       "a marker name beyond the data"},
  };
  // Damage is reported through the returned text and raises no fatal error, so it is up to the
  // caller to report it.
  for (const Case& d : damaged) {
    AnimationCurves x(allocator);
    EXPECT_EQ(deserialize(d.bytes, x), d.problem) << d.what;
  }
}

}  // namespace
}  // namespace tundra::test
