#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/audio/reverb.h"
#include "tests/support/traced_test.h"

namespace tundra::audio {
namespace {

class ReverbTest : public test::TracedTest {};

TEST_F(ReverbTest, TheCavePresetConvertsInSinglePrecision) {
  const ReverbParameters p = reverb_parameters(CAVE_PRESET);
  EXPECT_EQ(p.reflections_delay, 15u);  // 14 in double precision
  EXPECT_EQ(p.reverb_delay, 22);        // 21 in double precision
  EXPECT_EQ(p.low_eq_gain, 8);
  EXPECT_EQ(p.high_eq_gain, 8);
  EXPECT_FLOAT_EQ(p.decay_time, 3.783f);
  EXPECT_EQ(p.early_diffusion, 15);
  EXPECT_EQ(p.late_diffusion, 15);
  EXPECT_EQ(p.wet_dry_mix, 100.f);
  EXPECT_FLOAT_EQ(p.room_filter_main, -10.f);
  EXPECT_EQ(p.room_filter_hf, 0.f);
  EXPECT_FLOAT_EQ(p.reflections_gain, -6.02f);
  EXPECT_FLOAT_EQ(p.reverb_gain, -3.02f);
  EXPECT_EQ(p.room_filter_freq, 5000.f);
  EXPECT_EQ(p.room_size, 100.f);
  EXPECT_EQ(p.rear_delay, 5);
  EXPECT_EQ(p.position_left, 6);
  EXPECT_EQ(p.position_matrix_right, 27);
  EXPECT_EQ(p.low_eq_cutoff, 4);
  EXPECT_EQ(p.high_eq_cutoff, 6);
  // A ratio below 1 keeps the decay time and lowers the high band's gain; delays are clamped.
  RoomReverbPreset dull = CAVE_PRESET;
  dull.decay_hf_ratio = 0.5f;
  dull.reflections_delay = 0.4f;
  dull.reverb_delay = 0.1f;
  const ReverbParameters q = reverb_parameters(dull);
  EXPECT_EQ(q.low_eq_gain, 8);
  EXPECT_EQ(q.high_eq_gain, 7);  // log10(0.5) x 4 truncates to -1
  EXPECT_FLOAT_EQ(q.decay_time, 2.91f);
  EXPECT_EQ(q.reflections_delay, 299u);
  EXPECT_EQ(q.reverb_delay, 84);
}

// The cave's impulse response through a reverb submix: silence until the reflections delay, then
// an energy decay (integrated backwards from the end) that falls 60 dB in the decay time.
TEST_F(ReverbTest, TheImpulseResponseStartsAfterTheReflectionsDelayAndDecaysInTheDecayTime) {
  const u32 rate = 48000;
  Engine e(allocator, rate, 1);
  Effect* reverb = e.make_reverb(1);
  Voice* wet = e.create_submix_voice(1, 0, Sends(), &reverb, 1);
  const ReverbParameters cave = reverb_parameters(CAVE_PRESET);
  e.set_effect_parameters(wet, 0, &cave, sizeof cave);
  Sends to_wet;
  to_wet.destinations[0] = wet;
  to_wet.count = 1;
  const f32 impulse[1] = {1.f};
  Voice* v = e.create_source_voice({Format::FLOAT, 1, rate, 4, 32}, 1.f, to_wet);
  Buffer b;
  b.bytes = impulse;
  b.byte_count = sizeof impulse;
  e.submit_buffer(v, b);
  e.start(v);
  std::vector<f32> out(rate * 8);
  e.render(out.data(), u32(out.size()));

  const u32 first = rate * 15 / 1000;
  for (u32 i = 0; i < first; ++i)
    ASSERT_EQ(out[i], 0.f) << i;
  EXPECT_NE(out[first], 0.f);

  std::vector<double> decay(out.size() + 1, 0.0);
  for (size_t i = out.size(); i-- > 0;)
    decay[i] = decay[i + 1] + double(out[i]) * out[i];
  size_t down60 = 0;
  while (down60 < out.size() && 10 * std::log10(decay[down60] / decay[0]) > -60.0)
    ++down60;
  const double seconds = double(down60) / rate;
  EXPECT_NEAR(seconds, cave.decay_time, 0.2 * cave.decay_time);
  RecordProperty("down_60_db_s", std::to_string(seconds));

  // Switched off, the reverb passes its input on.
  e.set_effect_enabled(wet, 0, false);
  e.submit_buffer(v, b);
  e.render(out.data(), 4);
  EXPECT_EQ(out[0], 1.f);
  EXPECT_EQ(out[1], 0.f);
  e.destroy_voice(v);
  e.destroy_voice(wet);
}

// Runs the channels (of one length) through the reverb in blocks of an odd size, so that silence
// leaves every line at a different place.
void process_in_blocks(Reverb& reverb, std::initializer_list<std::vector<f32>*> channels) {
  const u32 frames = u32((*channels.begin())->size());
  for (u32 at = 0; at < frames; at += 333) {
    std::vector<f32*> block;
    for (std::vector<f32>* c : channels)
      block.push_back(c->data() + at);
    reverb.process(block.data(), u32(block.size()), std::min<u32>(333, frames - at));
  }
}

// A reverb that has heard nothing yet skips its work on silence; what comes after the silence
// sounds as it would have without it, sample for sample.
TEST_F(ReverbTest, SilenceBeforeTheFirstSoundChangesNothing) {
  const u32 rate = 48000;
  const auto response = [&](u32 silent_frames) {
    Reverb reverb(allocator, rate, 2);
    std::vector<f32> left(silent_frames + rate / 2, 0.f), right(left.size(), 0.f);
    // The first sound is on the second channel alone, in a block of its own.
    right[silent_frames] = -0.5f;
    left[silent_frames + 400] = 1.f;
    process_in_blocks(reverb, {&left, &right});
    left.erase(left.begin(), left.begin() + silent_frames);
    right.erase(right.begin(), right.begin() + silent_frames);
    return std::make_pair(left, right);
  };
  const auto first = response(0);
  EXPECT_NE(first.first[rate * 15 / 1000], 0.f);  // the first reflection
  for (u32 silence : {1u, 333u, 12345u, rate * 2}) {
    SCOPED_TRACE(silence);
    EXPECT_TRUE(response(silence) == first);
  }
}

// After a sound, a silent input lets the tail die away below anything audible; then the reverb is
// at rest, its output zero, and the next sound starts from empty lines as in a new reverb.
TEST_F(ReverbTest, ATailThatDiedAwayLeavesTheReverbAtRest) {
  const u32 rate = 16000;
  ReverbParameters short_room = reverb_parameters(CAVE_PRESET);
  short_room.decay_time = 0.5f;
  const auto render = [](Reverb& reverb, std::vector<f32>& out) { process_in_blocks(reverb, {&out}); };
  std::vector<f32> fresh(rate / 2, 0.f);
  fresh[0] = 1.f;
  {
    Reverb reverb(allocator, rate, 1);
    reverb.set_parameters(&short_room, sizeof short_room);
    render(reverb, fresh);
  }

  Reverb reverb(allocator, rate, 1);
  reverb.set_parameters(&short_room, sizeof short_room);
  std::vector<f32> out(rate * 4, 0.f);
  out[0] = 1.f;
  render(reverb, out);
  size_t last = out.size();
  while (last > 0 && out[last - 1] == 0.f)
    --last;
  ASSERT_GT(last, rate / 2);
  EXPECT_LT(last, rate * 3) << "200 dB take 1.7 s at this decay";
  for (size_t i = last - rate / 10; i < last; ++i)
    ASSERT_LT(std::fabs(out[i]), 1e-8f) << i;

  std::vector<f32> again(fresh.size(), 0.f);
  again[0] = 1.f;
  render(reverb, again);
  EXPECT_TRUE(again == fresh);
}

}  // namespace
}  // namespace tundra::audio
