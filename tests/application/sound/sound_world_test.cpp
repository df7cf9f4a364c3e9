/*
 * Plays generated wav sounds through SoundWorld on an engine that is rendered by hand, and
 * compares the mixed samples with values worked out from the input. The usual course is to compile
 * a sound, play it, set its volume or position, call update and then render. The update matters,
 * because a new voice stays silent until then and a finished one is dropped there. Except in the
 * last test, which renders on a second thread, time advances only by the frames a test asks for.
 * Each engine is declared before the worlds that use it and so outlives them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "application/sound/sound_world.h"
#include "application/sound/wav_resource.h"
#include "engine/scene/scene_graph.h"
#include "platform/audio/audio.h"
#include "tests/application/sound/wav_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/sound_samples.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// Sounds and engines share this rate by default, so one input frame becomes one output frame and
// the tests can compare samples index by index.
constexpr u32 RATE = 48000;

using test::noise;
using test::value;

// The translation is in the last four elements, so the tests read x from pose.v[12] and y from
// pose.v[13].
Matrix4x4 at_position(f32 x, f32 y, f32 z) {
  Matrix4x4 m = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}};
  return m;
}

class SoundWorldTest : public test::TracedTest {
protected:
  // The worlds and engines are locals of the test body and are gone by now, so no voice can still
  // be reading the sample bytes freed here.
  void TearDown() override {
    for (void* w : resources)
      allocator.deallocate(w);
    TracedTest::TearDown();
  }

  // A compiled 16-bit resource of the samples at the test's rate.
  const WavResource& sound(const std::vector<i16>& samples, u16 channels, u32 rate = RATE) {
    const std::string file = test::wav(1, channels, rate, 16, test::bytes_of(samples));
    u32 size = 0;
    void* w = wav_resource::compile_bytes(file.data(), u32(file.size()), allocator, size, "sounds/test.wav");
    // The fixture owns the block from here on. The vector holds pointers, so references returned
    // earlier stay valid when it grows, until TearDown frees the blocks.
    resources.push_back(w);
    return *static_cast<const WavResource*>(w);
  }

  // The output is interleaved: frame i of output d is at i * channels + d, and the vector holds
  // frames times channels values.
  static std::vector<f32> render(audio::Engine& e, u32 frames) {
    std::vector<f32> out(frames * e.channels());
    e.render(out.data(), frames);
    return out;
  }

  std::vector<void*> resources;
};

TEST_F(SoundWorldTest, IdsCountUpFromOneAndUnknownIdsAreIgnored) {
  audio::Engine engine(allocator, RATE, 2);
  const WavResource& w = sound(noise(100, 1), 1);
  {
    SoundWorld world(engine);
    EXPECT_TRUE(world.enabled());
    EXPECT_EQ(world.play(w, false), 1u);
    EXPECT_EQ(world.play(w, false), 2u);
    // Stopping a sound frees its voice but not its id: the next play returns 3, not 1, so an old
    // id cannot come to mean a newer sound.
    world.stop(1);
    EXPECT_EQ(world.play(w, false), 3u);
    EXPECT_EQ(world.voice_count(), 2u);
    EXPECT_EQ(world.find(1), nullptr);
    // Three ways to be unknown: 0 is what a failed play returns, 1 has been stopped, and 99 was
    // never handed out.
    for (const u32 unknown : {0u, 1u, 99u}) {
      world.stop(unknown);
      world.set_position(unknown, at_position(1, 2, 3));
      world.set_range(unknown, 3.f);
      world.set_volume(unknown, 0.5f);
    }
    EXPECT_EQ(world.voice_count(), 2u);
    world.set_range(2, 7.f);
    world.set_volume(3, 0.25f);
    EXPECT_EQ(world.find(2)->range, 7.f);
    EXPECT_EQ(world.find(3)->volume, 0.25f);
    // A sound counts as positioned only from its first set_position; setting the range alone does
    // not make it so.
    EXPECT_FALSE(world.find(2)->positioned);
    world.set_position(2, at_position(1, 2, 3));
    EXPECT_TRUE(world.find(2)->positioned);
    EXPECT_EQ(world.find(2)->pose.v[13], 2.f);
  }
  // A sound the mixer cannot play (what the load check refuses) is logged and gets no voice.
  {
    SoundWorld world(engine);
    // The channel count is changed in a copy, so that w itself stays playable for the disabled
    // world below, where a 0 must come from the world and not from the sound.
    WavResource six = w;
    six.format.channels = 6;
    test::LogCapture log;
    EXPECT_EQ(world.play(six, false), 0u);
    EXPECT_EQ(world.voice_count(), 0u);
    EXPECT_NE(log.text().find("error [SoundWorld] A sound cannot be played: it has neither 1 nor 2 channels"),
              std::string::npos)
        << log.text();
  }
  // Disabled, nothing is made and nothing plays.
  SoundWorld disabled(true);
  EXPECT_FALSE(disabled.enabled());
  EXPECT_EQ(disabled.engine(), nullptr);
  EXPECT_EQ(disabled.play(w, true), 0u);
  disabled.update();
}

TEST_F(SoundWorldTest, UnpositionedSoundsFollowTheFixedTable) {
  // Each row of levels is one output. For two sources on five outputs the rows are 1 0, 0 1, 0 0,
  // 0.8 0 and 0 0.8: the first two outputs carry left and right, the third is silent, and the last
  // two repeat left and right at 0.8.
  struct Case {
    u32 sources, outputs;
    std::vector<f32> levels;  // [output * sources + source], volume 1
  } cases[] = {
      {1, 2, {1, 1}},
      {1, 6, {1, 1, 1, 1, 1, 1}},
      {2, 2, {1, 0, 0, 1}},
      {2, 4, {1, 0, 0, 1, 0.8f, 0, 0, 0.8f}},
      {2, 5, {1, 0, 0, 1, 0, 0, 0.8f, 0, 0, 0.8f}},
      {2, 6, {1, 0, 0, 1, 0, 0, 0, 0, 0.8f, 0, 0, 0.8f}},
      {2, 8, {1, 0, 0, 1, 0, 0, 0, 0, 0.8f, 0, 0, 0.8f, 0.8f, 0, 0, 0.8f}},
  };
  const f32 volume = 0.5f;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sources << " channels on " << c.outputs << " outputs");
    // Before the reflections delay the reverb adds nothing: 600 frames are the dry path alone.
    const std::vector<i16> x = noise(600, c.sources);
    audio::Engine engine(allocator, RATE, c.outputs);
    SoundWorld world(engine);
    const u32 id = world.play(sound(x, u16(c.sources)), false);
    world.set_volume(id, volume);
    world.update();
    const std::vector<f32> out = render(engine, 600);
    for (u32 i = 0; i < 600; ++i) {
      for (u32 d = 0; d < c.outputs; ++d) {
        // The expected sample is the sum over the sources. For two sources on four outputs, output
        // 2 takes 0.8 of the left and none of the right, which at volume 0.5 is 0.4 times the left
        // input.
        f32 expected = 0.f;
        for (u32 s = 0; s < c.sources; ++s)
          expected += c.levels[d * c.sources + s] * volume * value(x[i * c.sources + s]);
        ASSERT_FLOAT_EQ(out[i * c.outputs + d], expected) << "frame " << i << " output " << d;
      }
    }
  }
}

// A sound in the extensible form of PCM or float plays as the plain form of its samples does.
TEST_F(SoundWorldTest, ExtensibleSoundsPlayAsTheirPlainForm) {
  const std::vector<i16> x = noise(600, 2);
  std::vector<f32> floats(x.size());
  // The float file holds the values of the 16-bit samples, but each extensible file is compared
  // only with the plain file of its own sample type.
  for (size_t i = 0; i < x.size(); ++i)
    floats[i] = value(x[i]);
  const struct {
    u16 tag, bits;
    std::string samples;
  } forms[] = {{WaveFormat::PCM, 16, test::bytes_of(x)}, {WaveFormat::FLOAT, 32, test::bytes_of(floats)}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.tag);
    std::vector<f32> outs[2];
    for (u32 extensible = 0; extensible < 2; ++extensible) {
      const std::string file = extensible ? test::extensible_wav(2, RATE, f.bits, test::extensible_extra(f.tag, f.bits),
                                                                 f.samples)
                                          : test::wav(f.tag, 2, RATE, f.bits, f.samples);
      u32 size = 0;
      void* w = wav_resource::compile_bytes(file.data(), u32(file.size()), allocator, size, "sounds/test.wav");
      ASSERT_NE(w, nullptr);
      resources.push_back(w);
      audio::Engine engine(allocator, RATE, 2);
      SoundWorld world(engine);
      EXPECT_NE(world.play(*static_cast<const WavResource*>(w), false), 0u);
      world.update();
      outs[extensible] = render(engine, 600);
    }
    // The results must be equal to the bit, not just close. The check after it rules out that both
    // are silent, over 600 frames of two outputs, or 1200 samples.
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_NE(outs[0], std::vector<f32>(1200, 0.f));
  }
}

// An unpositioned voice's reverb send follows its volume: half the volume, half the reverb's
// tail; muted, it is silent in the reverb too.
TEST_F(SoundWorldTest, AnUnpositionedVoicesReverbFollowsItsVolume) {
  const u32 frames = RATE / 4;
  const std::vector<i16> x = noise(frames, 1, 3);
  // Each call has an engine and a world of its own, so no reverb tail carries over from one volume
  // to the next. It renders half a second beyond the sound to catch the tail.
  auto heard = [&](f32 volume) {
    audio::Engine engine(allocator, RATE, 2);
    SoundWorld world(engine);
    const u32 id = world.play(sound(x, 1), false);
    world.set_volume(id, volume);
    world.update();
    return render(engine, frames + RATE / 2);
  };
  const std::vector<f32> full = heard(1.f), half = heard(0.5f);
  EXPECT_NE(full[(frames + RATE / 4) * 2], 0.f);  // the reverb's tail
  // Starts at the first sample after the sound has ended (12000 frames, two outputs each), so only
  // the reverb is compared.
  for (u32 i = frames * 2; i < full.size(); ++i)
    ASSERT_NEAR(half[i], 0.5f * full[i], 1e-6f) << i;
  for (const f32 s : heard(0.f))
    ASSERT_EQ(s, 0.f);
}

TEST_F(SoundWorldTest, AVoiceStartsAtTheNextUpdateAndGoesInTheFirstUpdateAfterItEnds) {
  audio::Engine engine(allocator, RATE, 2);
  SoundWorld world(engine);
  const WavResource& w = sound(noise(1000, 1), 1);
  const u32 once = world.play(w, false);
  const u32 looping = world.play(w, true);
  // Not started before the update.
  EXPECT_EQ(render(engine, 100), std::vector<f32>(200, 0.f));
  world.update();
  // The 100 silent frames above used up none of the sound. After 999 of its 1000 frames one is
  // still to play, so the next update has to keep the voice; two more frames pass the end, and the
  // update after them drops it.
  render(engine, 999);
  world.update();
  EXPECT_NE(world.find(once), nullptr);
  render(engine, 2);
  world.update();
  EXPECT_EQ(world.find(once), nullptr);
  // Five more lengths of the sound go by, which would have ended the looping voice if it did not
  // repeat.
  for (u32 i = 0; i < 5; ++i) {
    render(engine, 1000);
    world.update();
  }
  EXPECT_NE(world.find(looping), nullptr);
  world.stop(looping);
  EXPECT_EQ(world.voice_count(), 0u);
}

TEST_F(SoundWorldTest, PositionedSoundsArePannedAttenuatedAndSilentPastTheirRange) {
  const std::vector<i16> x = noise(600, 1, 4);
  // No range is set, so the default of 50 applies, and the level falls in a straight line to 0
  // there. At 10 to the right it is 1 - 10/50 = 0.8, all on the right output. Straight ahead at 25
  // it is 0.5, shared at equal power: 0.5 * sqrt(0.5), about 0.354 on each side.
  struct Case {
    const char* what;
    Matrix4x4 pose;
    f32 left, right;
  } cases[] = {
      {"at +x", at_position(10, 0, 0), 0.f, 0.8f},
      {"ahead", at_position(0, 25, 0), 0.5f * std::sqrt(0.5f), 0.5f * std::sqrt(0.5f)},
      {"at the range", at_position(0, 50, 0), 0.f, 0.f},
      {"past the range", at_position(-80, 0, 0), 0.f, 0.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    audio::Engine engine(allocator, RATE, 2);
    SoundWorld world(engine);
    const u32 id = world.play(sound(x, 1), false);
    world.set_position(id, c.pose);
    world.update();
    const std::vector<f32> out = render(engine, 600);
    for (u32 i = 0; i < 600; ++i) {
      ASSERT_NEAR(out[i * 2], c.left * value(x[i]), 1e-6f) << i;
      ASSERT_NEAR(out[i * 2 + 1], c.right * value(x[i]), 1e-6f) << i;
    }
  }
}

// A stereo sound at a point: both channels take the mono levels and send half each to the reverb,
// so with both channels alike it adds the mono sound's direct path once more and the same reverb.
// Muted, a positioned voice is silent in the reverb too.
TEST_F(SoundWorldTest, PositionedStereoSharesTheMonoLevelsAndHalvesItsReverbSend) {
  const u32 frames = RATE / 2;
  const std::vector<i16> mono = noise(frames, 1, 6);
  std::vector<i16> stereo(frames * 2);
  for (u32 i = 0; i < frames; ++i)
    stereo[i * 2] = stereo[i * 2 + 1] = mono[i];
  // A single output leaves panning out of it, so only the distance level and the reverb send shape
  // the result.
  auto heard = [&](const std::vector<i16>& samples, u16 channels, f32 volume) {
    audio::Engine engine(allocator, RATE, 1);
    SoundWorld world(engine);
    const u32 id = world.play(sound(samples, channels), false);
    world.set_position(id, at_position(0, 20, 0));
    world.set_volume(id, volume);
    world.update();
    return render(engine, frames + RATE / 2);
  };
  const std::vector<f32> one = heard(mono, 1, 1.f), two = heard(stereo, 2, 1.f);
  // The volume curve at 20 of 50.
  const f32 direct = 0.6f;
  for (u32 i = 0; i < one.size(); ++i)
    ASSERT_NEAR(two[i], one[i] + (i < frames ? direct * value(mono[i]) : 0.f), 1e-5f) << i;
  EXPECT_NE(one[RATE / 4 + frames], 0.f);  // the reverb's tail
  for (const f32 s : heard(stereo, 2, 0.f))
    ASSERT_EQ(s, 0.f);
}

TEST_F(SoundWorldTest, LinkedSoundsFollowTheirNodeUntilTheUnitOrNodeIsGone) {
  audio::Engine engine(allocator, RATE, 2);
  SoundWorld world(engine);
  SceneGraph graph(allocator);
  graph.world.push_back(at_position(0, 0, 0));
  graph.world.push_back(at_position(3, 4, 5));
  // The two ints only lend distinct addresses. No Unit exists behind them, so nothing on this path
  // may read through the pointers.
  int unit_a = 0, unit_b = 0;
  const UnitReference a = UnitReference::add(reinterpret_cast<Unit*>(&unit_a));
  const UnitReference b = UnitReference::add(reinterpret_cast<Unit*>(&unit_b));
  const WavResource& w = sound(noise(100, 1), 1);
  const u32 first = world.play(w, true), second = world.play(w, true), third = world.play(w, true);
  world.link_sound(first, a, 1, &graph);
  world.link_sound(second, b, 2, &graph);   // outside the graph
  world.link_sound(third, b, -1, &graph);   // outside the graph
  world.link_sound(77, a, 0, &graph);       // no such sound
  world.update();
  // The graph has nodes 0 and 1, so after the update only the first link is left; nodes 2 and -1
  // and the unknown sound 77 leave none.
  ASSERT_EQ(world.links().size(), 1u);
  EXPECT_TRUE(world.find(first)->positioned);
  EXPECT_EQ(world.find(first)->pose.v[12], 3.f);
  EXPECT_FALSE(world.find(second)->positioned);
  // The node moves; the sound moves with it.
  graph.world[1] = at_position(6, 7, 8);
  world.update();
  EXPECT_EQ(world.find(first)->pose.v[13], 7.f);
  // The unit goes: the link is dropped, the sound keeps its last pose and plays on.
  UnitReference::remove(a);
  // The node is moved once more after the unit has gone: a link that was still followed would give
  // 9 instead of the 7 expected below.
  graph.world[1] = at_position(9, 9, 9);
  world.update();
  EXPECT_EQ(world.links().size(), 0u);
  ASSERT_NE(world.find(first), nullptr);
  EXPECT_EQ(world.find(first)->pose.v[13], 7.f);
  UnitReference::remove(b);
  world.stop(first);
  world.stop(second);
  world.stop(third);
}

TEST_F(SoundWorldTest, UnloadingASoundStopsItsVoicesInEveryWorldBeforeItsBytesGo) {
  audio::Engine engine(allocator, RATE, 2);
  SoundWorld one(engine), two(engine);
  const WavResource& kept = sound(noise(100, 1), 1);
  // Compiled here and not through sound(), because unload frees this block; in the fixture's list
  // it would be freed a second time by TearDown.
  const std::string file = test::wav(1, 2, RATE, 16, test::bytes_of(noise(RATE, 2)));
  u32 size = 0;
  void* going = wav_resource::compile_bytes(file.data(), u32(file.size()), allocator, size, "sounds/going.wav");
  const WavResource& w = *static_cast<const WavResource*>(going);
  one.play(w, true);
  const u32 stays = one.play(kept, true);
  two.play(w, false);
  one.update();
  two.update();
  render(engine, 1000);
  // The call names no world, yet the voices in both have to go, while the voice playing the other
  // resource stays.
  wav_resource::unload(nullptr, going, allocator, nullptr);
  EXPECT_EQ(one.voice_count(), 1u);
  EXPECT_NE(one.find(stays), nullptr);
  EXPECT_EQ(two.voice_count(), 0u);
  // Rendering and updating after the bytes are freed would bring out a voice that still points at
  // them.
  render(engine, 1000);
  one.update();
  two.update();
}

// The same while another thread renders: unload returns only once that thread let go of the
// bytes (ASan and TSan check that nothing reads them later).
TEST_F(SoundWorldTest, UnloadingWhileAnotherThreadRenders) {
  audio::Engine engine(allocator, RATE, 2);
  // Switched on before the thread starts and off after it is joined, so it covers the whole time
  // the other thread renders.
  engine.set_rendered_elsewhere(true);
  std::atomic<bool> done{false};
  std::thread renderer([&] {
    std::vector<f32> out(256 * 2);
    while (!done.load(std::memory_order_acquire)) {
      engine.render(out.data(), 256);
      std::this_thread::yield();
    }
  });
  {
    // The world's scope ends while the thread is still rendering, so its destruction runs against
    // a live mixer too.
    SoundWorld world(engine);
    const std::string file = test::wav(1, 1, 44100, 16, test::bytes_of(noise(44100, 1)));
    // Each round loads, plays and unloads its own block, with two looping and two single voices,
    // so unloading meets the renderer at many different moments.
    for (u32 round = 0; round < 50; ++round) {
      u32 size = 0;
      void* w = wav_resource::compile_bytes(file.data(), u32(file.size()), allocator, size, "sounds/w.wav");
      for (u32 i = 0; i < 4; ++i)
        world.play(*static_cast<const WavResource*>(w), i % 2 == 0);
      world.update();
      std::this_thread::yield();
      wav_resource::unload(nullptr, w, allocator, nullptr);
      EXPECT_EQ(world.voice_count(), 0u);
    }
  }
  engine.synchronize();
  // The release store pairs with the acquire load in the thread's loop. The join has to come
  // before the engine goes out of scope, since the thread holds a reference to it.
  done.store(true, std::memory_order_release);
  renderer.join();
  engine.set_rendered_elsewhere(false);
}

}  // namespace
}  // namespace tundra
