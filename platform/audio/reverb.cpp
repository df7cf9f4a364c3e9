/*
 * Reverberates blocks of sound in place, feeding the mean of the channels through ring buffers. A
 * preset is turned into parameters, set_parameters turns those into sample counts, gains and a
 * filter coefficient, and process works from these derived values. The constructor allocates each
 * ring at its largest size, so new parameters change lengths without allocating. The sample loop
 * may be skipped only while the lines and the room filter hold exact zeros, which is why process
 * calls clear before it sets _at_rest.
 */
#include "platform/audio/reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/memory/allocator.h"

namespace tundra::audio {

namespace {

// Delay lines at a room size of 100 feet, in ms: mutually prime-ish lengths so that their echoes
// do not pile up.
constexpr f32 LINE_MS[Reverb::LINES] = {29.7f, 37.1f, 41.1f, 43.7f, 50.3f, 56.9f, 61.7f, 67.3f};
constexpr f32 EARLY_DIFFUSER_MS[2] = {3.1f, 5.3f};
constexpr f32 LATE_DIFFUSER_MS = 8.9f;
// Longest reflections delay plus longest reverb delay, in ms.
constexpr f32 INPUT_MS = 300.f + 85.f;
// An all-pass coefficient at diffusion 15.
constexpr f32 FULL_DIFFUSION = 0.7f;

// Rounds to the nearest sample, with at least 1 because a ring needs a slot to read: 29.7 ms at 48
// kHz is 1425.6, so 1426.
u32 samples_of(f32 ms, u32 rate) { return std::max(1u, u32(std::lround(ms * 0.001f * f32(rate)))); }

f32 decibels(f32 db) { return std::pow(10.f, db / 20.f); }

}  // namespace

ReverbParameters reverb_parameters(const RoomReverbPreset& preset) {
  ReverbParameters p;
  memset(&p, 0, sizeof p);
  p.wet_dry_mix = preset.wet_dry_mix;
  p.room_filter_freq = preset.hf_reference;
  p.density = preset.density;
  p.room_size = 100.f;
  p.rear_delay = 5;
  p.position_left = p.position_right = 6;
  p.position_matrix_left = p.position_matrix_right = 27;
  p.low_eq_cutoff = 4;
  p.high_eq_cutoff = 6;
  // Hundredths of a decibel become decibels: the cave's -1000 gives -10 dB.
  p.room_filter_main = f32(preset.room) * 0.01f;
  p.room_filter_hf = f32(preset.room_hf) * 0.01f;
  p.reflections_gain = f32(preset.reflections) * 0.01f;
  p.reverb_gain = f32(preset.reverb) * 0.01f;
  // From a ratio of 1 up, the decay time is stretched by the ratio and the low band's gain
  // lowered; below 1 the decay time stays and the high band's gain drops. The cave's 1.3 gives
  // 2.91 * 1.3 = 3.783 s.
  if (preset.decay_hf_ratio >= 1.f) {
    // One step of gain per quarter decade, truncated toward zero: a ratio of 2 gives -1.2, so i is
    // -1 and the gain 7, while 1.3 gives -0.46 and leaves it at 8.
    const i32 i = i32(std::log10(preset.decay_hf_ratio) * -4.f);
    p.low_eq_gain = u8(i < -8 ? 0 : i < 0 ? i + 8 : 8);
    p.high_eq_gain = 8;
    p.decay_time = preset.decay_time * preset.decay_hf_ratio;
  } else {
    const i32 i = std::max(i32(std::log10(preset.decay_hf_ratio) * 4.f), -8);
    p.low_eq_gain = 8;
    p.high_eq_gain = u8(i < 0 ? i + 8 : 8);
    p.decay_time = preset.decay_time;
  }
  const f32 reflections = preset.reflections_delay * 1000.f;
  // The bounds are tested before the truncating cast, so a delay of 0.5 s becomes 299 and one of 0
  // becomes 1.
  p.reflections_delay = reflections >= 300.f ? 299 : reflections <= 1.f ? 1 : u32(reflections);
  const f32 reverb = preset.reverb_delay * 1000.f;
  p.reverb_delay = reverb >= 85.f ? 84 : reverb <= 0.f ? 0 : u8(reverb);
  p.early_diffusion = p.late_diffusion = u8(std::clamp(preset.diffusion * 0.15f, 0.f, 15.f));
  return p;
}

// The zero fill is what lets a new reverb start at rest. The samples belong to the Reverb, whose
// destructor frees them; a Line is a plain struct that releases nothing.
Reverb::Line Reverb::make_line(u32 capacity) {
  Line l;
  l.samples = static_cast<f32*>(_allocator.allocate(capacity * u32(sizeof(f32)), 16));
  std::fill(l.samples, l.samples + capacity, 0.f);
  l.length = capacity;
  l.at = 0;
  return l;
}

Reverb::Reverb(Allocator& allocator, u32 rate, u32 /*channels*/) : _allocator(allocator), _rate(rate) {
  // One slot more than the longest delay, because process writes the current sample before
  // reading: a delay of N needs N + 1 slots. At 48 kHz, 385 ms is 18480 samples in a ring of
  // 18481.
  _input = make_line(samples_of(INPUT_MS, rate) + 1);
  for (u32 i = 0; i < 2; ++i)
    _early[i] = make_line(samples_of(EARLY_DIFFUSER_MS[i], rate));
  _late_diffuser = make_line(samples_of(LATE_DIFFUSER_MS, rate));
  for (u32 i = 0; i < LINES; ++i) {
    _line_capacity[i] = samples_of(LINE_MS[i], rate);
    _lines[i] = make_line(_line_capacity[i]);
  }
  // Must come last: set_parameters reads _input.length and _line_capacity.
  const ReverbParameters cave = reverb_parameters(CAVE_PRESET);
  set_parameters(&cave, sizeof cave);
}

Reverb::~Reverb() {
  _allocator.deallocate(_input.samples);
  for (Line& l : _early)
    _allocator.deallocate(l.samples);
  _allocator.deallocate(_late_diffuser.samples);
  for (Line& l : _lines)
    _allocator.deallocate(l.samples);
}

// A block of any other size is ignored and the present settings stay. Sound already in the lines
// is not cleared, so a tail carries on under the new settings.
void Reverb::set_parameters(const void* parameters, u32 size) {
  if (size != sizeof(ReverbParameters))
    return;
  ReverbParameters p;
  memcpy(&p, parameters, sizeof p);
  _wet = std::clamp(p.wet_dry_mix, 0.f, 100.f) * 0.01f;
  // The cave at 48 kHz gives 15 ms = 720 samples here and 720 + 1056 = 1776 for the late tap.
  // Staying within length - 1 keeps the index arithmetic in process from going below zero.
  _early_delay = std::min(u32(u64(std::min(p.reflections_delay, 300u)) * _rate / 1000), _input.length - 1);
  _late_delay = std::min(_early_delay + u32(u64(std::min<u32>(p.reverb_delay, 85)) * _rate / 1000), _input.length - 1);
  const f32 corner = std::clamp(p.room_filter_freq, 20.f, 0.45f * f32(_rate));
  _room_pole = std::exp(-2.f * 3.14159265f * corner / f32(_rate));
  // The two room gains can only attenuate, while the reflections and reverb gains may reach 20 dB,
  // a factor of 10.
  _room_gain = decibels(std::min(p.room_filter_main, 0.f));
  _room_hf_gain = decibels(std::min(p.room_filter_hf, 0.f));
  _early_gain = decibels(std::min(p.reflections_gain, 20.f));
  _late_gain = decibels(std::min(p.reverb_gain, 20.f));
  _early_diffusion = FULL_DIFFUSION * f32(std::min<u8>(p.early_diffusion, 15)) / 15.f;
  _late_diffusion = FULL_DIFFUSION * f32(std::min<u8>(p.late_diffusion, 15)) / 15.f;
  const f32 size_factor = std::clamp(p.room_size, 1.f, 100.f) / 100.f;
  const f32 decay = std::clamp(p.decay_time, 0.1f, 100.f);
  for (u32 i = 0; i < LINES; ++i) {
    Line& l = _lines[i];
    // The factor is at most 1, so a line never outgrows its allocation: at 50 feet, 1426 samples
    // become 713.
    l.length = std::clamp(u32(std::lround(f32(_line_capacity[i]) * size_factor)), 1u, _line_capacity[i]);
    // A shortened ring may have left its position outside: 1000 in a line cut to 713 becomes 287.
    l.at %= l.length;
    // Each pass through a line of L samples loses L / (decay x rate) of the 60 dB.
    _line_gain[i] = std::pow(10.f, -3.f * f32(l.length) / (decay * f32(_rate)));
  }
}

// The stored value carries the feedback and the returned one subtracts it again, so all
// frequencies pass at equal level, only spread in time. With a gain of 0 this is a plain delay of
// the line's length.
f32 Reverb::all_pass(Line& line, f32 gain, f32 x) {
  const f32 delayed = line.samples[line.at];
  const f32 w = x + gain * delayed;
  line.samples[line.at] = w;
  line.at = line.at + 1 == line.length ? 0 : line.at + 1;
  return delayed - gain * w;
}

bool Reverb::silent(const f32* const* channels, u32 channel_count, u32 frames) {
  for (u32 c = 0; c < channel_count; ++c)
    for (u32 i = 0; i < frames; ++i)
      if (channels[c][i] != 0.f)
        return false;
  return true;
}

void Reverb::advance(u32 frames) {
  const auto move = [frames](Line& l) { l.at = u32((u64(l.at) + frames) % l.length); };
  move(_input);
  for (Line& l : _early)
    move(l);
  move(_late_diffuser);
  for (Line& l : _lines)
    move(l);
}

bool Reverb::below_rest_level() const {
  const auto below = [](const Line& l) {
    // The negated comparison makes a NaN count as not below the level.
    for (u32 i = 0; i < l.length; ++i)
      if (!(std::fabs(l.samples[i]) < REST_LEVEL))
        return false;
    return true;
  };
  if (!(std::fabs(_room_state) < REST_LEVEL) || !below(_input) || !below(_late_diffuser))
    return false;
  for (const Line& l : _early)
    if (!below(l))
      return false;
  for (const Line& l : _lines)
    if (!below(l))
      return false;
  return true;
}

// Whole lines, also where a smaller room leaves them unused, so that a larger one later finds
// zeros there.
void Reverb::clear() {
  const auto zero = [](Line& l, u32 capacity) { std::fill(l.samples, l.samples + capacity, 0.f); };
  zero(_input, _input.length);
  for (Line& l : _early)
    zero(l, l.length);
  zero(_late_diffuser, _late_diffuser.length);
  // Only these lines can be shorter than their allocation; the other lengths never change after
  // construction.
  for (u32 k = 0; k < LINES; ++k)
    zero(_lines[k], _line_capacity[k]);
  _room_state = 0.f;
}

void Reverb::process(f32* const* channels, u32 channel_count, u32 frames) {
  const bool silence = silent(channels, channel_count, frames);
  if (_at_rest) {
    if (silence) {
      // Zeros in, zeros everywhere inside: the loop below would give zeros too.
      for (u32 c = 0; c < channel_count; ++c)
        std::fill(channels[c], channels[c] + frames, 0.f);
      advance(frames);
      return;
    }
    _at_rest = false;
  }
  // Counted in whole blocks: a single nonzero sample restarts the count.
  _silent_frames = silence ? _silent_frames + frames : 0;
  constexpr f32 NORM = 0.35355339f;  // 1 / sqrt(8): keeps the mixing matrix orthogonal
  const u32 input_length = _input.length;
  for (u32 i = 0; i < frames; ++i) {
    f32 dry = 0.f;
    for (u32 c = 0; c < channel_count; ++c)
      dry += channels[c][i];
    dry /= f32(channel_count);

    // One-pole low-pass; what it removes, dry - _room_state, is the high part, scaled separately
    // below. With _room_hf_gain at 1 the two parts add up to dry again.
    _room_state = dry + _room_pole * (_room_state - dry);
    _input.samples[_input.at] = _room_gain * (_room_state + _room_hf_gain * (dry - _room_state));
    // Both taps must be read before _input.at moves on; a delay of 0 gives the sample just
    // written.
    f32 early = _input.samples[(_input.at + input_length - _early_delay) % input_length];
    f32 late = _input.samples[(_input.at + input_length - _late_delay) % input_length];
    _input.at = _input.at + 1 == input_length ? 0 : _input.at + 1;

    early = all_pass(_early[1], _early_diffusion, all_pass(_early[0], _early_diffusion, early));
    late = all_pass(_late_diffuser, _late_diffusion, late);

    f32 y[LINES];
    f32 tail = 0.f;
    for (u32 k = 0; k < LINES; ++k) {
      y[k] = _line_gain[k] * _lines[k].samples[_lines[k].at];
      tail += y[k];
    }
    // Three passes of sums and differences (h = 1, 2, 4) leave each y a signed sum of all eight. A
    // lone 1 becomes eight ones, and NORM makes them 0.354 each, whose squares again sum to 1, so
    // only _line_gain takes energy out of the loop.
    for (u32 h = 1; h < LINES; h *= 2) {
      for (u32 j = 0; j < LINES; j += 2 * h) {
        for (u32 k = j; k < j + h; ++k) {
          const f32 a = y[k], b = y[k + h];
          y[k] = a + b;
          y[k + h] = a - b;
        }
      }
    }
    for (u32 k = 0; k < LINES; ++k) {
      Line& l = _lines[k];
      l.samples[l.at] = NORM * (y[k] + late);
      l.at = l.at + 1 == l.length ? 0 : l.at + 1;
    }
    const f32 wet = _wet * (_early_gain * early + _late_gain * NORM * tail);
    for (u32 c = 0; c < channel_count; ++c)
      channels[c][i] = (1.f - _wet) * channels[c][i] + wet;
  }
  // After each quarter second of silence, a look whether the tail has died away.
  if (_silent_frames >= _rate / 4) {
    // Restarting the count puts the next scan of the lines another quarter second away, instead of
    // one after every silent block.
    _silent_frames = 0;
    if (below_rest_level()) {
      clear();
      _at_rest = true;
    }
  }
}

}  // namespace tundra::audio
