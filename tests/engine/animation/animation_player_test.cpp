#include "engine/animation/animation_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <random>

#include "tests/engine/animation/player_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

class AnimationPlayerTest : public AnimationStreams {
protected:
  // Non-throwing, as the base test's is: TearDown has given back everything a member's destructor
  // could report.
  ~AnimationPlayerTest() noexcept override = default;
  void SetUp() override { start(2); }
  void TearDown() override {
    player.reset();
    pool.reset();
    if (_fitted)
      allocator.make_delete(_fitted);
    AnimationStreams::TearDown();
  }
  void start(u32 workers) {
    player.reset();
    pool.reset();
    pool.emplace(workers, registry, profiler);
    player.emplace(pool->jobs);
  }
  // A stream of 2 s of 4 generated tracks; the fitted curves stay for comparisons.
  const std::string& stream(bool pack) {
    if (!_fitted) {
      _fitted = AnimationCurves::create(allocator);
      fitted_curves(*_fitted, 4, 2.0f);
    }
    _streams.push_back(stream_of(*_fitted, pack));
    return _streams.back();
  }
  f32 time(u32 h) {
    f32 t;
    i32 loops;
    player->time(h, t, loops);
    return t;
  }
  i32 loops(u32 h) {
    f32 t;
    i32 n;
    player->time(h, t, n);
    return n;
  }
  std::string pose_bytes(u32 h) {
    const AnimationPose* pose = player->pose(h);
    return std::string(reinterpret_cast<const char*>(pose->q.data()), pose->q.size() * sizeof(Quaternion)) +
           std::string(reinterpret_cast<const char*>(pose->p.data()), pose->p.size() * sizeof(Vector3));
  }
  void step(u32 h, f32 dt) {
    player->set_delta(h, dt);
    player->update();
  }

  std::optional<Pool> pool;
  std::optional<AnimationPlayer> player;
  AnimationCurves* _fitted = nullptr;
  std::deque<std::string> _streams;
};

// Instances of one stream and loop flag started within 0.2 s of each other are one instance with
// a reference per play; anything else starts its own.
TEST_F(AnimationPlayerTest, PlaysWithinAFifthOfASecondShareOneInstance) {
  player->update();  // nothing to play: nothing happens
  const std::string& s = stream(true);
  const u32 a = player->play(s.data(), true);
  EXPECT_EQ(player->play(s.data(), true), a);
  const u32 once = player->play(s.data(), false);
  EXPECT_NE(once, a);
  EXPECT_EQ(player->size(), 2u);
  step(a, 0.2f);
  EXPECT_EQ(time(a), 0.2f);
  EXPECT_EQ(player->play(s.data(), true), a);  // 0.2 s in is still shared
  step(a, 0.01f);
  const u32 later = player->play(s.data(), true);
  EXPECT_NE(later, a);
  // Three plays of a: three releases end it.
  player->release(a);
  player->release(a);
  EXPECT_NE(player->pose(a), nullptr);
  player->release(a);
  EXPECT_FATAL(player->pose(a), "AnimationPlayer::pose of handle " + std::to_string(a) + ", which plays nothing");
  EXPECT_FATAL(player->release(77), "AnimationPlayer::release of handle 77, which plays nothing");
  player->release(once);
  player->release(later);
  EXPECT_EQ(player->size(), 0u);
}

// Before its first update an instance shows its first keys, the root standing still.
TEST_F(AnimationPlayerTest, AFreshInstanceShowsItsFirstKeys) {
  for (bool pack : {false, true}) {
    const std::string& s = stream(pack);
    const u32 h = player->play(s.data(), false);
    const AnimationPose& pose = *player->pose(h);
    ASSERT_EQ(pose.q.size(), 4u);
    for (u32 i = 1; i < 4; ++i) {
      const Vector3 p = ap::sample_hermite(_fitted->_positions[i], 0.0f);
      const Quaternion q = ap::sample_hermite(_fitted->_rotations[i], 0.0f);
      const f32 e = pack ? 0.005f : 0.0f;
      EXPECT_NEAR(pose.p[i].x, p.x, e);
      EXPECT_NEAR(pose.p[i].z, p.z, e);
      EXPECT_NEAR(pose.q[i].y, q.y, e);
      EXPECT_NEAR(pose.q[i].w, q.w, e);
    }
    EXPECT_EQ(pose.p[0].x, 0.0f);
    EXPECT_EQ(pose.p[0].y, 0.0f);
    EXPECT_EQ(pose.q[0].z, 0.0f);
    EXPECT_EQ(pose.q[0].w, -1.0f);
    player->release(h);
  }
  // An animation without tracks has no pose.
  AnimationCurves none(allocator);
  const std::string empty = stream_of(none, true);
  const u32 h = player->play(empty.data(), true);
  EXPECT_EQ(player->pose(h)->q.size(), 0u);
  step(h, 0.5f);
  EXPECT_EQ(time(h), 0.0f);
  EXPECT_EQ(loops(h), 1);
  player->release(h);
}

// Deltas and jumps: one delta per frame for all users, nothing negative or not finite; a refused
// value leaves the one before.
TEST_F(AnimationPlayerTest, DeltasAndTimesAreCheckedAndARefusalKeepsTheOldValue) {
  const std::string& s = stream(true);
  const u32 h = player->play(s.data(), false);
  player->set_delta(h, 0.25f);
  player->set_delta(h, 0.25f);
  const std::string name = "handle " + std::to_string(h);
  const struct {
    f32 value;
    bool delta;
    std::string message;
  } refused[] = {
      {-0.1f, true, "AnimationPlayer::set_delta of " + name + ": the delta -0.1 is not a finite time of 0 or more"},
      {std::numeric_limits<f32>::quiet_NaN(), true, "AnimationPlayer::set_delta of " + name + ": the delta nan is not a finite time of 0 or more"},
      {std::numeric_limits<f32>::infinity(), true, "AnimationPlayer::set_delta of " + name + ": the delta inf is not a finite time of 0 or more"},
      {-0.5f, false, "AnimationPlayer::set_time of " + name + ": the time -0.5 is not a finite time of 0 or more"},
      {std::numeric_limits<f32>::quiet_NaN(), false, "AnimationPlayer::set_time of " + name + ": the time nan is not a finite time of 0 or more"},
  };
  for (const auto& r : refused) {
    if (r.delta)
      EXPECT_FATAL(player->set_delta(h, r.value), r.message);
    else
      EXPECT_FATAL(player->set_time(h, r.value), r.message);
    ReturningErrors returning;
    r.delta ? player->set_delta(h, r.value) : player->set_time(h, r.value);
  }
  // A second, different delta in the frame is no fatal: it is reported once and the first holds.
  test::LogCapture log;
  player->set_delta(h, 0.5f);
  player->set_delta(h, 0.75f);
  EXPECT_EQ(log.count("warning [AnimationPlayer] set_delta of " + name + ": 0.5 differs from the delta 0.25"), 1u)
      << log.text();
  EXPECT_EQ(log.count("warning [AnimationPlayer]"), 1u) << log.text();
  player->update();
  EXPECT_EQ(time(h), 0.25f);
  EXPECT_FATAL(player->set_delta(99, 0.1f), "AnimationPlayer::set_delta of handle 99, which plays nothing");
  EXPECT_FATAL(player->set_time(99, 0.1f), "AnimationPlayer::set_time of handle 99, which plays nothing");
  player->release(h);
}

// A jump back starts decoding over, so the next update shows what a fresh instance shows at that
// time; a jump forward is the next update's work.
TEST_F(AnimationPlayerTest, JumpsBackStartOverAndJumpsForwardWaitForTheUpdate) {
  const std::string& s = stream(false);
  const u32 a = player->play(s.data(), false);
  step(a, 1.5f);
  player->set_time(a, 0.5f);
  EXPECT_EQ(time(a), 0.5f);
  const u32 b = player->play(s.data(), true);
  step(b, 0.5f);
  EXPECT_EQ(pose_bytes(a), pose_bytes(b));
  player->set_time(a, 1.75f);
  player->set_time(b, 1.0f);
  step(b, 0.75f);
  EXPECT_EQ(time(b), 1.75f);
  EXPECT_EQ(pose_bytes(a), pose_bytes(b));
  player->release(a);
  player->release(b);
}

// A looping animation past its length comes back at 0 with one loop more; one that does not loop
// goes on counting time and shows its end pose.
TEST_F(AnimationPlayerTest, LoopsCountAndTheEndHolds) {
  const std::string& s = stream(true);
  const u32 looping = player->play(s.data(), true);
  const u32 once = player->play(s.data(), false);
  for (int i = 0; i < 3; ++i) {
    player->set_delta(looping, 0.9f);
    player->set_delta(once, 0.9f);
    player->update();
  }
  EXPECT_EQ(time(looping), 0.0f);
  EXPECT_EQ(loops(looping), 1);
  EXPECT_FLOAT_EQ(time(once), 2.7f);
  EXPECT_EQ(loops(once), 0);
  step(looping, 0.5f);
  EXPECT_EQ(time(looping), 0.5f);
  EXPECT_EQ(loops(looping), 1);
  player->release(looping);
  player->release(once);
}

// Unsharing gives a user its own instance at the same point, which then takes its own deltas; an
// instance of one user is its own already. An instance a user unshared to steer it is never shared
// again, however young.
TEST_F(AnimationPlayerTest, UnshareCopiesTheInstanceForItsOwnSteering) {
  const std::string& s = stream(true);
  const u32 alone = player->play(s.data(), true);
  EXPECT_EQ(player->unshare(alone), alone);
  const u32 h = player->play(s.data(), true);
  EXPECT_NE(h, alone);
  EXPECT_EQ(player->play(s.data(), true), h);
  player->release(alone);
  step(h, 0.15f);
  const u32 own = player->unshare(h);
  EXPECT_NE(own, h);
  EXPECT_EQ(time(own), time(h));
  EXPECT_EQ(pose_bytes(own), pose_bytes(h));
  EXPECT_EQ(player->unshare(h), h);  // one user left
  const u32 fresh = player->play(s.data(), true);
  EXPECT_NE(fresh, h);
  EXPECT_NE(fresh, own);
  player->release(fresh);
  // Same steps: the copy plays as the original does.
  for (f32 dt : {0.1f, 0.6f, 0.7f, 0.3f}) {
    player->set_delta(h, dt);
    player->set_delta(own, dt);
    player->update();
    EXPECT_EQ(pose_bytes(own), pose_bytes(h));
    EXPECT_EQ(loops(own), loops(h));
  }
  // Different speeds are no conflict any more.
  player->set_delta(h, 0.1f);
  player->set_delta(own, 0.2f);
  player->update();
  EXPECT_NE(time(own), time(h));
  EXPECT_FATAL(player->unshare(55), "AnimationPlayer::unshare of handle 55, which plays nothing");
  player->release(h);
  player->release(own);
  EXPECT_EQ(player->size(), 0u);
}

// Played through the job module with random steps, every track from 1 on follows the fitted curves
// and the root's motions, composed from the first pose, follow track 0.
TEST_F(AnimationPlayerTest, PosesFollowTheFittedCurvesAndTheRootMotionsAddUp) {
  const std::string& s = stream(false);
  const u32 h = player->play(s.data(), true);
  const Matrix4x4 first = transform(ap::sample_hermite(_fitted->_rotations[0], 0.0f),
                                    ap::sample_hermite(_fitted->_positions[0], 0.0f));
  Matrix4x4 root = first;
  std::mt19937 random(3);
  std::uniform_real_distribution<f32> delta(0.0f, 0.07f);
  f32 t = 0;
  f32 worst = 0, worst_root = 0;
  for (int u = 0; u < 300; ++u) {
    const f32 dt = delta(random);
    step(h, dt);
    t += dt;
    const AnimationPose& pose = *player->pose(h);
    for (u32 i = 1; i < 4; ++i) {
      const Vector3 p = ap::sample_hermite(_fitted->_positions[i], t);
      Quaternion q = ap::sample_hermite(_fitted->_rotations[i], t);
      // The player keeps neighbouring keys in one hemisphere along the stream, the sampler along
      // its four keys: the same rotation, perhaps of the other sign.
      if (q.x * pose.q[i].x + q.y * pose.q[i].y + q.z * pose.q[i].z + q.w * pose.q[i].w < 0)
        q = {-q.x, -q.y, -q.z, -q.w};
      const f32 d[] = {pose.p[i].x - p.x, pose.p[i].y - p.y, pose.p[i].z - p.z,
                       pose.q[i].x - q.x, pose.q[i].y - q.y, pose.q[i].z - q.z, pose.q[i].w - q.w};
      for (f32 e : d)
        worst = std::max(worst, std::fabs(e));
    }
    root = multiply(transform(pose.q[0], pose.p[0]), root);
    const Matrix4x4 expected = transform(ap::sample_hermite(_fitted->_rotations[0], t),
                                         ap::sample_hermite(_fitted->_positions[0], t));
    for (int k = 0; k < 16; ++k)
      worst_root = std::max(worst_root, std::fabs(root.v[k] - expected.v[k]));
    if (time(h) == 0.0f) {
      // Wrapped: the next motion starts from the first pose.
      t = 0;
      root = first;
    }
  }
  EXPECT_GE(loops(h), 2);
  EXPECT_LE(worst, 1e-6f);
  EXPECT_LE(worst_root, 1e-4f);
  player->release(h);
}

// A world's frame, 300 times: 1,000 instances steered from pool threads (as blenders do), then
// updated on 6 workers through the module. Each instance's time is what its deltas add up to.
TEST_F(AnimationPlayerTest, ManyInstancesSteeredFromPoolThreadsAndUpdatedInParallel) {
  start(6);
  constexpr u32 INSTANCES = 1000, FRAMES = 300;
  std::vector<const std::string*> streams = {&stream(true), &stream(false)};
  AnimationCurves none(allocator);
  _streams.push_back(stream_of(none, true));
  streams.push_back(&_streams.back());
  struct Steered {
    u32 handle;
    f32 delta;
  };
  std::vector<Steered> steered(INSTANCES);
  std::vector<f32> expected(INSTANCES, 0.0f);
  std::vector<f32> lengths(INSTANCES);
  for (u32 i = 0; i < INSTANCES; ++i) {
    // Unshared: each instance its own speed.
    steered[i].handle = player->unshare(player->play(streams[i % 3]->data(), i % 2 == 0));
    f32 length;
    u32 tracks;
    ia::read_header(streams[i % 3]->data(), length, tracks);
    lengths[i] = length;
  }
  std::mt19937 random(11);
  std::uniform_real_distribution<f32> delta(0.0f, 0.05f);
  AnimationPlayer* p = &*player;
  for (u32 f = 0; f < FRAMES; ++f) {
    for (u32 i = 0; i < INSTANCES; ++i)
      steered[i].delta = delta(random);
    Workload w("steer_job", 0);
    w.set_kernel([](WorkloadStreams streams) {
      const Steered* s = static_cast<const Steered*>(streams.input(0).data);
      AnimationPlayer* player = *static_cast<AnimationPlayer* const*>(streams.input(1).data);
      for (u32 i = 0; i < streams.count(); ++i)
        player->set_delta(s[i].handle, s[i].delta);
    });
    w.set_count(INSTANCES);
    w.streams().set_input(0, {steered.data(), INSTANCES, sizeof(Steered)});
    w.streams().set_input(1, {&p, 1, 0});
    pool->jobs.wait(pool->jobs.run(w));
    player->update();
    for (u32 i = 0; i < INSTANCES; ++i) {
      expected[i] += steered[i].delta;
      if (i % 2 == 0 && expected[i] > lengths[i])
        expected[i] = 0.0f;
    }
    profiler.update();
  }
  for (u32 i = 0; i < INSTANCES; ++i) {
    ASSERT_EQ(time(steered[i].handle), expected[i]) << i;
    player->release(steered[i].handle);
  }
}

}  // namespace
}  // namespace tundra::test
