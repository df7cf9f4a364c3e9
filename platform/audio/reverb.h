#pragma once

#include "platform/audio/audio.h"

namespace tundra::audio {

// The reverb's own parameters (52 bytes, as set_effect_parameters passes them).
struct ReverbParameters {
  f32 wet_dry_mix;          // percent of the output that is reverb, 0 to 100
  u32 reflections_delay;    // ms from the input to the first reflections, 0 to 300
  u8 reverb_delay;          // ms from the first reflections to the late reverb, 0 to 85
  u8 rear_delay;            // ms; for rear outputs, which a mono reverb has not
  u8 position_left;         // placement of the listener among the outputs, 0 to 30 (unused mono)
  u8 position_right;
  u8 position_matrix_left;
  u8 position_matrix_right;
  u8 early_diffusion;       // 0 to 15: how much the first reflections are smeared
  u8 late_diffusion;        // 0 to 15: how dense the late reverb starts
  u8 low_eq_gain;           // 0 to 8; 8 leaves the low band's decay as it is
  u8 low_eq_cutoff;         // 0 to 9
  u8 high_eq_gain;          // 0 to 8; 8 leaves the high band's decay as it is
  u8 high_eq_cutoff;        // 0 to 14
  f32 room_filter_freq;     // Hz: the corner of the low-pass on the reverb's input
  f32 room_filter_main;     // dB on the input
  f32 room_filter_hf;       // dB above the corner
  f32 reflections_gain;     // dB
  f32 reverb_gain;          // dB
  f32 decay_time;           // s for the late reverb to fall 60 dB
  f32 density;              // percent of modal density
  f32 room_size;            // feet, 1 to 100: scales the delay lines
};
static_assert(sizeof(ReverbParameters) == 52);

// A room described in millibels and seconds, as reverb presets are published.
struct RoomReverbPreset {
  f32 wet_dry_mix;
  i32 room;
  i32 room_hf;
  f32 room_rolloff_factor;
  f32 decay_time;
  f32 decay_hf_ratio;
  i32 reflections;
  f32 reflections_delay;  // s
  i32 reverb;
  f32 reverb_delay;       // s
  f32 diffusion;
  f32 density;
  f32 hf_reference;       // Hz
};

// A cave: long decay, strong reflections.
constexpr RoomReverbPreset CAVE_PRESET = {100.f, -1000, 0, 0.f, 2.91f, 1.3f, -602, 0.015f, -302, 0.022f, 100.f,
                                          100.f, 5000.f};

// The reverb's parameters for a preset, computed in single precision (so 15 ms of reflections delay
// stays 15, where double precision truncates it to 14).
ReverbParameters reverb_parameters(const RoomReverbPreset& preset);

// Our reverb: the input, through a low-pass room filter, feeds a delay line; the first reflections
// tap it at the reflections delay through two diffusing all-passes; the late reverb taps it the
// reverb delay later into a feedback delay network of eight lines mixed by an orthogonal matrix,
// each line losing 60 dB in the decay time. Several channels are reverberated as their mean and
// every channel gets the result. Until parameters arrive it runs on those of the cave preset.
//
// Until its first sound arrives every line holds zeros, and silence through it stays silence: a
// reverb of a world that has played nothing yet does no work per sample. After a sound, once its
// input has been silent long enough for everything in the lines to fall below REST_LEVEL (some
// 200 dB under full scale, far below what any output format can hold), it clears them and is at
// rest again, rather than working on ever smaller numbers that no one can hear (and that become
// slow to compute with as they leave the normal range).
class Reverb : public Effect {
public:
  static constexpr u32 LINES = 8;
  static constexpr f32 REST_LEVEL = 1e-10f;

  Reverb(Allocator& allocator, u32 rate, u32 channels);
  ~Reverb() override;
  void set_parameters(const void* parameters, u32 size) override;
  void process(f32* const* channels, u32 channel_count, u32 frames) override;

private:
  struct Line {
    f32* samples;
    u32 length;  // in use, at most the capacity allocated
    u32 at;
  };
  Line make_line(u32 capacity);
  static f32 all_pass(Line& line, f32 gain, f32 x);
  static bool silent(const f32* const* channels, u32 channel_count, u32 frames);
  // Moves every line on by the frames, as processing them would.
  void advance(u32 frames);
  // Whether every sample in the lines and the room filter is below REST_LEVEL.
  bool below_rest_level() const;
  void clear();

  Allocator& _allocator;
  u32 _rate;
  Line _input;  // the delayed input, long enough for both delays
  Line _early[2];
  Line _late_diffuser;
  Line _lines[LINES];
  u32 _line_capacity[LINES];

  // Derived from the parameters.
  f32 _wet = 1.f;
  u32 _early_delay = 0, _late_delay = 0;  // samples
  f32 _room_pole = 0.f, _room_gain = 1.f, _room_hf_gain = 1.f;
  f32 _early_gain = 1.f, _late_gain = 1.f;
  f32 _early_diffusion = 0.f, _late_diffusion = 0.f;
  f32 _line_gain[LINES] = {};
  f32 _room_state = 0.f;
  bool _at_rest = true;  // every line and the room filter hold zeros
  u32 _silent_frames = 0;  // of input since the last sound, counted up to a check of the lines
};

}  // namespace tundra::audio
