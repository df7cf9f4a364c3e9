/*
 * Runs single simulators on small clouds and compares the particles, the simulator state and the
 * emitted events with values worked out by hand. A test compiles a one-line effect, fills channels
 * directly, calls update with a time step, a place on the scale curves, a transform and a
 * velocity, and then reads the event buffer. That buffer is shared by all updates of a test and
 * grows until it is cleared, so tests that count events for each update clear it first. The last
 * tests check refused parameters and random draws from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "application/world/collision_grid.h"
#include "tests/application/particle/particle_fixture.h"

namespace tundra {
namespace simulators_test {
namespace {

using simulators::SpawnEvent;
using test::identity;
using test::spawn_events;
using test::TestCloud;
using test::translation;

// The order of these names fixes the channel indices used throughout the tests. The vector3 names
// must stay first, since the compiler places those channels before the floats.
const std::string CHANNELS =
    "vector3_channels = [\"position\", \"velocity\", \"last_position\"] "
    "float_channels = [\"age\", \"life\", \"spawn\", \"frame\", \"bounces\"]";
// Indices into the cloud's channels, in the order of the declaration above: three vector3 channels
// from 0 and the floats from 3. A name added to one list must be added to the other at the same
// place.
enum { POSITION, VELOCITY, LAST_POSITION, AGE, LIFE, SPAWN, FRAME, BOUNCES };

// An effect of one cloud (capacity 8) with the channels above, the simulators and more keys.
std::string effect(const std::string& simulators, const std::string& more = "") {
  // The extra keys go inside the cloud, behind the simulator list, which is where an emitter
  // belongs. An empty simulator list is fine.
  return "clouds = [{ capacity = 8 " + CHANNELS + " simulators = [" + simulators + "] " + more + " }]";
}

// Owns the event buffer that the updates append to. The buffer is made anew for each test, so no
// events carry over from one to the next.
class SimulatorTest : public test::ParticleTest {
protected:
  void SetUp() override { events = new Vector<u8>(allocator); }
  void TearDown() override {
    // The buffer goes before the base class is torn down, because it has to return its memory to
    // the fixture's allocator.
    delete events;
    ParticleTest::TearDown();
  }
  Vector<u8>* events = nullptr;
};

TEST_F(SimulatorTest, AgeAgeAgesEveryParticleOnceAndKillsThosePastTheirLife) {
  TestCloud cloud(allocator, compile(effect("{type = \"age_age\"}")), 0);
  // The particles to die sit at the front, in the middle and at the end, so removal has to fill
  // holes while the walk goes on. A survivor moved into a hole could be aged twice or skipped;
  // both must come out at exactly 2.
  const f32 lives[] = {1, 5, 1, 5, 1};
  cloud.count = 5;
  for (u32 i = 0; i < 5; ++i) {
    cloud.floats(AGE)[i] = 0;
    cloud.floats(LIFE)[i] = lives[i];
  }
  cloud.update(2.0f, 0, identity(), {0, 0, 0}, *events);
  ASSERT_EQ(cloud.count, 2u);
  for (u32 i = 0; i < 2; ++i) {
    EXPECT_EQ(cloud.floats(LIFE)[i], 5.0f);
    EXPECT_EQ(cloud.floats(AGE)[i], 2.0f);
  }
  // Equal to its life it lives; past it, it dies.
  cloud.update(3.0f, 0, identity(), {0, 0, 0}, *events);
  EXPECT_EQ(cloud.count, 2u);
  cloud.update(0.001f, 0, identity(), {0, 0, 0}, *events);
  EXPECT_EQ(cloud.count, 0u);
  EXPECT_EQ(events->size(), 0u);
}

TEST_F(SimulatorTest, RateEmitterSpawnsWholeParticlesOfItsAccumulatedRate) {
  TestCloud cloud(allocator, compile(effect("", "emitter = {rate = 2 scale = [[0, 1]]}")), 0);
  // Each update adds 2 * 0.25 = 0.5 to the accumulated amount, giving 0.5, 1, 1.5 and 2. A
  // particle is due when the whole part grows, so the second and the fourth update spawn one each.
  const u32 expected[] = {0, 1, 0, 1};
  for (u32 update = 0; update < 4; ++update) {
    events->clear();
    cloud.update(0.25f, 0, translation(1, 2, 3), {4, 5, 6}, *events);
    const std::vector<SpawnEvent> spawned = spawn_events(*events);
    ASSERT_EQ(spawned.size(), expected[update]) << "update " << update;
    if (!spawned.empty()) {
      EXPECT_EQ(spawned[0].count, 1u);
      EXPECT_EQ(spawned[0].cloud, 0u);
      // The spawn takes its position from the translation of the cloud's transform and its
      // velocity from the velocity passed to update.
      EXPECT_EQ(spawned[0].position[2], 3.0f);
      EXPECT_EQ(spawned[0].velocity[0], 4.0f);
    }
  }
  // The emitter's state starts with the number of particles spawned so far, which it compares with
  // the accumulated amount to find how many are due.
  u32 spawned_in_all;
  memcpy(&spawned_in_all, cloud.state, 4);
  EXPECT_EQ(spawned_in_all, 2u);
}

TEST_F(SimulatorTest, RateEmitterNeverSpawnsANegativeCount) {
  // The curve starts at 1 and falls to -4 at 0.5. At place 0 one second yields 2 particles; at
  // place 1 the rate would be 2 * -4 = -8, and a negative count stored as unsigned would become a
  // huge spawn.
  TestCloud cloud(allocator, compile(effect("", "emitter = {rate = 2 scale = [[0, 1], [0.5, -4]]}")), 0);
  cloud.update(1.0f, 0.0f, identity(), {0, 0, 0}, *events);
  ASSERT_EQ(spawn_events(*events).size(), 1u);
  events->clear();
  for (u32 i = 0; i < 3; ++i)
    cloud.update(1.0f, 1.0f, identity(), {0, 0, 0}, *events);
  EXPECT_EQ(events->size(), 0u);
}

TEST_F(SimulatorTest, RateSpawnKeepsTheFractionOfItsCredit) {
  TestCloud cloud(allocator,
                  compile("clouds = [{ capacity = 4 " + CHANNELS +
                          " simulators = [{type = \"rate_spawn\" particles_per_second = 1 cloud = 1 "
                          "inherit_velocity = 0.5}]}, {capacity = 1}]"),
                  0);
  // The first particle's credit grows by 1 * 0.5 to 2.7: two particles are spawned in one event
  // and 0.7 is kept for later. The second particle only reaches 1.0, which has to be exceeded
  // before anything is spawned.
  cloud.count = 2;
  cloud.floats(SPAWN)[0] = 2.2f;
  cloud.floats(SPAWN)[1] = 0.5f;
  cloud.vectors(POSITION)[0] = {1, 2, 3, 0};
  cloud.vectors(VELOCITY)[0] = {2, 4, 6, 0};
  cloud.update(0.5f, 0, identity(), {0, 0, 0}, *events);
  const std::vector<SpawnEvent> spawned = spawn_events(*events);
  ASSERT_EQ(spawned.size(), 1u);  // 1.0 exactly is no credit above 1 yet
  EXPECT_EQ(spawned[0].count, 2u);
  EXPECT_EQ(spawned[0].cloud, 1u);
  EXPECT_EQ(spawned[0].position[1], 2.0f);
  // With inherit_velocity at 0.5 the spawn gets half of its parent's velocity, here 6 * 0.5 = 3
  // along z.
  EXPECT_EQ(spawned[0].velocity[2], 3.0f);
  EXPECT_NEAR(cloud.floats(SPAWN)[0], 0.7f, 1e-6f);
  EXPECT_EQ(cloud.floats(SPAWN)[1], 1.0f);
}

TEST_F(SimulatorTest, TrailSpawnPlacesOneParticlePerSpacing) {
  TestCloud cloud(allocator, compile(effect("{type = \"trail_spawn\" particles_per_meter = 2 cloud = 0}")), 0);
  cloud.count = 1;
  cloud.vectors(LAST_POSITION)[0] = {0, 0, 0, 0};
  cloud.vectors(POSITION)[0] = {1.25f, 0, 0, 0};  // 2.5 spacings of 0.5
  cloud.update(0.1f, 0, identity(), {0, 0, 0}, *events);
  const std::vector<SpawnEvent> spawned = spawn_events(*events);
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_FLOAT_EQ(spawned[0].position[0], 0.5f);
  EXPECT_FLOAT_EQ(spawned[1].position[0], 1.0f);
  EXPECT_EQ(spawned[1].count, 1u);
  // The last position moves to the last spawn at 1.0, not to the particle at 1.25. The 0.25 left
  // over counts towards the next spawn, which keeps the spacing even across updates.
  EXPECT_FLOAT_EQ(cloud.vectors(LAST_POSITION)[0].x, 1.0f);

  // A particle far beyond what the spacing can resolve ends the walk rather than looping.
  events->clear();
  cloud.vectors(POSITION)[0] = {1e30f, 0, 0, 0};
  cloud.update(0.1f, 0, identity(), {0, 0, 0}, *events);
  EXPECT_GE(spawn_events(*events).size(), 1u);
}

// A fast particle with a small spacing lays a bounded trail each update: all particles of the
// trail together at most MAX_TRAIL_SPAWNS, each spawn one spacing after the last, and the trail
// goes on from where it stopped at the next update.
TEST_F(SimulatorTest, TrailSpawnLaysABoundedTrailPerUpdate) {
  // At 1000 particles per meter the spacing is 0.001, so each of the three particles has a million
  // spawns due. The budget belongs to the update, not to the particle, and the first one in the
  // list uses it up.
  TestCloud cloud(allocator, compile(effect("{type = \"trail_spawn\" particles_per_meter = 1000 cloud = 0}")), 0);
  cloud.count = 3;
  for (u32 i = 0; i < 3; ++i) {
    cloud.vectors(LAST_POSITION)[i] = {0, f32(i), 0, 0};
    cloud.vectors(POSITION)[i] = {1000, f32(i), 0, 0};  // a million spacings of 0.001
  }
  constexpr u32 MAX = simulators::MAX_TRAIL_SPAWNS;
  for (u32 update = 0; update < 2; ++update) {
    events->clear();
    cloud.update(0.1f, 0, identity(), {0, 0, 0}, *events);
    const std::vector<SpawnEvent> spawned = spawn_events(*events);
    ASSERT_EQ(spawned.size(), MAX) << "update " << update;
    // The first particle's trail takes the whole budget, one spacing after the other.
    for (u32 k = 0; k < MAX; k += 511) {
      // Spawn k of an update lies update * MAX + k + 1 spacings from the start, so the second
      // update begins one spacing past the end of the first. The tolerance allows for the rounding
      // that builds up over many small steps.
      EXPECT_NEAR(spawned[k].position[0], f32(update * MAX + k + 1) * 0.001f, 0.01f) << k;
      EXPECT_EQ(spawned[k].position[1], 0.0f) << k;
    }
    EXPECT_NEAR(cloud.vectors(LAST_POSITION)[0].x, f32((update + 1) * MAX) * 0.001f, 0.01f);
    // The budget was gone before the second particle's turn, so its last position has not moved
    // and its trail is still owed in full.
    EXPECT_EQ(cloud.vectors(LAST_POSITION)[1].x, 0.0f);
  }
}

TEST_F(SimulatorTest, BurstEmitterFiresOneBurstPerUpdateInListOrder) {
  TestCloud cloud(allocator, compile(effect("", "emitter = {bursts = [[0.5, 10], [0.2, 5]]}")), 0);
  // The elapsed time runs 0.3, 0.6, 0.9, 1.2. The burst due at 0.2 stands second in the list and
  // waits for the one due at 0.5: nothing fires at 0.3, then 10 at 0.6 and 5 at 0.9, one burst an
  // update even though both are overdue by 0.6.
  const u32 expected[] = {0, 10, 5, 0};
  for (u32 update = 0; update < 4; ++update) {
    events->clear();
    cloud.update(0.3f, 0, identity(), {0, 0, 0}, *events);
    const std::vector<SpawnEvent> spawned = spawn_events(*events);
    if (expected[update] == 0) {
      EXPECT_TRUE(spawned.empty()) << "update " << update;
    } else {
      ASSERT_EQ(spawned.size(), 1u) << "update " << update;
      EXPECT_EQ(spawned[0].count, expected[update]);
    }
  }

  // A burst fires once its time has passed, not in the update that ends exactly on it.
  TestCloud exact(allocator, compile(effect("", "emitter = {bursts = [[0.5, 7]]}")), 0);
  // Steps of 0.25 are exact in binary, so the second update ends on 0.5 precisely and must not
  // fire; the third, at 0.75, does.
  const u32 on_time[] = {0, 0, 7};
  for (u32 update = 0; update < 3; ++update) {
    events->clear();
    exact.update(0.25f, 0, identity(), {0, 0, 0}, *events);
    const std::vector<SpawnEvent> spawned = spawn_events(*events);
    ASSERT_EQ(spawned.size(), on_time[update] ? 1u : 0u) << "update " << update;
    if (on_time[update]) {
      EXPECT_EQ(spawned[0].count, on_time[update]);
    }
  }
}

// A step adds 10 * 0.25 = 2.5 frames. From 1.5 that gives 4, past frame 3: looping restarts at the
// first frame without carrying the excess over, and otherwise the value stops at 3. From 1 it
// gives 3.5, which still belongs to frame 3 and is kept.
TEST_F(SimulatorTest, AdvanceFrameLoopsOrStopsPastTheLastFrame) {
  struct Case {
    const char* loop;
    f32 from;
    f32 expected;
  } cases[] = {{"true", 1.5f, 0.0f}, {"false", 1.5f, 3.0f}, {"true", 1.0f, 3.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.loop) + " from " + std::to_string(c.from));
    TestCloud cloud(allocator, compile(effect(std::string("{type = \"advance_frame\" channel = \"frame\" "
                                                          "range = [0, 3] fps = 10 loop = ") +
                                              c.loop + "}")),
                    0);
    cloud.count = 1;
    cloud.floats(FRAME)[0] = c.from;
    cloud.update(0.25f, 0, identity(), {0, 0, 0}, *events);
    EXPECT_FLOAT_EQ(cloud.floats(FRAME)[0], c.expected);
  }
}

TEST_F(SimulatorTest, IntegratorsUseTheVelocityOfTheirPlaceInTheList) {
  // The list order decides the result. The acceleration comes first and makes the z velocity -10 *
  // 0.5 = -5, and both position steps then use that new velocity. Were it last, the particle would
  // not move along z in this update.
  TestCloud cloud(allocator, compile(effect("{type = \"velocity_accelerate\" acceleration = [0, 0, -10]} "
                                            "{type = \"position_integrate\"} "
                                            "{type = \"position_integrate_scaled\" points = [[0, 2]] "
                                            "over_system_lifetime = true} "
                                            "{type = \"fast_forward_static\" velocity_threshold = 100 "
                                            "start_time = 0 end_time = 1 speed = 3}")),
                  0);
  cloud.count = 1;
  cloud.vectors(VELOCITY)[0] = {1, 0, 0, 0};
  cloud.floats(AGE)[0] = 1;
  cloud.floats(LIFE)[0] = 10;
  cloud.update(0.5f, 0, identity(), {0, 0, 0}, *events);
  const Float4 v = cloud.vectors(VELOCITY)[0];
  const Float4 p = cloud.vectors(POSITION)[0];
  EXPECT_FLOAT_EQ(v.z, -5.0f);
  // Moved by the new velocity, then again by twice it.
  EXPECT_FLOAT_EQ(p.x, 0.5f + 1.0f);
  EXPECT_FLOAT_EQ(p.z, -2.5f - 5.0f);
  // No age_age is in the list, so only the fast forward changes the age. It adds just the extra
  // speed, (3 - 1) * 0.5 = 1, leaving the normal step to the ageing simulator.
  EXPECT_FLOAT_EQ(cloud.floats(AGE)[0], 1.0f + 2.0f * 0.5f);
}

TEST_F(SimulatorTest, PlaneCollisionReflectsOnlyParticlesFallingBelowIt) {
  TestCloud cloud(allocator,
                  compile(effect("{type = \"plane_collision\" offset = 1 restitution = 0.5 friction = 0.25}")), 0);
  // A bounce needs both a position below the plane and a downward velocity; without the second
  // condition a particle already on its way up would be turned back down. For the falling one, z
  // becomes 4 * 0.5 = 2, and friction then scales both components by 0.75, giving 1.5 and 1.5.
  struct Case {
    Float4 position, velocity, expected;
  } cases[] = {
      {{0, 0, 1.5f, 0}, {2, 0, -4, 0}, {2, 0, -4, 0}},               // above the plane
      {{0, 0, 0.5f, 0}, {2, 0, 4, 0}, {2, 0, 4, 0}},                 // below it but rising
      {{0, 0, 0.5f, 0}, {2, 0, -4, 0}, {1.5f, 0, 0.5f * 4 * 0.75f, 0}},  // falling below it
  };
  cloud.count = 3;
  for (u32 i = 0; i < 3; ++i) {
    cloud.vectors(POSITION)[i] = cases[i].position;
    cloud.vectors(VELOCITY)[i] = cases[i].velocity;
  }
  cloud.update(0.1f, 0, translation(0, 0, 0), {0, 0, 0}, *events);
  for (u32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(cloud.vectors(VELOCITY)[i].x, cases[i].expected.x);
    EXPECT_FLOAT_EQ(cloud.vectors(VELOCITY)[i].z, cases[i].expected.z);
  }
}

// The collision grid a grid_collision state holds after its first update.
CollisionGrid* grid_of(const TestCloud& cloud) {
  // The address is taken from the very start of the cloud's state, so the grid_collision must be
  // the first simulator with state in the list.
  CollisionGrid* grid;
  memcpy(&grid, cloud.state, sizeof grid);
  return grid;
}

TEST_F(SimulatorTest, GridCollisionAsksForItsGridAndBouncesOnlyOffFilledGround) {
  TestCloud cloud(allocator, compile(effect("{type = \"grid_collision\" restitution = 0.5 friction = 0 "
                                            "grid_size = 10 grid_cells = 11 max_bounces = 1}")),
                  0);
  // The state grows with the square of grid_cells: 24 + 16 * 121 = 1960 bytes here.
  EXPECT_EQ(cloud.record->simulator_state_size, 24u + 16u * 11 * 11);
  cloud.count = 1;
  cloud.vectors(POSITION)[0] = {0.5f, 0.5f, -1, 0};
  cloud.vectors(VELOCITY)[0] = {1, 0, -2, 0};
  cloud.update(0.1f, 0, translation(0, 0, 7), {0, 0, 0}, *events);

  // The grid lies in the state behind its address, centred on the cloud, every height unfilled.
  CollisionGrid* grid = grid_of(cloud);
  // The stored address points into the same state block, 8 bytes in. A state copied to another
  // place would therefore still refer to the old block.
  ASSERT_EQ(reinterpret_cast<u8*>(grid), cloud.state + 8);
  EXPECT_EQ(grid->x0, -5.0f);
  // grid_cells counts the height points along a side, not the gaps between them: 11 points over a
  // size of 10 leave 10 gaps of 1. Centred on x = 0, the first point is at -5.
  EXPECT_EQ(grid->cell, 1.0f);
  EXPECT_EQ(grid->heights(), reinterpret_cast<f32*>(cloud.state + 32));
  ASSERT_EQ(events->size(), sizeof(simulators::GridSampleEvent));
  simulators::GridSampleEvent e;
  memcpy(&e, events->data(), sizeof e);
  // The event carries the grid's address as bytes, so whoever answers it writes the heights
  // straight into the cloud's state. The grid therefore has to stay in place until the answer has
  // come.
  CollisionGrid* asked;
  memcpy(&asked, e.grid, sizeof asked);
  EXPECT_EQ(e.type, u32(simulators::GRID_SAMPLE_EVENT));
  EXPECT_EQ(asked, grid);
  // The height sent along is the z of the cloud's transform, 7, and not that of a particle.
  EXPECT_EQ(e.height, 7.0f);
  EXPECT_EQ(cloud.vectors(VELOCITY)[0].z, -2.0f);  // nothing to collide with yet
  EXPECT_EQ(cloud.floats(BOUNCES)[0], 0.0f);

  // Flat ground at 0, but for one corner above no ground at the far edge.
  for (u32 i = 0; i < 121; ++i)
    grid->heights()[i] = 0.0f;
  // Index 120 is 10 * 11 + 10, the far corner in both directions. -FLT_MAX marks a point without
  // ground, and one such corner is enough to keep its whole cell from colliding.
  grid->heights()[120] = -FLT_MAX;
  cloud.count = 3;
  cloud.vectors(POSITION)[1] = {20, 0, -1, 0};     // outside the grid
  cloud.vectors(POSITION)[2] = {4.5f, 4.5f, -1, 0};  // in the cell with the unfilled corner
  for (u32 i = 1; i < 3; ++i)
    cloud.vectors(VELOCITY)[i] = {1, 0, -2, 0};
  events->clear();
  cloud.update(0.1f, 0, translation(0, 0, 7), {0, 0, 0}, *events);
  EXPECT_EQ(events->size(), 0u);  // the grid is asked for once
  const Float4 v = cloud.vectors(VELOCITY)[0];
  EXPECT_FLOAT_EQ(v.x, 1.0f);
  // The bounce adds (1 + restitution) times the speed into the ground: -2 + 1.5 * 2 = 1, which is
  // half the old speed, upwards. With no friction the x velocity stays as it was.
  EXPECT_FLOAT_EQ(v.z, -2.0f + 1.5f * 2.0f);
  EXPECT_EQ(cloud.floats(BOUNCES)[0], 1.0f);
  for (u32 i = 1; i < 3; ++i) {
    EXPECT_EQ(cloud.vectors(VELOCITY)[i].z, -2.0f) << i;
    EXPECT_EQ(cloud.floats(BOUNCES)[i], 0.0f) << i;
  }
  // At its maximum of bounces a particle is not collided again.
  cloud.vectors(VELOCITY)[0] = {1, 0, -2, 0};
  cloud.update(0.1f, 0, translation(0, 0, 7), {0, 0, 0}, *events);
  EXPECT_EQ(cloud.vectors(VELOCITY)[0].z, -2.0f);
}

TEST_F(SimulatorTest, WarpBoxMovesParticlesLeavingOneFaceToTheOther) {
  // The box is given relative to the cloud, so with the cloud at x = 10 its x faces lie at 9 and
  // 11. The cases are written in the cloud's space and shifted by 10 on the way in and out.
  TestCloud cloud(allocator, compile(effect("{type = \"warp_box\" x = [-1, 1] y = [-1, 1] z = [0, 2]}")), 0);
  struct Case {
    Float4 from, to;
  } cases[] = {
      {{-1, 1, 0, 5}, {-1, 1, 0, 0}},         // on its faces: stays
      {{-1.5f, 0, 1, 0}, {1, 0, 1, 0}},       // left of it: to the right face
      {{0, 1.5f, 2.5f, 0}, {0, -1, 0, 0}},    // beyond it: to the near faces
  };
  cloud.count = 3;
  for (u32 i = 0; i < 3; ++i)
    cloud.vectors(POSITION)[i] = {cases[i].from.x + 10, cases[i].from.y, cases[i].from.z, cases[i].from.w};
  cloud.update(0.1f, 0, translation(10, 0, 0), {0, 0, 0}, *events);
  for (u32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // A particle is put exactly on the opposite face; how far it had overshot is dropped, so y =
    // 1.5 becomes -1 and not -0.5. The w component comes back as 0, even for the particle that
    // stays and went in with 5.
    const Float4 p = cloud.vectors(POSITION)[i];
    EXPECT_EQ(p.x, cases[i].to.x + 10);
    EXPECT_EQ(p.y, cases[i].to.y);
    EXPECT_EQ(p.z, cases[i].to.z);
    EXPECT_EQ(p.w, 0.0f);
  }
}

TEST_F(SimulatorTest, WindHashAndNoiseValues) {
  const Vector3 a = simulators::wind_hash(0, 0);
  const Vector3 b = simulators::wind_hash(1, 0);
  // The x component is an integer hash divided by 2^31, less 1, which maps it to the range from -1
  // to 1: 0.472136 - 1 = -0.527864. Fixed numbers are used so that a change to the hash is
  // noticed.
  EXPECT_NEAR(a.x, 1013904223.0 / 2147483648.0 - 1.0, 1e-6);
  EXPECT_NEAR(a.x, -0.527864f, 1e-6f);
  EXPECT_NEAR(a.y, -0.442866f, 1e-6f);
  EXPECT_NEAR(b.x, -0.527089f, 1e-6f);
  EXPECT_NEAR(b.y, -0.261459f, 1e-6f);
  EXPECT_EQ(a.z, 0.0f);
  // Noise blends the hashes of the two neighbouring whole positions. Halfway between 0 and 1 both
  // weigh the same, so the y value is (-0.442866 - 0.261459) / 2.
  const Vector3 half = simulators::wind_noise(0.5f, 0);
  EXPECT_NEAR(half.x, (a.x + b.x) / 2, 1e-6f);
  EXPECT_NEAR(half.y, -0.352162f, 1e-6f);
}

TEST_F(SimulatorTest, WindPullsVelocitiesTowardsTheLocalWind) {
  TestCloud cloud(allocator, compile(effect("{type = \"wind\" wind_coefficient = 2 amplitude = [1, 0.5, 0, 0] "
                                            "frequency = [1, 2, 3, 4] particle_jitter_amplitude = 0.5 "
                                            "base_wind = [1, 0, 0] scale = [[0, 1]]}")),
                  0);
  cloud.count = 2;
  for (u32 i = 0; i < 2; ++i) {
    cloud.floats(AGE)[i] = 1;
    cloud.floats(LIFE)[i] = 2;
    cloud.vectors(VELOCITY)[i] = {0, 0, 1, 0};
  }
  // The cloud's transform turns its base wind to +y.
  const Matrix4x4 world = {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  cloud.update(0.25f, 0, world, {0, 0, 0}, *events);
  // The state holds the simulator's own time and then its random key. The time already includes
  // this update's step, so the expected noise below has to be taken at 0.25 and not at 0.
  f32 time;
  u32 key;
  memcpy(&time, cloud.state, 4);
  memcpy(&key, cloud.state + 4, 4);
  EXPECT_EQ(time, 0.25f);
  // Rebuilds the wind that the particles should have felt: the base wind turned by the transform,
  // plus one noise term for each octave. The last two amplitudes are 0, so two octaves are enough.
  // Each octave changes the key with its index, which gives it a noise of its own.
  Vector3 g = {0, 1, 0};
  const f32 amplitude[] = {1, 0.5f}, frequency[] = {1, 2};
  for (u32 o = 0; o < 2; ++o) {
    const Vector3 n = simulators::wind_noise(frequency[o] * time, key ^ o);
    g = {g.x + amplitude[o] * n.x, g.y + amplitude[o] * n.y, g.z};
  }
  // The share of the gap to the wind closed in this update is scale * time step * coefficient = 1
  // * 0.25 * 2 = 0.5. The z velocity shows it most plainly: the wind has no z part, so 1 falls to
  // 0.5.
  const f32 k = 1.0f * 0.25f * 2.0f;
  for (u32 i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The jitter depends on the particle's slot and the key but not on the time, so the two
    // particles differ although they start with the same velocity.
    const Vector3 j = simulators::wind_hash(0, i ^ key);  // keyed by the slot
    const Float4 v = cloud.vectors(VELOCITY)[i];
    EXPECT_NEAR(v.x, (g.x + 0.5f * j.x) * k, 1e-5f);
    EXPECT_NEAR(v.y, (g.y + 0.5f * j.y) * k, 1e-5f);
    EXPECT_NEAR(v.z, 1.0f + (0.0f - 1.0f) * k, 1e-5f);
  }
  // The key is drawn once, while the time is still 0.
  cloud.update(0.25f, 0, world, {0, 0, 0}, *events);
  u32 later;
  memcpy(&later, cloud.state + 4, 4);
  EXPECT_EQ(later, key);
}

// Four simulators with state share one block, laid out in list order: the grid, the wind, then the
// rate and burst emitters added from the emitter key. Reading each at its computed offset shows
// that none writes over its neighbour.
TEST_F(SimulatorTest, StatefulKindsKeepTheirStateApart) {
  TestCloud cloud(allocator,
                  compile(effect("{type = \"grid_collision\" restitution = 0 friction = 0 grid_size = 4 grid_cells = 2} "
                                 "{type = \"wind\" wind_coefficient = 0 amplitude = [0, 0, 0, 0] "
                                 "frequency = [0, 0, 0, 0] particle_jitter_amplitude = 0 base_wind = [0, 0, 0]}",
                                 "emitter = {rate = 4 scale = [[0, 1]] bursts = [[0, 3]]}")),
                  0);
  // A grid of 2 by 2 points takes 24 + 16 * 4 = 88 bytes, so the wind starts at 88, the rate
  // emitter at 96 and the burst emitter at 104, for a total of 112.
  const u32 grid_bytes = 24 + 16 * 2 * 2;
  EXPECT_EQ(cloud.record->simulator_count, 4u);
  EXPECT_EQ(cloud.record->simulator_state_size, grid_bytes + 8 + 8 + 8);
  cloud.update(0.5f, 0, identity(), {0, 0, 0}, *events);
  const u8* wind = cloud.state + grid_bytes;
  f32 time, accumulated, elapsed;
  u32 spawned, next;
  memcpy(&time, wind, 4);
  memcpy(&spawned, wind + 8, 4);
  memcpy(&accumulated, wind + 12, 4);
  memcpy(&next, wind + 16, 4);
  memcpy(&elapsed, wind + 20, 4);
  EXPECT_EQ(time, 0.5f);
  // Four particles a second for 0.5 seconds makes 2 spawned. The burst due at 0 has fired as well,
  // so the index of the next burst stands at 1.
  EXPECT_EQ(spawned, 2u);
  EXPECT_EQ(accumulated, 2.0f);
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(elapsed, 0.5f);
  // The grid has been asked for but not answered, so its heights must still carry the unfilled
  // mark after the other three have written their state.
  for (u32 i = 0; i < 4; ++i)
    EXPECT_EQ(grid_of(cloud)->heights()[i], -FLT_MAX);
}

TEST_F(SimulatorTest, DebugDrawSendsSegmentsFromTheLastPositions) {
  TestCloud cloud(allocator, compile(effect("{type = \"debug_draw\"}")), 0);
  // A cloud without particles sends nothing at all, not even an event with an empty list.
  cloud.update(0.1f, 0, identity(), {0, 0, 0}, *events);
  EXPECT_EQ(events->size(), 0u);
  cloud.count = 1;
  cloud.vectors(LAST_POSITION)[0] = {1, 2, 3, 0};
  cloud.vectors(POSITION)[0] = {4, 5, 6, 0};
  cloud.update(0.1f, 0, identity(), {0, 0, 0}, *events);
  // One event is an 8-byte head followed by six floats for each segment, the last position and
  // then the current one. A second particle would add another 24 bytes.
  ASSERT_EQ(events->size(), 8u + 24u);
  f32 segment[6];
  memcpy(segment, events->data() + 8, sizeof segment);
  EXPECT_EQ(segment[0], 1.0f);
  EXPECT_EQ(segment[5], 6.0f);
  // Drawing also moves the last position up to the current one, so the next segment starts where
  // this one ended.
  EXPECT_EQ(cloud.vectors(LAST_POSITION)[0].x, 4.0f);
}

// The parameters are checked in two steps, which shows in the messages. Wrong types and ranges are
// caught while a key is read and name its path, counted from 1. Rules that need the rest of the
// cloud or effect, such as an existing target cloud or a channel of the right kind, are reported
// for "cloud 0" with the simulator's name.
TEST_F(SimulatorTest, RefusesParametersThatCannotRun) {
  struct Case {
    const char* simulator;
    const char* message;
  } cases[] = {
      {"{type = \"grid_collision\" restitution = 0 friction = 0 grid_size = 4 grid_cells = 1}",
       "fx/test.particles: clouds[1].simulators[1].grid_cells is the number 1, where an integer from 2 to 256 is wanted\n"
       "Assertion failed: fits(*key, m.value)\n"},
      {"{type = \"grid_collision\" restitution = 0 friction = 0 grid_size = 4 grid_cells = 257.5}",
       "fx/test.particles: clouds[1].simulators[1].grid_cells is the number 257.5, where an integer from 2 to 256 is "
       "wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"{type = \"trail_spawn\" particles_per_meter = -1 cloud = 0}",
       "fx/test.particles: clouds[1].simulators[1].particles_per_meter is the number -1, where a number above 0 is "
       "wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"{type = \"trail_spawn\" particles_per_meter = 0 cloud = 0}",
       "fx/test.particles: clouds[1].simulators[1].particles_per_meter is the number 0, where a number above 0 is "
       "wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"{type = \"advance_frame\" channel = \"frame\" range = [3, 2] fps = 1 loop = true}",
       "fx/test.particles: cloud 0: advance_frame: the last frame 2 of \"range\" is below the first 3"},
      {"{type = \"rate_spawn\" particles_per_second = 1 cloud = 1}",
       "fx/test.particles: cloud 0: rate_spawn: \"cloud\" 1 names no cloud of the effect (it has 1)"},
      {"{type = \"trail_spawn\" particles_per_meter = 1 cloud = -1}",
       "fx/test.particles: clouds[1].simulators[1].cloud is the number -1, where an integer of 0 or more is wanted\n"
       "Assertion failed: fits(*key, m.value)\n"},
      {"{type = \"burst_emitter\" bursts = [[0, 1], [0, 1], [0, 1], [0, 1], [0, 1], [0, 1], [0, 1], [0, 1], "
       "[0, 1], [0, 1], [0, 1]]}",
       "fx/test.particles: clouds[1].simulators[1].bursts is an array, where an array of at most 10 bursts is wanted\n"
       "Assertion failed: n <= MAX_BURSTS\n"},
      // Kinds the table refuses before any is read.
      {"{type = \"velocity_accelerate\" acceleration = [0, -9.8]}",
       "fx/test.particles: clouds[1].simulators[1].acceleration is an array, where an array of 3 numbers is wanted\n"
       "Assertion failed: fits(*key, m.value)\n"},
      {"{type = \"plane_collision\" offset = 0 restitution = 0.5 friction = 2}",
       "fx/test.particles: clouds[1].simulators[1].friction is the number 2, where a number from 0 to 1 is wanted\n"
       "Assertion failed: fits(*key, m.value)\n"},
      {"{type = \"rate_spawn\" particles_per_second = -1 cloud = 0}",
       "fx/test.particles: clouds[1].simulators[1].particles_per_second is the number -1, where a number of 0 or more "
       "is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"{type = \"wind\" wind_coefficient = 1 amplitude = [1 1 1] frequency = [1 1 1 1] particle_jitter_amplitude = 0 "
       "base_wind = [0 0 0] scale = []}",
       "fx/test.particles: clouds[1].simulators[1].amplitude is an array, where an array of 4 numbers is wanted\n"
       "Assertion failed: fits(*key, m.value)\n"},
      {"{type = \"burst_emitter\" bursts = [[0, \"ten\"]]}",
       "fx/test.particles: clouds[1].simulators[1].bursts[1] is an array, where a pair [time count] of a time of 0 or "
       "more seconds and a whole count of 0 or more is wanted\nAssertion failed: pair && time >= 0.0f && time <= FLT_MAX && burst[1].is_integer() && burst[1].to_integer() >= 0\n"},
      {"{type = \"burst_emitter\" bursts = [[-1, 10]]}",
       "fx/test.particles: clouds[1].simulators[1].bursts[1] is an array, where a pair [time count] of a time of 0 or "
       "more seconds and a whole count of 0 or more is wanted\nAssertion failed: pair && time >= 0.0f && time <= FLT_MAX && burst[1].is_integer() && burst[1].to_integer() >= 0\n"},
      {"{type = \"age_everything\"}",
       "fx/test.particles: clouds[1].simulators[1].type is the string \"age_everything\", where one of \"age_age\", "
       "\"position_integrate\", \"position_integrate_scaled\", \"velocity_accelerate\", \"advance_frame\", "
       "\"integrate_float_scaled\", \"plane_collision\", \"rate_spawn\", \"trail_spawn\", \"wind\", \"warp_box\", "
       "\"rate_emitter\", \"burst_emitter\", \"grid_collision\", \"fast_forward_static\", \"debug_draw\" is wanted\n"
       "Assertion failed: variant != nullptr\n"},
      {"{type = \"advance_frame\" channel = \"position\" range = [0, 2] fps = 1 loop = true}",
       "fx/test.particles: cloud 0: advance_frame: the channel \"position\" is a vector3 channel; a float channel "
       "is needed"},
      {"{type = \"integrate_float_scaled\" position_channel = \"frame\" velocity_channel = \"speed\" scale = []}",
       "fx/test.particles: cloud 0: integrate_float_scaled: the channel \"speed\" is not declared"},
      {"{type = \"advance_frame\" channel = \"frame\" range = [0, 2] fps = 1 loop = 1}",
       "fx/test.particles: clouds[1].simulators[1].loop is the number 1, where true or false is wanted\n"
       "Assertion failed: fits(*key, m.value)\n"},
      {"{type = \"advance_frame\" channel = \"frame\" range = [0, 2] fps = 1}",
       "fx/test.particles: clouds[1].simulators[1] has no \"loop\"\n"
       "Assertion failed: object.has(name) && !object[name].is_nil()\n"},
      {"{type = \"position_integrate_scaled\" points = [[0, 1]]}",
       "fx/test.particles: clouds[1].simulators[1] has no \"over_system_lifetime\"\n"
       "Assertion failed: object.has(name) && !object[name].is_nil()\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.simulator);
    // The comparison covers the whole text, including the asserted expression, so renaming a
    // variable in such an assertion changes the expected message here.
    EXPECT_EQ(refusal(effect(c.simulator)), c.message);
  }
}

// Draws from the process-wide random generator on 8 threads at once: every draw is a distinct step
// of the one sequence, and the state ends where as many serial draws would leave it.
TEST(RandomGeneratorTest, ConcurrentDrawsLoseNoStep) {
  constexpr u32 THREADS = 8, DRAWS = 20000;
  // A draw returns the generator's new state, so this value is also the point from which the
  // serial sequence below can be recomputed. The test relies on nothing else in the process
  // drawing while it runs.
  const u32 start = particle_tools::next_random();
  // Sized before the threads start, so the outer vector never reallocates while they hold a
  // reference to it. Each thread appends to its own inner vector, which needs no lock.
  std::vector<std::vector<u32>> drawn(THREADS);
  std::vector<std::thread> threads;
  for (u32 t = 0; t < THREADS; ++t) {
    // The index is captured by value, because the loop goes on changing t while the thread runs.
    threads.emplace_back([&drawn, t] {
      drawn[t].reserve(DRAWS);
      for (u32 i = 0; i < DRAWS; ++i)
        drawn[t].push_back(particle_tools::next_random());
    });
  }
  for (std::thread& t : threads)
    t.join();
  // Read only after all threads have been joined, when no vector is being written any more.
  std::vector<u32> all;
  for (const std::vector<u32>& d : drawn)
    all.insert(all.end(), d.begin(), d.end());
  std::vector<u32> serial;
  u32 state = start;
  // Steps the generator by hand, 8 * 20000 = 160000 times from the same start. The last state is
  // kept for the final check.
  for (u32 i = 0; i < THREADS * DRAWS; ++i)
    serial.push_back(state = particle_tools::lcg(state));
  // The threads interleave differently from run to run, so both lists are sorted before they are
  // compared. A lost step would show up as one value drawn twice and another missing from the end
  // of the sequence.
  std::sort(all.begin(), all.end());
  std::sort(serial.begin(), serial.end());
  EXPECT_EQ(all, serial);
  // One more draw has to continue right after the last serial step, which shows that the shared
  // state itself ended in the right place and not only the values handed out.
  EXPECT_EQ(particle_tools::next_random(), particle_tools::lcg(state));
}

}  // namespace
}  // namespace simulators_test
}  // namespace tundra
