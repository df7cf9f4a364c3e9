/*
 * Renders a mixing Engine into plain float arrays and compares the samples with values worked out
 * from the input, the send matrices, the filters and the frequency ratio. Most tests follow one
 * order: make a voice, submit a buffer that points at the test's own samples, start the voice,
 * render, read its state, and destroy it. The MixerTest cases render on the test's own thread, so
 * a change is in force at the next render call. The MixerThreadTest cases render on a second
 * thread and use synchronize to learn when that thread has taken what was written. Voices that
 * send to a submix are destroyed before the submix.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/audio.h"
#include "tests/support/patience.h"
#include "tests/support/sound_samples.h"
#include "tests/support/traced_test.h"

namespace tundra::audio {
namespace {

// The fourth field is the size of one frame in bytes and the fifth the bits per sample: stereo
// 16-bit gives 4 and 16. The cast is needed because the product is an int, which a braced
// initializer will not narrow to u16.
Format pcm16(u16 channels, u32 rate) { return {Format::PCM, channels, rate, u16(2 * channels), 16}; }
Format float32(u16 channels, u32 rate) { return {Format::FLOAT, channels, rate, u16(4 * channels), 32}; }

using test::noise;
using test::value;

// Takes the address and not a copy, so the samples must outlive every render that may read them.
// The play and loop fields keep their defaults, which play the whole buffer once.
Buffer buffer_of(const void* bytes, u32 byte_count) {
  Buffer b;
  b.bytes = bytes;
  b.byte_count = byte_count;
  return b;
}
// The size handed on is in bytes, not elements: 700 i16 samples make 1400. A temporary vector must
// not be passed, since the pointer would dangle after the statement.
template <class T> Buffer buffer_of(const std::vector<T>& v) { return buffer_of(v.data(), u32(v.size() * sizeof(T))); }

class MixerTest : public test::TracedTest {
protected:
  std::vector<f32> render(Engine& e, u32 frames) {
    // Prefilled with a value no test expects, so a sample that render leaves unwritten fails the
    // comparison instead of passing as silence.
    std::vector<f32> out(frames * e.channels(), -99.f);
    e.render(out.data(), frames);
    return out;
  }

  // A started source voice playing the buffer, sending to the mastering voice.
  Voice* play(Engine& e, const Format& f, const Buffer& b) {
    // The second argument is the highest frequency ratio the voice can take; set_frequency_ratio
    // later stops at it. The ratio stays 1 until it is set.
    Voice* v = e.create_source_voice(f, 2.f, Sends());
    e.submit_buffer(v, b);
    e.start(v);
    return v;
  }
};

TEST_F(MixerTest, SendsFollowTheirMatricesSampleForSample) {
  const u32 frames = 700;  // crosses the mixer's chunks
  for (const u32 sources : {1u, 2u}) {
    for (const u32 outputs : {1u, 2u, 4u, 5u, 6u, 8u}) {
      SCOPED_TRACE(testing::Message() << sources << " sources on " << outputs << " outputs");
      // The engine runs at the rate of the source, so no resampling takes place and output frame i
      // comes from input frame i alone.
      Engine e(allocator, 48000, outputs);
      const std::vector<i16> x = noise(frames, sources);
      Voice* v = play(e, pcm16(u16(sources), 48000), buffer_of(x));
      // Gives each cell a magnitude of its own and every third one a minus sign: 0.125, 0.25,
      // -0.375, 0.5 and so on. A swapped row or column therefore changes the sum.
      std::vector<f32> levels(sources * outputs);
      for (u32 i = 0; i < levels.size(); ++i)
        levels[i] = 0.125f * f32(i + 1) * (i % 3 == 2 ? -1.f : 1.f);
      e.set_output_matrix(v, e.mastering_voice(), sources, outputs, levels.data());
      // Ten frames more than the buffer holds; the loop below expects exactly zero for them,
      // because its sum is empty once i reaches `frames`.
      const std::vector<f32> out = render(e, frames + 10);
      for (u32 i = 0; i < frames + 10; ++i) {
        for (u32 d = 0; d < outputs; ++d) {
          f32 expected = 0.f;
          // The matrix is stored one row per destination. With 2 sources, output 1 reads levels[2]
          // and levels[3], which are -0.375 and 0.5.
          for (u32 s = 0; s < sources && i < frames; ++s)
            expected += levels[d * sources + s] * value(x[i * sources + s]);
          ASSERT_FLOAT_EQ(out[i * outputs + d], expected) << "frame " << i << " output " << d;
        }
      }
      EXPECT_EQ(e.state(v).buffers_queued, 0u);
      // The silent frames after the end do not count: 710 were rendered, 700 played.
      EXPECT_EQ(e.state(v).frames_played, frames);
      e.destroy_voice(v);
    }
  }
}

TEST_F(MixerTest, UntilAMatrixIsSetChannelsGoStraightAndMonoGoesEverywhere) {
  Engine e(allocator, 8000, 4);
  const std::vector<i16> mono = noise(3, 1), stereo = noise(3, 2, 7);
  Voice* a = play(e, pcm16(1, 8000), buffer_of(mono));
  Voice* b = play(e, pcm16(2, 8000), buffer_of(stereo));
  const std::vector<f32> out = render(e, 3);
  // Both voices add up in the mastering voice. The mono one reaches all four outputs at full
  // level, the stereo one outputs 0 and 1, so outputs 2 and 3 carry the mono sample alone.
  for (u32 i = 0; i < 3; ++i) {
    const f32 m = value(mono[i]);
    EXPECT_FLOAT_EQ(out[i * 4 + 0], m + value(stereo[i * 2]));
    EXPECT_FLOAT_EQ(out[i * 4 + 1], m + value(stereo[i * 2 + 1]));
    EXPECT_FLOAT_EQ(out[i * 4 + 2], m);
    EXPECT_FLOAT_EQ(out[i * 4 + 3], m);
  }
  e.destroy_voice(a);
  e.destroy_voice(b);
}

TEST_F(MixerTest, SampleFormatsReadAsTheirFullScale) {
  // The bytes are little-endian. 8-bit samples are unsigned around 128, so 0 reads as (0 - 128) /
  // 128 = -1; the wider PCM formats are signed, so 00 00 80 in 24 bits is -8388608 / 8388608 = -1.
  // Full scale is a power of two, which lets the values be compared exactly.
  struct Case {
    Format format;
    std::vector<u8> bytes;
    std::vector<f32> values;
  } cases[] = {
      {{Format::PCM, 1, 8000, 1, 8}, {0, 128, 255}, {-1.f, 0.f, 127.f / 128}},
      {pcm16(1, 8000), {0x00, 0x80, 0xff, 0x7f, 0x00, 0x00}, {-1.f, 32767.f / 32768, 0.f}},
      {{Format::PCM, 1, 8000, 3, 24}, {0x00, 0x00, 0x80, 0x01, 0x00, 0x00}, {-1.f, 1.f / 8388608}},
      {{Format::PCM, 1, 8000, 4, 32}, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}, {-1.f, 0.5f}},
      // A NaN and an infinity would stay in every filter and reverb they reach: they read as 0.
      {float32(1, 8000), {0x00, 0x00, 0xc0, 0x7f, 0x00, 0x00, 0x80, 0x7f, 0x00, 0x00, 0x40, 0x3f}, {0.f, 0.f, 0.75f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.bits);
    Engine e(allocator, 8000, 1);
    Voice* v = play(e, c.format, buffer_of(c.bytes));
    const std::vector<f32> out = render(e, u32(c.values.size()));
    for (u32 i = 0; i < c.values.size(); ++i)
      EXPECT_EQ(out[i], c.values[i]) << i;
    e.destroy_voice(v);
  }
}

TEST_F(MixerTest, LoopRegionsRepeatTheirCountAndBuffersEndOnce) {
  const std::vector<i16> x = {100, 200, 300, 400, 500};
  // loop_count counts the repeats after the first pass, so 2 plays a region three times. A
  // play_length of 0 runs to the end of the buffer, and a loop_length of 0 covers the whole play
  // region. loop_begin counts from the start of the buffer, not of the play region: play 1 + 3
  // with loop 2 + 1 repeated twice gives frames 1, 2, 2, 2, 3.
  struct Case {
    const char* what;
    u32 play_begin, play_length, loop_begin, loop_length, loop_count;
    std::vector<u32> frames;  // the indices played, then silence
    u32 queued;               // after 30 frames
  } cases[] = {
      {"one play then ended", 0, 0, 0, 0, 0, {0, 1, 2, 3, 4}, 0},
      {"the whole buffer looped twice", 0, 0, 0, 0, 2, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4}, 0},
      {"a loop region inside", 0, 0, 1, 2, 1, {0, 1, 2, 1, 2, 3, 4}, 0},
      {"a play region", 1, 3, 2, 1, 2, {1, 2, 2, 2, 3}, 0},
      {"endless", 0, 3, 0, 0, LOOP_ENDLESS, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2,
                                              0, 1, 2, 0, 1, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(allocator, 8000, 1);
    Buffer b = buffer_of(x);
    b.play_begin = c.play_begin;
    b.play_length = c.play_length;
    b.loop_begin = c.loop_begin;
    b.loop_length = c.loop_length;
    b.loop_count = c.loop_count;
    Voice* v = play(e, pcm16(1, 8000), b);
    EXPECT_EQ(e.state(v).buffers_queued, 1u);
    const std::vector<f32> out = render(e, 30);
    for (u32 i = 0; i < 30; ++i)
      EXPECT_EQ(out[i], i < c.frames.size() ? value(x[c.frames[i]]) : 0.f) << i;
    EXPECT_EQ(e.state(v).buffers_queued, c.queued);
    // Repeated frames count each time they are played: the loop inside the buffer reports 7 frames
    // from a buffer of 5, and the endless one all 30 rendered.
    EXPECT_EQ(e.state(v).frames_played, c.queued ? 30u : c.frames.size());
    e.destroy_voice(v);
  }
}

TEST_F(MixerTest, QueuedBuffersPlayBackToBackAndAStoppedVoiceKeepsItsPlace) {
  Engine e(allocator, 8000, 1);
  const std::vector<i16> a = {1000, 2000, 3000}, b = {4000, 5000};
  Voice* v = e.create_source_voice(pcm16(1, 8000), 1.f, Sends());
  e.submit_buffer(v, buffer_of(a));
  e.submit_buffer(v, buffer_of(b));
  EXPECT_EQ(render(e, 2), std::vector<f32>(2, 0.f));  // not started
  e.start(v);
  std::vector<f32> out = render(e, 2);
  // Two of the three frames of `a` have been played here. The renders while stopped must not
  // consume the third, so `rest` begins with 3000 and runs into `b` without a gap.
  e.stop(v);
  const std::vector<f32> paused = render(e, 3);
  e.start(v);
  const std::vector<f32> rest = render(e, 5);
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(paused, std::vector<f32>(3, 0.f));
  const std::vector<f32> expected = {value(1000), value(2000), value(3000), value(4000), value(5000), 0.f, 0.f};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(e.state(v).buffers_queued, 0u);
  // A buffer submitted after the voice played out starts from silence again.
  e.submit_buffer(v, buffer_of(b));
  // No second start is needed: running out of buffers leaves the voice started, so a new buffer is
  // heard from the first frame of the next render.
  EXPECT_EQ(render(e, 3), (std::vector<f32>{value(4000), value(5000), 0.f}));
  e.destroy_voice(v);
}

// Catmull-Rom through the samples around position p, silence outside them.
double reference_cubic(const std::vector<double>& x, double p) {
  // Splits the position into the frame at or before it and the fraction t from there, 0 up to but
  // not including 1. The curve passes through the samples: t = 0 gives p1, and t near 1 approaches
  // p2.
  const i64 n = i64(std::floor(p));
  const double t = p - double(n);
  // Frames outside the sound read as 0, so between the first two frames p0 is silence, and near
  // the end p2 and p3 are.
  auto at = [&](i64 i) { return i < 0 || i >= i64(x.size()) ? 0.0 : x[size_t(i)]; };
  const double p0 = at(n - 1), p1 = at(n), p2 = at(n + 1), p3 = at(n + 2);
  return p1 + 0.5 * t * (p2 - p0 + t * (2 * p0 - 5 * p1 + 4 * p2 - p3 + t * (3 * (p1 - p2) + p3 - p0)));
}

TEST_F(MixerTest, ResamplingIsCubicBetweenTheFourNearestFrames) {
  const std::vector<i16> x = noise(2000, 1, 3);
  std::vector<double> xd(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    xd[i] = value(x[i]);
  struct Case {
    u32 rate;
    f32 ratio;
  } cases[] = {{44100, 1.f}, {44100, 1.5f}, {22050, 0.7f}, {48000, 2.f}, {48000, 3.f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz at ratio " << c.ratio);
    // The output rate is fixed at 48000, so each output frame advances the source by ratio x rate
    // / 48000. For 44100 Hz at ratio 1 that is 0.91875 input frames, which makes ceil(2000 /
    // 0.91875) = 2177 output frames; ratio 3 is held at 2 and makes 1000.
    Engine e(allocator, 48000, 1);
    Voice* v = e.create_source_voice(pcm16(1, c.rate), 2.f, Sends());
    e.submit_buffer(v, buffer_of(x));
    e.set_frequency_ratio(v, c.ratio);
    e.start(v);
    // The ratio stops at the voice's maximum.
    const double step = std::min(c.ratio, 2.f) * double(c.rate) / 48000;
    const u32 frames = u32(std::ceil(2000 / step));  // positions before the silence after the last frame
    // The twenty extra frames show the end of the sound. Frame `frames` itself is compared with
    // nothing: its position is at or just past the end, where the cubic can still weigh in the
    // last input frame.
    const std::vector<f32> out = render(e, frames + 20);
    for (u32 k = 0; k < frames; ++k)
      ASSERT_NEAR(out[k], reference_cubic(xd, k * step), 3e-6) << k;
    for (u32 k = frames + 1; k < frames + 20; ++k)
      EXPECT_EQ(out[k], 0.f) << k;
    EXPECT_EQ(e.state(v).buffers_queued, 0u);
    e.destroy_voice(v);
  }
}

TEST_F(MixerTest, AKilohertzSineResampledTo48kHzKeeps80DecibelsOfSignalToError) {
  // Input and output both last one second, 44100 frames in and 48000 out, so output frame k stands
  // for time k / 48000 with no delay added by the resampler.
  const u32 in_rate = 44100, out_rate = 48000;
  std::vector<f32> sine(in_rate);
  for (u32 i = 0; i < in_rate; ++i)
    sine[i] = f32(0.5 * std::sin(2 * M_PI * 1000.0 * i / in_rate));
  Engine e(allocator, out_rate, 1);
  Voice* v = play(e, float32(1, in_rate), buffer_of(sine));
  const std::vector<f32> out = render(e, out_rate);
  double signal = 0, error = 0;
  // Away from the silence on either side of the sound.
  for (u32 k = 10; k < out_rate - 100; ++k) {
    const double ideal = 0.5 * std::sin(2 * M_PI * 1000.0 * k / out_rate);
    signal += ideal * ideal;
    error += (out[k] - ideal) * (out[k] - ideal);
  }
  // A ratio of energies, hence the factor 10. At 80 dB the error carries at most 1e-8 of the
  // signal's energy, about 1e-4 of its amplitude.
  const double snr = 10 * std::log10(signal / error);
  EXPECT_GE(snr, 80.0);
  RecordProperty("signal_to_error_db", std::to_string(snr));
  e.destroy_voice(v);
}

TEST_F(MixerTest, SendFiltersRunTheStateVariableRecurrence) {
  const std::vector<i16> x = noise(600, 2, 5);
  Engine e(allocator, 48000, 2);
  Voice* v = play(e, pcm16(2, 48000), buffer_of(x));
  const Filter filter{0.3f, 0.6f};
  e.set_output_filter(v, e.mastering_voice(), filter);
  const std::vector<f32> out = render(e, 600);
  for (u32 c = 0; c < 2; ++c) {
    // The channels are filtered separately, each starting from zero state.
    f32 low = 0.f, band = 0.f;
    for (u32 i = 0; i < 600; ++i) {
      // The order matters: low moves by the band of the previous frame, high uses the new low, and
      // band moves last. With frequency 0.3 and a first sample x, frame 0 outputs 0 and leaves
      // band at 0.3x, so frame 1 outputs 0.09x.
      low += filter.frequency * band;
      const f32 high = value(x[i * 2 + c]) - low - filter.one_over_q * band;
      band += filter.frequency * high;
      ASSERT_FLOAT_EQ(out[i * 2 + c], low) << "channel " << c << " frame " << i;
    }
  }
  // At its highest frequency the filter is open.
  e.set_output_filter(v, e.mastering_voice(), Filter{1.f, 1.f});
  e.submit_buffer(v, buffer_of(x));
  const std::vector<f32> open = render(e, 600);
  // The recurrence at 1 and 1 would return every sample one frame late, since low becomes the
  // previous input. Exact equality without a delay therefore requires an open filter to pass its
  // input straight on. The 1200 samples are 600 frames of 2 channels.
  for (u32 i = 0; i < 1200; ++i)
    ASSERT_EQ(open[i], value(x[i])) << i;
  e.destroy_voice(v);
}

TEST_F(MixerTest, AMatrixChangeTakesEffectAtTheNextRender) {
  const std::vector<i16> x = noise(300, 1, 9);
  Engine e(allocator, 48000, 2);
  Voice* v = play(e, pcm16(1, 48000), buffer_of(x));
  const f32 first[2] = {0.5f, 0.25f}, second[2] = {0.f, 0.75f};
  e.set_output_matrix(v, e.mastering_voice(), 1, 2, first);
  std::vector<f32> out = render(e, 100);
  e.set_output_matrix(v, e.mastering_voice(), 1, 2, second);
  const std::vector<f32> rest = render(e, 200);
  out.insert(out.end(), rest.begin(), rest.end());
  // The change is a step, not a ramp: frame 99 still has the first levels and frame 100 has the
  // second in full.
  for (u32 i = 0; i < 300; ++i) {
    const f32* levels = i < 100 ? first : second;
    EXPECT_FLOAT_EQ(out[i * 2], levels[0] * value(x[i])) << i;
    EXPECT_FLOAT_EQ(out[i * 2 + 1], levels[1] * value(x[i])) << i;
  }
  e.destroy_voice(v);
}

// A voice's parameters travel as a whole: writing its levels or its filters keeps the frequency
// ratio set before, whether or not a render took the ratio in between. ('r' sets the ratio 2,
// 'm' a matrix and 'f' a filter that change nothing else, '|' renders.)
TEST_F(MixerTest, LevelAndFilterWritesKeepTheFrequencyRatio) {
  // A ramp read at whole positions: each output frame is an input frame, exactly.
  std::vector<f32> ramp(20000);
  // Multiples of 1/65536 below 1 are exact in f32, and so are their differences, which allows the
  // equality check below. The longest case renders 3 times 64 frames at ratio 2, or 384 input
  // frames, far from the ramp's end.
  for (u32 i = 0; i < ramp.size(); ++i)
    ramp[i] = f32(i) / 65536.f;
  for (const char* writes : {"r", "rm", "rmm", "rmf", "rmmm", "r|m", "r|mm", "r|m|m", "r|f|f", "rm|f|m", "r||mf"}) {
    SCOPED_TRACE(writes);
    Engine e(allocator, 48000, 1);
    Voice* v = play(e, float32(1, 48000), buffer_of(ramp));
    const f32 unit = 1.f;
    for (const char* w = writes; *w; ++w) {
      if (*w == 'r')
        e.set_frequency_ratio(v, 2.f);
      else if (*w == 'm')
        e.set_output_matrix(v, e.mastering_voice(), 1, 1, &unit);
      else if (*w == 'f')
        e.set_output_filter(v, e.mastering_voice(), Filter{1.f, 1.f});
      else
        render(e, 64);
    }
    const std::vector<f32> out = render(e, 64);
    // Neighbouring output frames lie two input frames apart while the ratio 2 holds. Had a later
    // write put it back to 1, the difference would be 1/65536.
    for (u32 k = 1; k < 64; ++k)
      ASSERT_EQ(out[k] - out[k - 1], 2.f / 65536.f) << "frame " << k;
    e.destroy_voice(v);
  }
}

TEST_F(MixerTest, SubmixesGatherTheirSourcesAndSendOnThroughTheirMatrices) {
  Engine e(allocator, 8000, 2);
  // A submix that feeds another gets the lower second argument here: `wet` has 0 and sends to
  // `bus`, which has 1.
  Voice* bus = e.create_submix_voice(2, 1, Sends());
  Sends to_bus;
  to_bus.destinations[0] = bus;
  to_bus.count = 1;
  Voice* wet = e.create_submix_voice(1, 0, to_bus);
  Sends both;
  both.destinations[0] = bus;
  both.destinations[1] = wet;
  both.count = 2;
  const std::vector<i16> x = noise(50, 1, 11);
  Voice* v = e.create_source_voice(pcm16(1, 8000), 1.f, both);
  e.submit_buffer(v, buffer_of(x));
  e.start(v);
  // For an input sample s, `bus` receives s on its left and 0.5s + 2 x 0.25s = s on its right,
  // half of that right side by way of `wet`. Its own matrix then halves the left, so the outputs
  // are 0.5s and s.
  const f32 dry[2] = {1.f, 0.5f}, send = 0.25f, from_wet[2] = {0.f, 2.f}, out_of_bus[4] = {0.5f, 0.f, 0.f, 1.f};
  e.set_output_matrix(v, bus, 1, 2, dry);
  e.set_output_matrix(v, wet, 1, 1, &send);
  e.set_output_matrix(wet, bus, 1, 2, from_wet);
  e.set_output_matrix(bus, e.mastering_voice(), 2, 2, out_of_bus);
  const std::vector<f32> out = render(e, 50);
  for (u32 i = 0; i < 50; ++i) {
    const f32 s = value(x[i]);
    EXPECT_FLOAT_EQ(out[i * 2], 0.5f * (1.f * s));
    EXPECT_FLOAT_EQ(out[i * 2 + 1], 1.f * (0.5f * s + 2.f * (0.25f * s)));
  }
  // A voice that others still send to stays.
  EXPECT_FATAL(e.destroy_voice(bus), "Assertion failed: v->senders == 0\nA voice that 2 voices still send to cannot be destroyed");
  // The order follows the sends: `v` sends to both submixes and `wet` sends to `bus`, so each
  // voice has lost its senders by the time it is destroyed.
  e.destroy_voice(v);
  e.destroy_voice(wet);
  e.destroy_voice(bus);
}

TEST_F(MixerTest, MisuseIsFatalWithItsReason) {
  Engine e(allocator, 8000, 2);
  const std::vector<i16> x = noise(10, 1);
  Voice* v = e.create_source_voice(pcm16(1, 8000), 2.f, Sends());
  // Frames 8 to 10 are asked of a buffer whose last index is 9: 8 + 3 = 11 exceeds 10.
  Buffer past = buffer_of(x);
  past.play_begin = 8;
  past.play_length = 3;
  EXPECT_FATAL(e.submit_buffer(v, past), "Assertion failed: b.play_begin <= frames && play_end <= frames && (b.bytes || frames == 0)\n"
                                         "The play region 8 + 3 lies outside the buffer's 10 frames");
  // The loop would end at 4 + 7 = 11, past the buffer's 10 frames. The message shows the play
  // region as it was given, 0 + 0, although that stands for the whole buffer.
  Buffer loop = buffer_of(x);
  loop.loop_begin = 4;
  loop.loop_length = 7;
  loop.loop_count = 1;
  EXPECT_FATAL(e.submit_buffer(v, loop), "Assertion failed: b.play_begin <= b.loop_begin && b.loop_begin < loop_end && loop_end <= play_end\n"
                                         "The loop region 4 + 7 lies outside the play region 0 + 0");
  // The voice was never started, so no buffer completes and the queue stays full for the next
  // submit.
  for (u32 i = 0; i < MAX_QUEUED_BUFFERS; ++i)
    e.submit_buffer(v, buffer_of(x));
  EXPECT_FATAL(e.submit_buffer(v, buffer_of(x)), "Assertion failed: v->submitted - v->completed.load(std::memory_order_acquire) < MAX_QUEUED_BUFFERS\n"
                                                 "A source voice queues at most 8 buffers");
  const f32 levels[4] = {};
  EXPECT_FATAL(e.set_output_matrix(v, e.mastering_voice(), 2, 2, levels),
               "Assertion failed: sources == v->channels && destinations == destination->channels\n"
               "A 2 x 2 matrix for a send from 1 to 2 channels");
  // 12 bits is not among the sample sizes the mixer reads, so the format is refused when the voice
  // is created, before any buffer exists.
  EXPECT_FATAL(e.create_source_voice(Format{Format::PCM, 1, 8000, 2, 12}, 1.f, Sends()),
               "Assertion failed: readable(format)\nThe mixer cannot read 1-channel samples of tag 1, 12 bits, block align 2");
  e.destroy_voice(v);
}

// Destroyed voices let go of their buffers: the bytes can go at once offline and after
// synchronize while another thread renders (ASan checks no read comes later).
TEST_F(MixerTest, ADestroyedVoiceNoLongerReadsItsBytes) {
  Engine e(allocator, 8000, 2);
  // On the heap so the samples can be freed in the middle of the test. The buffer loops endlessly,
  // so the voice is sure to be still playing when it is destroyed.
  auto* bytes = new std::vector<i16>(noise(100000, 1));
  Buffer b = buffer_of(*bytes);
  b.loop_count = LOOP_ENDLESS;
  Voice* v = play(e, pcm16(1, 8000), b);
  render(e, 100);
  e.destroy_voice(v);
  delete bytes;
  EXPECT_EQ(render(e, 100), std::vector<f32>(200, 0.f));
}

class MixerThreadTest : public test::TracedTest {};

// While `hold` is set, keeps the render it runs in waiting, and says so through `held`.
struct Gate : Effect {
  // `held` turns true from inside process, so whoever sees it knows that a render is under way and
  // cannot finish until `hold` is cleared.
  std::atomic<bool> hold{false}, held{false};
  void set_parameters(const void*, u32) override {}
  void process(f32* const*, u32, u32) override {
    while (hold.load()) {
      held.store(true);
      std::this_thread::yield();
    }
  }
};

// Parameters handed over travel without a command of their own; synchronize sends one, so once
// it returns the renderer has taken them: a render under way when they were written must end
// before it returns, and every render that ends after it has them.
TEST_F(MixerThreadTest, SynchronizeReturnsOnceTheRendererTookTheParameters) {
  Engine e(allocator, 8000, 1);
  // Set before the renderer thread starts and cleared after it is joined, so the engine is in this
  // mode for as long as another thread may call render.
  e.set_rendered_elsewhere(true);
  Gate* gate = allocator.make_new<Gate>();
  Effect* effects[] = {gate};
  Voice* bus = e.create_submix_voice(1, 0, Sends(), effects, 1);
  Sends to_bus;
  to_bus.destinations[0] = bus;
  to_bus.count = 1;
  // A constant, endlessly looped, makes the first sample of any render show the level in force:
  // 0.5 at level 1, 0.25 at level 0.5.
  const std::vector<f32> dc(800, 0.5f);
  Buffer b = buffer_of(dc);
  b.loop_count = LOOP_ENDLESS;
  Voice* v = e.create_source_voice(float32(1, 8000), 2.f, to_bus);
  e.submit_buffer(v, b);
  e.start(v);

  std::mutex lock;
  std::vector<f32> first_samples;  // of every render, in order
  std::atomic<bool> done{false};
  std::thread renderer([&] {
    std::vector<f32> out(64);
    while (!done.load()) {
      e.render(out.data(), 64);
      {
        // The lock covers the list and not the render, so this thread can still read the list
        // while a render is held at the gate.
        std::lock_guard<std::mutex> guard(lock);
        first_samples.push_back(out[0]);
      }
      std::this_thread::yield();
    }
  });
  const auto renders = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return first_samples.size();
  };
  // The first sample of the next render to end after this call.
  const auto next_render = [&] {
    // The number of renders already ended is also the index of the next one's sample: after 5 have
    // ended, this waits for the sixth and returns first_samples[5]. Called while the gate holds
    // the renderer, it would not return.
    const size_t ended = renders();
    while (renders() <= ended)
      std::this_thread::yield();
    std::lock_guard<std::mutex> guard(lock);
    return first_samples[ended];
  };
  // Renders that ran before the voice was started may have recorded silence; after this the next
  // one to end must have the voice in it.
  e.synchronize();
  EXPECT_EQ(next_render(), 0.5f);

  // A render held after it took the parameters; the level changes meanwhile.
  gate->hold.store(true);
  while (!gate->held.load())
    std::this_thread::yield();
  const f32 half = 0.5f;
  e.set_output_matrix(v, bus, 1, 1, &half);
  std::atomic<bool> returned{false};
  // synchronize blocks while the gate is closed, so it runs on a thread of its own and leaves this
  // one free to open the gate. This thread makes no engine call until the join.
  std::thread synchronizing([&] {
    e.synchronize();
    returned.store(true);
  });
  // However long the render is held, synchronize waits for it (a while suffices to show it).
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!returned.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read before the gate opens; afterwards synchronize may return at any moment and the flag would
  // prove nothing.
  const bool returned_while_held = returned.load();
  gate->held.store(false);
  gate->hold.store(false);
  synchronizing.join();
  EXPECT_FALSE(returned_while_held) << "synchronize returned while the renderer held the old parameters";
  EXPECT_EQ(next_render(), 0.25f);

  e.destroy_voice(v);
  e.destroy_voice(bus);
  // The renderer must still be looping here, because synchronize waits for it. Stopping the thread
  // comes after.
  e.synchronize();
  done.store(true);
  renderer.join();
  e.set_rendered_elsewhere(false);
}


TEST_F(MixerThreadTest, CommandsWhileAnotherThreadRenders) {
  Engine e(allocator, 48000, 2);
  e.set_rendered_elsewhere(true);
  std::atomic<bool> done{false};
  std::atomic<u64> rendered{0};
  std::thread renderer([&] {
    std::vector<f32> out(512 * 2);
    while (!done.load(std::memory_order_acquire)) {
      e.render(out.data(), 512);
      rendered.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
  });
  const std::vector<i16> x = noise(4000, 2);
  Voice* bus = e.create_submix_voice(2, 0, Sends(), nullptr, 0);
  // Made for one channel, the same as the submix it is put on.
  Effect* reverb = e.make_reverb(1);
  Voice* wet = e.create_submix_voice(1, 0, Sends(), &reverb, 1);
  Sends sends;
  sends.destinations[0] = bus;
  sends.destinations[1] = wet;
  sends.count = 2;
  std::vector<Voice*> voices;
  u32 commands = 0;
  const f32 levels[4] = {0.5f, 0.f, 0.f, 0.5f}, half[2] = {0.5f, 0.5f};
  // Each round counts seven calls: create, submit, two matrices, filter, ratio and start. Every
  // destruction in the loop below adds one.
  for (u32 round = 0; commands < 100000; ++round) {
    Voice* v = e.create_source_voice(pcm16(2, 44100), 2.f, sends);
    Buffer b = buffer_of(x);
    // One voice in three never plays out, so its queue never empties and it goes when the list
    // grows past 40, or at the end.
    b.loop_count = round % 3 == 0 ? LOOP_ENDLESS : 0;
    e.submit_buffer(v, b);
    e.set_output_matrix(v, bus, 2, 2, levels);
    e.set_output_matrix(v, wet, 2, 1, half);
    e.set_output_filter(v, bus, Filter{0.5f, 1.f});
    e.set_frequency_ratio(v, 0.5f + f32(round % 4) * 0.5f);
    e.start(v);
    commands += 7;
    voices.push_back(v);
    // Voices that played out go, and a few others with them; the state is read as the sound
    // world reads it.
    for (size_t i = 0; i < voices.size();) {
      // While more than 40 voices are left, the one being visited goes even if it is still
      // playing, so voices are also destroyed in the middle of their sound.
      if (e.state(voices[i]).buffers_queued == 0 || voices.size() > 40) {
        e.destroy_voice(voices[i]);
        // The last voice takes the freed slot, and i stays where it is so that the moved voice is
        // examined too.
        voices[i] = voices.back();
        voices.pop_back();
        ++commands;
      } else {
        ++i;
      }
    }
  }
  for (Voice* v : voices)
    e.destroy_voice(v);
  e.destroy_voice(wet);
  e.destroy_voice(bus);
  e.synchronize();
  done.store(true, std::memory_order_release);
  renderer.join();
  e.set_rendered_elsewhere(false);
  EXPECT_GT(rendered.load(), 0u);
}

// The main thread never waits for the renderer: with the renderer held, thousands of voices are
// made, queued and started and their parameters set frame after frame, far more than a queue of
// fixed size holds. Once the renderer runs, each voice has the parameters set last.
TEST_F(MixerThreadTest, ManyVoicesAndTheirParametersNeverWaitForTheRenderer) {
  constexpr u32 VOICES = 1500, FRAMES = 10;
  Engine e(allocator, 48000, 2);
  e.set_rendered_elsewhere(true);
  std::atomic<bool> go{false}, stop{false}, main_done{false}, main_was_done{false};
  std::thread renderer([&] {
    // Held until the main thread is done, or for the patience of tests when it waits for this thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(i64(test::PATIENCE_SECONDS));
    while (!go.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken before the first render, since rendering could release a waiting main thread and let
    // it finish.
    main_was_done.store(main_done.load());
    std::vector<f32> out(256 * 2);
    while (!stop.load()) {
      e.render(out.data(), 256);
      std::this_thread::yield();
    }
  });
  const std::vector<f32> dc(4800, 0.5f);
  Buffer b = buffer_of(dc);
  b.loop_count = LOOP_ENDLESS;
  std::vector<Voice*> voices;
  for (u32 i = 0; i < VOICES; ++i) {
    voices.push_back(e.create_source_voice(float32(1, 48000), 2.f, Sends()));
    e.submit_buffer(voices.back(), b);
    e.start(voices.back());
  }
  Voice* master = e.mastering_voice();
  // This writes 1500 x 10 x 3 = 45000 parameter changes with no render in between, on top of the
  // 4500 calls that made, queued and started the voices.
  for (u32 frame = 0; frame < FRAMES; ++frame) {
    for (u32 i = 0; i < VOICES; ++i) {
      // The last frame leaves only the first voice, at its full level and its own rate.
      const f32 level = frame + 1 < FRAMES ? 0.25f * f32(frame) : i == 0 ? 1.f : 0.f;
      const f32 levels[2] = {level, level};
      e.set_output_matrix(voices[i], master, 1, 2, levels);
      e.set_output_filter(voices[i], master, Filter{frame + 1 < FRAMES ? 0.5f : 1.f, 1.f});
      e.set_frequency_ratio(voices[i], frame + 1 < FRAMES ? 0.5f : 1.f);
    }
  }
  // Set before `go`, so a renderer that leaves its wait because of `go` is bound to read it as
  // true.
  main_done.store(true);
  go.store(true);
  e.synchronize();
  stop.store(true);
  renderer.join();
  e.set_rendered_elsewhere(false);
  EXPECT_TRUE(main_was_done.load()) << "the main thread waited for the renderer";
  // Rendered on this thread, now that the other has ended. One voice at level 1 gives exactly 0.5;
  // another left at an earlier level, such as 0.25 x 8 = 2, would add 1 to every sample.
  std::vector<f32> out(512 * 2);
  e.render(out.data(), 512);
  for (u32 i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], 0.5f) << i;
  for (Voice* v : voices)
    e.destroy_voice(v);
}

}  // namespace
}  // namespace tundra::audio
