/*
 * Checks the curve lookup and calculate_spatial against numbers worked out by hand. The emitters
 * share a range of 10 and the three curve tables below, so a case differs in position, listener
 * and channel count alone. A distance of 2 gives a volume of 0.8, and the expected speaker levels
 * are that volume shared out by direction.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/audio/spatial.h"
#include "tests/support/traced_test.h"

namespace tundra::audio {
namespace {

// Points are distance as a fraction of the range, then level. Volume is therefore 1 - distance /
// 10 for the emitters here.
const CurvePoint VOLUME[] = {{0.f, 1.f}, {1.f, 0.f}};
// Silent from a quarter of the range on: a distance of 1 is 0.1, which gives 1 - 0.1 / 0.25 = 0.6.
const CurvePoint LFE[] = {{0.f, 1.f}, {0.25f, 0.f}, {1.f, 0.f}};
const CurvePoint REVERB[] = {{0.f, 0.5f}, {0.75f, 1.f}, {1.f, 0.f}};

// A listener at the origin facing +y, z up, and an emitter of range 10.
const Listener LISTENER = {{0.f, 1.f, 0.f}, {0.f, 0.f, 1.f}, {0.f, 0.f, 0.f}};

Emitter emitter_at(f32 x, f32 y, f32 z) {
  // The point counts are written out by hand and must change together with the tables.
  return {{x, y, z}, 10.f, 1.f, {VOLUME, 2}, {LFE, 3}, {REVERB, 3}};
}

TEST(SpatialTest, CurvesAreLinearBetweenTheirPointsAndHeldOutside) {
  struct Case {
    f32 distance, volume, lfe, reverb;
  } cases[] = {{0.f, 1.f, 1.f, 0.5f},     {0.25f, 0.75f, 0.f, 2.f / 3},  {0.75f, 0.25f, 0.f, 1.f},
               {1.f, 0.f, 0.f, 0.f},      {0.125f, 0.875f, 0.5f, 7.f / 12}, {1.5f, 0.f, 0.f, 0.f},
               {-1.f, 1.f, 1.f, 0.5f}};
  // Reverb at 0.25 lies a third of the way from 0.5 to 1, hence 2/3; at 0.125 it is a sixth of the
  // way, hence 7/12.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    EXPECT_FLOAT_EQ((Curve{VOLUME, 2}.at(c.distance)), c.volume);
    EXPECT_FLOAT_EQ((Curve{LFE, 3}.at(c.distance)), c.lfe);
    EXPECT_FLOAT_EQ((Curve{REVERB, 3}.at(c.distance)), c.reverb);
  }
  // Through the calculation, with the distance scaled by the range: 7.5 of 10 is 0.75.
  SpatialLevels out;
  calculate_spatial(LISTENER, emitter_at(0.f, 7.5f, 0.f), 6, out);
  EXPECT_FLOAT_EQ(out.distance, 7.5f);
  EXPECT_FLOAT_EQ(out.levels[2], 0.25f);  // centre speaker
  EXPECT_FLOAT_EQ(out.levels[3], 0.f);    // LFE
  EXPECT_FLOAT_EQ(out.reverb_level, 1.f);
  calculate_spatial(LISTENER, emitter_at(0.f, 1.f, 0.f), 6, out);
  EXPECT_FLOAT_EQ(out.levels[3], 0.6f);
}

TEST(SpatialTest, PanningIsConstantPowerBetweenTheSpeakersAroundTheEmitter) {
  // The level of two speakers sharing the power equally, since h * h + h * h = 1.
  const f32 h = std::sqrt(0.5f);
  struct Case {
    const char* what;
    f32 x, y, z;
    u32 channels;
    f32 levels[8];
  } cases[] = {
      {"right on stereo", 2.f, 0.f, 0.f, 2, {0.f, 0.8f}},
      {"left on stereo", -2.f, 0.f, 0.f, 2, {0.8f, 0.f}},
      {"ahead on stereo", 0.f, 2.f, 0.f, 2, {0.8f * h, 0.8f * h}},
      {"behind on stereo", 0.f, -2.f, 0.f, 2, {0.8f * h, 0.8f * h}},
      {"above counts as ahead", 0.f, 0.f, 2.f, 2, {0.8f * h, 0.8f * h}},
      {"at the listener", 0.f, 0.f, 0.f, 2, {h, h}},
      {"anywhere on mono", 2.f, 0.f, 0.f, 1, {0.8f}},
      {"ahead on quad", 0.f, 2.f, 0.f, 4, {0.8f * h, 0.8f * h, 0.f, 0.f}},
      {"behind right on quad", 1.41421356f, -1.41421356f, 0.f, 4, {0.f, 0.f, 0.f, 0.8f}},
      {"ahead on 5.1", 0.f, 2.f, 0.f, 6, {0.f, 0.f, 0.8f, 0.2f, 0.f, 0.f}},
      {"right on 7.1", 2.f, 0.f, 0.f, 8, {0.f, 0.f, 0.f, 0.2f, 0.f, 0.f, 0.f, 0.8f}},
      {"at or past the range", 0.f, 10.f, 0.f, 2, {0.f, 0.f}},
      {"past the range", 30.f, 0.f, 0.f, 2, {0.f, 0.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpatialLevels out;
    calculate_spatial(LISTENER, emitter_at(c.x, c.y, c.z), c.channels, out);
    // Compares just the channels asked for. On 5.1 and 7.1, index 3 is the LFE, which follows its
    // own curve and not the panning: 1 - 0.2 / 0.25 = 0.2.
    for (u32 d = 0; d < c.channels; ++d)
      EXPECT_NEAR(out.levels[d], c.levels[d], 1e-6f) << d;
    EXPECT_EQ(out.doppler_factor, 1.f);
    EXPECT_EQ(out.direct_low_pass, 1.f);
    EXPECT_EQ(out.reverb_low_pass, 1.f);
  }
  // Between two speakers the power stays that of the volume: 30 degrees right of ahead on quad
  // lies 75 of the 90 degrees from the front left to the front right speaker.
  SpatialLevels out;
  calculate_spatial(LISTENER, emitter_at(std::sin(0.5236f), std::cos(0.5236f), 0.f), 4, out);
  EXPECT_NEAR(out.levels[0] * out.levels[0] + out.levels[1] * out.levels[1], 0.9f * 0.9f, 1e-5f);
  EXPECT_NEAR(out.levels[1], 0.9f * std::sin(75.f / 90 * 3.14159265f / 2), 1e-5f);
}

TEST(SpatialTest, TheListenersOrientationTurnsTheScene) {
  // Facing +x with z up, the listener's right is -y.
  const Listener turned = {{1.f, 0.f, 0.f}, {0.f, 0.f, 1.f}, {5.f, 5.f, 0.f}};
  SpatialLevels out;
  // The emitter is 2 units from the listener towards -y, so its whole 0.8 belongs to the right
  // speaker.
  calculate_spatial(turned, emitter_at(5.f, 3.f, 0.f), 2, out);
  EXPECT_NEAR(out.levels[0], 0.f, 1e-6f);
  EXPECT_NEAR(out.levels[1], 0.8f, 1e-6f);
}

}  // namespace
}  // namespace tundra::audio
