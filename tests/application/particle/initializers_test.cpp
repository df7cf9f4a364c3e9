/*
 * Runs particle initializers over small clouds and checks the values they write and the random
 * numbers they use up. A test compiles effect text through the fixture and hands the block to a
 * TestCloud, whose spawn adds particles at the end and runs the initializers in their listed
 * order. The random state goes in by reference, so comparing it afterwards with a counted number
 * of generator steps shows how many draws were made. The last tests cover removing a particle and
 * the messages of effects that are refused.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/application/particle/particle_fixture.h"

namespace tundra {
namespace {

using particle_tools::lcg;
using test::identity;
using test::TestCloud;
using test::translation;

// An effect of one cloud of capacity 8 with the given channels and initializers.
std::string effect(const std::string& channels, const std::string& initializers) {
  return "clouds = [{ capacity = 8 " + channels + " initializers = [" + initializers + "] }]";
}
// The order matters: the enum below indexes these channels, vector3 ones first, and
// TestCloud::offset adds up the sizes of the channels before the one asked for.
const std::string CHANNELS =
    "vector3_channels = [\"position\", \"velocity\", \"last_position\"] float_channels = [\"size\", \"frame\"]";
enum { POSITION, VELOCITY, LAST_POSITION, SIZE, FRAME };

// The state that n draws leave behind. Comparing states catches a missing or extra draw even where
// the values cannot show it, as in a range with equal ends.
u32 steps(u32 random, u32 n) {
  for (u32 i = 0; i < n; ++i)
    random = lcg(random);
  return random;
}

// The fixture owns the compiled blocks until TearDown. A TestCloud points into its block, so it
// must not outlive the test body.
class InitializerTest : public test::ParticleTest {};

TEST_F(InitializerTest, RandomFloatFromStateZeroDrawsTheFirstStep) {
  TestCloud cloud(allocator, compile(effect(CHANNELS, "{type = \"random_float\" channel = \"size\" range = [0, 1]}")), 0);
  u32 random = 0;
  cloud.spawn(1, identity(), {0, 0, 0}, random);
  // The state advances first and the new state is then divided by 2^32, so state 0 gives about
  // 0.236 and not 0.
  EXPECT_EQ(random, 1013904223u);
  EXPECT_FLOAT_EQ(cloud.floats(SIZE)[0], f32(1013904223.0 / 4294967296.0));
  EXPECT_NEAR(cloud.floats(SIZE)[0], 0.2360680f, 1e-7f);
}

TEST_F(InitializerTest, RandomIntStaysWithinItsRange) {
  struct Case {
    const char* range;
    std::set<f32> expected;
  } cases[] = {{"[2, 2]", {2.0f}}, {"[0, 3]", {0.0f, 1.0f, 2.0f, 3.0f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    TestCloud cloud(allocator,
                    compile(effect(CHANNELS, std::string("{type = \"random_int\" channel = \"frame\" range = ") +
                                                 c.range + "}")),
                    0);
    std::set<f32> seen;
    u32 random = 12345;
    for (u32 draw = 0; draw < 10000; ++draw) {
      // Back to an empty cloud, so that each spawn writes slot 0. Otherwise the count would pass
      // the capacity of 8, which TestCloud::spawn does not check.
      cloud.count = 0;
      cloud.spawn(1, identity(), {0, 0, 0}, random);
      seen.insert(cloud.floats(FRAME)[0]);
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(random, steps(12345, 10000));
  }
}

TEST_F(InitializerTest, ConeWithoutAngleFollowsTheTransformsZAxisPlusTheVelocity) {
  TestCloud cloud(allocator, compile(effect(CHANNELS, "{type = \"velocity_cone\" velocity = [2, 2] theta = [0, 0]}")), 0);
  // Z is the world's y axis, and the translation must not matter.
  Matrix4x4 m = {{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 5, 6, 7, 1}};
  u32 random = 99;
  cloud.spawn(3, m, {1, 2, 3}, random);
  for (u32 i = 0; i < 3; ++i) {
    // The third row of m is (0, 1, 0), so a speed of 2 without an angle gives (0, 2, 0), and the
    // spawn velocity (1, 2, 3) makes it (1, 4, 3).
    const Float4 v = cloud.vectors(VELOCITY)[i];
    EXPECT_NEAR(v.x, 1.0f, 1e-6f);
    EXPECT_NEAR(v.y, 2.0f + 2.0f, 1e-6f);
    EXPECT_NEAR(v.z, 3.0f, 1e-6f);
    EXPECT_EQ(v.w, 0.0f);
  }
  EXPECT_EQ(random, steps(99, 9));  // speed, theta and phi for each
}

TEST_F(InitializerTest, ZeroBoxAndSphereSpawnAtTheTranslationWithThreeDrawsEach) {
  const char* kinds[] = {"{type = \"position_box\" x = [0, 0] y = [0, 0] z = [0, 0]}",
                         "{type = \"position_sphere\" radius = [0, 0]}"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    TestCloud cloud(allocator, compile(effect(CHANNELS, kind)), 0);
    Matrix4x4 m = translation(4, -5, 6);
    m.v[0] = 2;  // a scaled axis changes nothing at the origin of the box
    u32 random = 7;
    cloud.spawn(2, m, {0, 0, 0}, random);
    for (u32 i = 0; i < 2; ++i) {
      const Float4 p = cloud.vectors(POSITION)[i];
      EXPECT_FLOAT_EQ(p.x, 4.0f);
      EXPECT_FLOAT_EQ(p.y, -5.0f);
      EXPECT_FLOAT_EQ(p.z, 6.0f);
      EXPECT_EQ(p.w, 0.0f);
    }
    // Two particles take three draws each, although equal ends leave nothing to choose. Skipping
    // them would shift the random sequence for whatever draws next.
    EXPECT_EQ(random, steps(7, 6));
  }
}

TEST_F(InitializerTest, BoxIsPlacedByTheWholeTransform) {
  TestCloud cloud(allocator, compile(effect(CHANNELS, "{type = \"position_box\" x = [1, 1] y = [2, 2] z = [3, 3]}")), 0);
  // The rows are the axes, with the translation last. The point (1, 2, 3) becomes 1 * (0, 1, 0) +
  // 2 * (-1, 0, 0) + 3 * (0, 0, 2) + (10, 20, 30) = (8, 21, 36).
  Matrix4x4 m = {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 2, 0, 10, 20, 30, 1}};
  u32 random = 0;
  cloud.spawn(1, m, {0, 0, 0}, random);
  const Float4 p = cloud.vectors(POSITION)[0];
  EXPECT_FLOAT_EQ(p.x, 10.0f - 2.0f);
  EXPECT_FLOAT_EQ(p.y, 20.0f + 1.0f);
  EXPECT_FLOAT_EQ(p.z, 30.0f + 6.0f);
}

// An initializer finishes with the new particles before the next one starts, so copy reads what
// slot 0 held before position_box overwrites it.
TEST_F(InitializerTest, CopyBeforeItsSourceCopiesTheFormerOccupant) {
  TestCloud cloud(allocator,
                  compile(effect(CHANNELS, "{type = \"copy\" source = \"position\" destination = \"last_position\"} "
                                           "{type = \"position_box\" x = [0, 0] y = [0, 0] z = [0, 0]}")),
                  0);
  EXPECT_EQ(cloud.record->initializer_count, 2u);
  cloud.vectors(POSITION)[0] = {9, 9, 9, 0};  // left by a particle that died in this slot
  u32 random = 0;
  cloud.spawn(1, translation(1, 2, 3), {0, 0, 0}, random);
  const Float4 last = cloud.vectors(LAST_POSITION)[0];
  EXPECT_EQ(last.x, 9.0f);
  EXPECT_EQ(last.z, 9.0f);
  EXPECT_EQ(cloud.vectors(POSITION)[0].x, 1.0f);
}

TEST_F(InitializerTest, NoNewParticlesDrawsNothing) {
  TestCloud cloud(allocator, compile(effect(CHANNELS, "{type = \"random_float\" channel = \"size\" range = [0, 1]} "
                                                      "{type = \"velocity_cone\" velocity = [1, 2] theta = [0, 1]}")),
                  0);
  // With a full cloud the empty range of new particles starts just past slot 7, and the value put
  // there would show a stray write to the last particle.
  cloud.count = 8;
  cloud.floats(SIZE)[7] = 0.5f;
  u32 random = 42;
  cloud.spawn(0, identity(), {0, 0, 0}, random);
  EXPECT_EQ(random, 42u);
  EXPECT_EQ(cloud.floats(SIZE)[7], 0.5f);
}

TEST_F(InitializerTest, TheLaterWriterOfAChannelWins) {
  TestCloud cloud(allocator, compile(effect(CHANNELS, "{type = \"random_float\" channel = \"size\" range = [5, 5]} "
                                                      "{type = \"zero\" channel = \"velocity\"} "
                                                      "{type = \"random_float\" channel = \"size\" range = [7, 7]} "
                                                      "{type = \"zero_velocity\"}")),
                  0);
  // Nonzero throughout, so that the final w of 0 must come from an initializer and not from the
  // zeroed block. The y of 2 is the spawn velocity, which zero_velocity writes after zero has run.
  cloud.vectors(VELOCITY)[1] = {5, 5, 5, 5};
  u32 random = 0;
  cloud.count = 1;
  cloud.spawn(2, identity(), {1, 2, 3}, random);
  EXPECT_EQ(cloud.floats(SIZE)[1], 7.0f);
  EXPECT_EQ(cloud.floats(SIZE)[2], 7.0f);
  EXPECT_EQ(cloud.vectors(VELOCITY)[1].y, 2.0f);
  EXPECT_EQ(cloud.vectors(VELOCITY)[1].w, 0.0f);
}

TEST_F(InitializerTest, KillMovesTheLastParticleIntoTheSlotInEveryChannel) {
  TestCloud cloud(allocator, compile(effect(CHANNELS, "")), 0);
  cloud.count = 3;
  for (u32 i = 0; i < 3; ++i) {
    cloud.vectors(POSITION)[i] = {f32(i), 0, 0, 0};
    cloud.floats(FRAME)[i] = f32(10 + i);
  }
  // The view carries its own count, which kill lowers, while cloud.count stays 3.
  // TestCloud::update copies the count back for that reason.
  ChannelView view = cloud.view();
  view.kill(0);
  EXPECT_EQ(view.count, 2u);
  EXPECT_EQ(cloud.vectors(POSITION)[0].x, 2.0f);
  EXPECT_EQ(cloud.floats(FRAME)[0], 12.0f);
  EXPECT_EQ(cloud.floats(FRAME)[1], 11.0f);
}

TEST_F(InitializerTest, RefusesChannelsTheCloudLacksOrOfTheWrongSize) {
  // Messages about channels count clouds from 0, while those about the form of the text give a
  // path counted from 1: range[2] is the second number.
  struct Case {
    const char* channels;
    const char* initializer;
    const char* message;
  } cases[] = {
      {"float_channels = [\"size\"]", "{type = \"velocity_cone\" velocity = [1, 1] theta = [0, 0]}",
       "fx/test.particles: cloud 0: velocity_cone: the channel \"velocity\" is not declared"},
      {"float_channels = [\"position\"]", "{type = \"position_sphere\" radius = [0, 1]}",
       "fx/test.particles: cloud 0: position_sphere: the channel \"position\" is a float channel; a vector3 channel "
       "is needed"},
      {"vector3_channels = [\"size\"]", "{type = \"random_float\" channel = \"size\" range = [0, 1]}",
       "fx/test.particles: cloud 0: random_float: the channel \"size\" is a vector3 channel; a float channel is "
       "needed"},
      {"vector3_channels = [\"position\"] float_channels = [\"size\"]",
       "{type = \"copy\" source = \"position\" destination = \"size\"}",
       "fx/test.particles: cloud 0: copy: the channel \"size\" is a float channel; a vector3 channel is needed"},
      {"float_channels = [\"size\"]", "{type = \"zero\" channel = \"sise\"}",
       "fx/test.particles: cloud 0: zero: the channel \"sise\" is not declared"},
      {"", "{type = \"spin\"}",
       "fx/test.particles: clouds[1].initializers[1].type is the string \"spin\", where one of \"zero\", "
       "\"random_float\", \"velocity_cone\", \"position_sphere\", \"position_box\", \"random_int\", "
       "\"zero_velocity\", \"copy\" is wanted\nAssertion failed: variant != nullptr\n"},
      {"", "{type = 3}",
       "fx/test.particles: clouds[1].initializers[1].type is the number 3, where one of \"zero\", "
       "\"random_float\", \"velocity_cone\", \"position_sphere\", \"position_box\", \"random_int\", "
       "\"zero_velocity\", \"copy\" is wanted\nAssertion failed: variant != nullptr\n"},
      {"", "{channel = \"age\"}",
       "fx/test.particles: clouds[1].initializers[1] has no \"type\"\n"
       "Assertion failed: variant != nullptr\n"},
      {"float_channels = [\"frame\"]", "{type = \"random_int\" channel = \"frame\" range = [0, 1.5]}",
       "fx/test.particles: clouds[1].initializers[1].range[2] is the number 1.5, where an integer from "
       "-2147483648 to 2147483647 is wanted\nAssertion failed: fits(*key, m.value)\n"},
  };
  // Whole messages are compared, so a new initializer type must also be added to the lists in the
  // "spin" and type = 3 cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initializer);
    EXPECT_EQ(refusal(effect(c.channels, c.initializer)), c.message);
  }
}

}  // namespace
}  // namespace tundra
