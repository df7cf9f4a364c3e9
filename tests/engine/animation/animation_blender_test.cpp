#include "engine/animation/animation_blender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "tests/engine/animation/blender_fixture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

using AnimationBlenderTest = BlenderFixture;

struct Weights {
  f32 in, out;
};

Weights weights(const AnimationBlender& b, u32 id) {
  for (const auto& layer : b.layers()) {
    for (const auto& c : layer.crossfades) {
      if (c.id == id)
        return {c.fade_in_weight, c.fade_out_weight};
    }
  }
  return {-1.0f, -1.0f};
}

std::vector<u32> layer_numbers(const AnimationBlender& b) {
  std::vector<u32> out;
  for (const auto& layer : b.layers())
    out.push_back(layer.layer);
  return out;
}

f32 time_of(const AnimationBlender& b, u32 id) {
  f32 t = -1.0f;
  i32 loops = -1;
  b.time(id, t, loops);
  return t;
}

// Ids count from 1; a blend time of 0 releases the layer's animations at once and gives full
// weight; a blend time fades both ways linearly and releases what faded out in the update that
// completes the fade.
TEST_F(AnimationBlenderTest, CrossfadesFadeOverTheBlendTimeAndReleaseWhatFadedOut) {
  const void* a = animation(1.0f);
  const void* b = animation(2.0f);
  const void* c = animation(3.0f);
  AnimationBlender blender(*player, TRACKS);
  EXPECT_FALSE(blender.is_crossfading());
  EXPECT_EQ(blender.crossfade(a, 0, 0.0f, true), 1u);
  EXPECT_EQ(weights(blender, 1).in, 1.0f);
  EXPECT_FALSE(blender.is_crossfading());
  EXPECT_EQ(blender.crossfade(b, 0, 0.0f, true), 2u);
  EXPECT_EQ(player->size(), 1u) << "the first animation is released at once";
  EXPECT_EQ(weights(blender, 1).in, -1.0f);
  EXPECT_EQ(weights(blender, 2).in, 1.0f);

  EXPECT_EQ(blender.crossfade(c, 0, 0.5f, true), 3u);
  EXPECT_TRUE(blender.is_crossfading());
  blender.update(0.25f);
  EXPECT_FLOAT_EQ(weights(blender, 2).out, 0.5f);
  EXPECT_FLOAT_EQ(weights(blender, 3).in, 0.5f);
  EXPECT_TRUE(blender.is_crossfading());
  blender.update(0.25f);
  EXPECT_EQ(weights(blender, 2).in, -1.0f) << "released at the end of the update that ended its fade";
  EXPECT_EQ(weights(blender, 3).in, 1.0f);
  EXPECT_EQ(player->size(), 1u);
  EXPECT_FALSE(blender.is_crossfading());
  EXPECT_TRUE(blender.has_pose());
}

// A crossfade that starts while another is still fading in shortens that fade-in to its own
// blend time as well: the interrupted animation reaches full weight just as it has faded out.
TEST_F(AnimationBlenderTest, ACrossfadeCutsShortAFadeInStillRunning) {
  AnimationBlender blender(*player, TRACKS);
  blender.crossfade(animation(1.0f), 0, 0.0f, true);
  const u32 b = blender.crossfade(animation(2.0f), 0, 1.0f, true);
  blender.update(0.25f);
  ASSERT_FLOAT_EQ(weights(blender, b).in, 0.25f);

  blender.crossfade(animation(3.0f), 0, 0.5f, true);
  blender.update(0.25f);
  // From 0.25 to 1 over the new 0.5 s: halfway there after 0.25 s (0.5 had it kept its 0.75 s).
  EXPECT_FLOAT_EQ(weights(blender, b).in, 0.625f);
  EXPECT_FLOAT_EQ(weights(blender, b).out, 0.5f);
  blender.update(0.25f);
  EXPECT_EQ(weights(blender, b).in, -1.0f) << "faded out and released with the new fade";
}

// Layers stay in descending order; a layer gets only what the layers above it leave, and its
// animations advance all the same.
TEST_F(AnimationBlenderTest, HigherLayersComeFirstAndTakeTheirShare) {
  const void* a = animation(1.0f);
  const void* b = animation(2.0f);
  const void* c = animation(3.0f);
  AnimationBlender blender(*player, TRACKS);
  const u32 low = blender.crossfade(a, 0, 0.0f, true);
  const u32 high = blender.crossfade(b, 2, 0.0f, true);
  EXPECT_EQ(layer_numbers(blender), (std::vector<u32>{2, 0}));
  blender.crossfade(c, 1, 0.0f, true);
  EXPECT_EQ(layer_numbers(blender), (std::vector<u32>{2, 1, 0}));
  blender.crossfade(c, 3, 0.0f, true);
  blender.crossfade(c, 0, 1.0f, true);
  EXPECT_EQ(layer_numbers(blender), (std::vector<u32>{3, 2, 1, 0}));

  // Layer 3 has weight 1: the pose is its animation's alone, while the others still move.
  blender.update(0.1f);
  player->update();
  blender.update(0.1f);
  player->update();
  blender.update(0.1f);
  const AnimationPose& top = *player->pose(u32(blender.layers()[0].crossfades[0].handle));
  for (u32 i = 0; i < TRACKS; ++i) {
    EXPECT_EQ(blender.pose().p[i].x, top.p[i].x);
    EXPECT_EQ(blender.pose().q[i].w, top.q[i].w);
  }
  EXPECT_FLOAT_EQ(time_of(blender, low), 0.2f);
  EXPECT_FLOAT_EQ(time_of(blender, high), 0.2f);
}

// The oracle: what the link writes is a glm blend of the player's poses by each animation's
// share (its weight times what the layers above left), and the shares follow the fades, linear
// over their blend times.
TEST_F(AnimationBlenderTest, TheLinkWritesTheBlendOfThePlayersPosesByTheirShares) {
  const void* a = animation(1.0f, TRACKS, false);
  const void* b = animation(2.0f);
  const void* c = animation(0.5f);
  SceneGraph& g = bone_graph();
  const Vector<String> names = bones();
  AnimationBlender* blender = manager->create(g, names);
  const Matrix4x4 root_before = g.local[0];
  const u32 ia = blender->crossfade(a, 0, 0.0f, true);
  const u32 ib = blender->crossfade(b, 2, 2.0f, true);
  u32 ic = 0;
  constexpr f32 DT = 1.0f / 30.0f;
  f32 worst = 0.0f;
  for (u32 frame = 1; frame <= 60; ++frame) {
    if (frame == 20)
      ic = blender->crossfade(c, 0, 0.3f, false);
    std::vector<std::pair<u32, const AnimationPose*>> poses;
    for (const auto& layer : blender->layers())
      for (const auto& x : layer.crossfades)
        poses.push_back({x.id, player->pose(u32(x.handle))});
    player->update();
    manager->update(DT);
    profiler.update();

    // Shares as the blender's records give them, highest layer first.
    std::vector<std::pair<const AnimationPose*, f32>> shares;
    std::vector<std::pair<u32, f32>> by_id;
    f32 remaining = 1.0f;
    for (const auto& layer : blender->layers()) {
      f32 sum = 0.0f;
      for (const auto& x : layer.crossfades) {
        const f32 w = (x.fade_in_weight - x.fade_out_weight) * remaining;
        by_id.push_back({x.id, w});
        for (const auto& [id, pose] : poses)
          if (id == x.id && w > 0.0f)
            shares.push_back({pose, w});
        sum += std::max(w, 0.0f);
      }
      remaining -= sum;
    }
    auto share = [&](u32 id) {
      for (const auto& [i, w] : by_id)
        if (i == id)
          return w;
      return 0.0f;
    };
    const f32 wb = std::min(1.0f, f32(frame) * DT / 2.0f);
    const f32 wc = ic ? std::min(1.0f, f32(frame - 19) * DT / 0.3f) : 0.0f;
    EXPECT_NEAR(share(ib), wb, 1e-5f) << frame;
    EXPECT_NEAR(share(ia), (1.0f - wc) * (1.0f - wb), 1e-5f) << frame;
    EXPECT_NEAR(share(ic), wc * (1.0f - wb), 1e-5f) << frame;

    for (u32 bone = 1; bone < TRACKS; ++bone) {
      glm::vec3 p(0.0f);
      glm::quat q(1.0f, 0.0f, 0.0f, 0.0f);
      f32 total = 0.0f;
      for (const auto& [pose, weight] : shares) {
        const Vector3& sp = pose->p[bone];
        const Quaternion& sq = pose->q[bone];
        const glm::vec3 vp(sp.x, sp.y, sp.z);
        const glm::quat vq(sq.w, sq.x, sq.y, sq.z);
        if (total == 0.0f) {
          p = vp;
          q = vq;
        } else {
          const f32 t = weight / (total + weight);
          p = glm::mix(p, vp, t);
          q = glm::normalize(glm::lerp(glm::dot(q, vq) < 0.0f ? -q : q, vq, t));
        }
        total += weight;
      }
      // glm's column r is our row r.
      const glm::mat4 expected = glm::mat4_cast(q);
      const Matrix4x4& local = g.local[bone];
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
          worst = std::max(worst, std::fabs(local.v[4 * r + k] - expected[r][k]));
      worst = std::max({worst, std::fabs(local.v[12] - p.x), std::fabs(local.v[13] - p.y),
                        std::fabs(local.v[14] - p.z)});
      EXPECT_TRUE(g.dirty(bone));
    }
    g.update_world(nullptr);
  }
  EXPECT_LE(worst, 1e-6f);
  EXPECT_EQ(memcmp(&g.local[0], &root_before, sizeof root_before), 0) << "root mode ignore";
  EXPECT_EQ(weights(*blender, ia).in, -1.0f) << "faded out and released";
  manager->destroy(blender);
  EXPECT_EQ(player->size(), 0u);
}

// Nothing contributes before the first fade-in has weight: no pose, and the link writes nothing.
// A bone that the graph lacks is skipped.
TEST_F(AnimationBlenderTest, WithoutWeightThereIsNoPoseAndMissingBonesAreSkipped) {
  SceneGraph& g = graph({"bone0", "bone1", "other", "bone3"});
  const Vector<String> names = bones();
  AnimationBlender* blender = manager->create(g, names);
  const SceneGraph before(g);
  blender->crossfade(animation(1.0f), 0, 0.5f, true);
  manager->update(0.0f);
  EXPECT_FALSE(blender->has_pose());
  EXPECT_EQ(memcmp(g.local.data(), before.local.data(), 4 * sizeof(Matrix4x4)), 0);
  EXPECT_FALSE(g.dirty(1));

  manager->update(0.1f);
  EXPECT_TRUE(blender->has_pose());
  EXPECT_TRUE(g.dirty(1));
  EXPECT_TRUE(g.dirty(3));
  EXPECT_FALSE(g.dirty(2)) << "no bone is named \"other\"";
  EXPECT_EQ(memcmp(&g.local[2], &before.local[2], sizeof(Matrix4x4)), 0);
}

// In "delta_update" the root node moves by track 0 each update, which carries the root's motion
// since the previous one: composed over updates it follows the root's curve.
TEST_F(AnimationBlenderTest, DeltaUpdateAccumulatesTheRootMotionInNodeZero) {
  SceneGraph& g = bone_graph();
  const Vector<String> names = bones();
  AnimationBlender* blender = manager->create(g, names);
  blender->set_root_mode(AnimationBlender::ROOT_DELTA_UPDATE);
  blender->crossfade(animation(1.0f, TRACKS, false), 0, 0.0f, false);
  const u32 handle = u32(blender->layers()[0].crossfades[0].handle);
  Matrix4x4 expected = g.local[0];
  for (u32 frame = 0; frame < 30; ++frame) {
    player->update();
    const AnimationPose& pose = *player->pose(handle);
    expected = multiply(transform(pose.q[0], pose.p[0]), expected);
    manager->update(1.0f / 30.0f);
    EXPECT_TRUE(g.dirty(0));
    g.update_world(nullptr);
    profiler.update();
  }
  for (int k = 0; k < 16; ++k)
    EXPECT_NEAR(g.local[0].v[k], expected.v[k], 1e-5f) << k;
  EXPECT_GT(std::fabs(g.local[0].v[12] - 1.0f) + std::fabs(g.local[0].v[13]), 0.01f) << "the root moved";
}

// Scripts read and set the root mode by name; other names and values have none.
TEST(AnimationBlenderRootModes, HaveTheNamesScriptsUse) {
  AnimationBlender::RootMode mode = AnimationBlender::ROOT_DELTA_UPDATE;
  EXPECT_TRUE(AnimationBlender::root_mode_of("ignore", mode));
  EXPECT_EQ(mode, AnimationBlender::ROOT_IGNORE);
  EXPECT_TRUE(AnimationBlender::root_mode_of("delta_update", mode));
  EXPECT_EQ(mode, AnimationBlender::ROOT_DELTA_UPDATE);
  for (const char* other : {"", "Ignore", "delta", "delta_update "})
    EXPECT_FALSE(AnimationBlender::root_mode_of(other, mode)) << other;
  EXPECT_EQ(mode, AnimationBlender::ROOT_DELTA_UPDATE);
  EXPECT_STREQ(AnimationBlender::root_mode_name(AnimationBlender::ROOT_IGNORE), "ignore");
  EXPECT_STREQ(AnimationBlender::root_mode_name(AnimationBlender::ROOT_DELTA_UPDATE), "delta_update");
  EXPECT_EQ(AnimationBlender::root_mode_name(2), nullptr);
}

// A crossfade made between the player's update and the blender's (as state machines make them)
// blends the new animation's first keys in that same frame.
TEST_F(AnimationBlenderTest, ACrossfadeBlendsItsFirstKeysInItsOwnFrame) {
  SceneGraph& g = bone_graph();
  const Vector<String> names = bones();
  AnimationBlender* blender = manager->create(g, names);
  player->update();
  blender->crossfade(animation(1.0f, TRACKS, false), 0, 0.0f, true);
  const AnimationPose& first = *player->pose(u32(blender->layers()[0].crossfades[0].handle));
  manager->update(1.0f / 60.0f);
  ASSERT_TRUE(blender->has_pose());
  for (u32 bone = 1; bone < TRACKS; ++bone) {
    EXPECT_EQ(blender->pose().p[bone].z, first.p[bone].z);
    EXPECT_NE(blender->pose().p[bone].z, 0.0f);
    EXPECT_EQ(g.local[bone].v[14], first.p[bone].z);
  }
}

// Calls the blender refuses: a stream of another track count (nothing plays), blend times and
// speeds that are negative or not finite (the blend time counts as 0, the speed stays), and a
// blender the manager does not hold. Unknown ids are ignored.
TEST_F(AnimationBlenderTest, RefusedCallsLeaveTheBlenderAsItWas) {
  const void* a = animation(1.0f);
  const void* three = animation(1.0f, 3);
  SceneGraph& g = bone_graph();
  const Vector<String> names = bones();
  AnimationBlender* blender = manager->create(g, names);
  const u32 id = blender->crossfade(a, 0, 0.0f, true);

  EXPECT_FATAL(blender->crossfade(three, 0, 0.0f, true),
               "AnimationBlender::crossfade: an animation of 3 tracks on a blender of 4 bones");
  {
    ReturningErrors returning;
    EXPECT_EQ(blender->crossfade(three, 1, 0.0f, true), 0u);
    EXPECT_EQ(blender->crossfade(nullptr, 1, 0.0f, true), 0u);
  }
  EXPECT_EQ(player->size(), 1u);
  EXPECT_EQ(layer_numbers(*blender), (std::vector<u32>{0}));

  const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
  const struct {
    f32 value;
    const char* text;
  } bad[] = {{-0.5f, "-0.5"}, {nan, "nan"}, {inf, "inf"}};
  for (const auto& v : bad) {
    EXPECT_FATAL(blender->crossfade(a, 0, v.value, true),
                 std::string("AnimationBlender::crossfade: the blend time ") + v.text +
                     " is not a finite time of 0 or more");
    EXPECT_FATAL(blender->set_speed(id, v.value), std::string("AnimationBlender::set_speed of animation 1: the speed ") +
                                                      v.text + " is not a finite factor of 0 or more");
    ReturningErrors returning;
    const u32 next = blender->crossfade(a, 5, v.value, true);
    EXPECT_EQ(weights(*blender, next).in, 1.0f) << "counted as a blend time of 0";
    EXPECT_FALSE(blender->is_crossfading());
    blender->set_speed(id, v.value);
    EXPECT_EQ(blender->layers().back().crossfades[0].speed, 1.0f);
  }
  EXPECT_EQ(blender->layers()[0].crossfades.size(), 1u) << "each crossfade released the one before";

  AnimationBlender stranger(*player, TRACKS);
  EXPECT_FATAL(manager->destroy(&stranger), "AnimationBlenderManager::destroy of a blender it does not hold");
  {
    ReturningErrors returning;
    manager->destroy(&stranger);
  }
  EXPECT_EQ(manager->size(), 1u);

  f32 t = 7.0f;
  i32 loops = 7;
  blender->time(99, t, loops);
  EXPECT_EQ(t, 7.0f);
  EXPECT_EQ(loops, 7);
  blender->set_time(99, 1.0f);
  blender->set_speed(99, 2.0f);
  manager->update(0.1f);
}

// Two units playing one shared instance keep their own speeds and jumps; a unit that takes its own
// copy after the frame's deltas were set still moves by its delta.
TEST_F(AnimationBlenderTest, SpeedsAndJumpsOfASharedAnimationStayWithTheirUnit) {
  const void* a = animation(1.0f);
  SceneGraph& g1 = bone_graph();
  SceneGraph& g2 = bone_graph();
  const Vector<String> names = bones();
  AnimationBlender* one = manager->create(g1, names);
  AnimationBlender* two = manager->create(g2, names);
  AnimationBlender* three = manager->create(g2, names);
  const u32 id1 = one->crossfade(a, 0, 0.0f, true);
  const u32 id2 = two->crossfade(a, 0, 0.0f, true);
  const u32 id3 = three->crossfade(a, 0, 0.0f, true);
  EXPECT_EQ(player->size(), 1u);
  manager->update(0.1f);
  one->set_speed(id1, 2.0f);
  EXPECT_EQ(player->size(), 2u);
  player->update();
  for (int frame = 0; frame < 2; ++frame) {
    manager->update(0.1f);
    player->update();
  }
  two->set_time(id2, 1.5f);
  EXPECT_EQ(player->size(), 3u);
  EXPECT_FLOAT_EQ(time_of(*one, id1), 0.5f);
  EXPECT_FLOAT_EQ(time_of(*two, id2), 1.5f);
  EXPECT_FLOAT_EQ(time_of(*three, id3), 0.3f);
}

// The kernel reads its three streams by uid.
TEST_F(AnimationBlenderTest, TheKernelLooksItsStreamsUp) {
  Workload w("animation_blender_job", 0);
  AnimationBlender* none = nullptr;
  w.streams().set_input(ANIMATION_BLENDER_BLENDERS, {&none, 0, 8});
  w.streams().set_input(ANIMATION_BLENDER_LINKS, {&none, 0, 8});
  EXPECT_FATAL(animation_blender_job(w.streams()), "[Workload] Can't find stream with uid: 2");
}

// A world's frames: 200 blenders on 6 workers share 20 animations and crossfade every few frames,
// so pool threads set deltas, read poses and release instances on the one player at once.
TEST_F(AnimationBlenderTest, ManyBlendersSharingAnimationsCrossfadeOnSixWorkers) {
  start(6);
  std::vector<const void*> animations;
  for (u32 i = 0; i < 20; ++i)
    animations.push_back(animation(1.0f + 0.1f * f32(i)));
  const Vector<String> names = bones();
  std::vector<AnimationBlender*> blenders;
  for (u32 i = 0; i < 200; ++i) {
    blenders.push_back(manager->create(bone_graph(), names));
    blenders.back()->crossfade(animations[i % 20], 0, 0.0f, true);
  }
  std::mt19937 random(3);
  for (u32 frame = 0; frame < 120; ++frame) {
    player->update();
    for (u32 i = 0; i < 200; ++i) {
      if ((frame + i) % 7 == 0)
        blenders[i]->crossfade(animations[random() % 20], random() % 2, 0.1f * f32(random() % 3), true);
    }
    manager->update(1.0f / 60.0f);
    profiler.update();
  }
  for (AnimationBlender* b : blenders) {
    EXPECT_TRUE(b->has_pose());
    EXPECT_LE(b->layers().size(), 2u);
  }
  while (!blenders.empty()) {
    manager->destroy(blenders.back());
    blenders.pop_back();
  }
  EXPECT_EQ(player->size(), 0u);
}

}  // namespace
}  // namespace tundra::test
