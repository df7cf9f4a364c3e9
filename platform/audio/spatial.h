#pragma once

#include "platform/audio/audio.h"

// The 3D calculation: what a point emitter sounds like to a listener, as levels per output channel.
// Axes are the engine's: x right, y front, z up.
namespace tundra::audio {

struct CurvePoint {
  f32 distance;  // normalized: the distance divided by the emitter's curve distance scaler
  f32 value;
};

// A piecewise linear curve over rising distances; the first value before the first point and the
// last after the last.
struct Curve {
  const CurvePoint* points;
  u32 count;
  f32 at(f32 distance) const;
};

struct Listener {
  f32 front[3];
  f32 up[3];
  f32 position[3];
};

struct Emitter {
  f32 position[3];
  f32 curve_distance_scaler;  // the distance where the curves reach normalized distance 1
  f32 doppler_scaler;
  Curve volume;
  Curve lfe;
  Curve reverb;
};

struct SpatialLevels {
  f32 levels[MAX_CHANNELS];  // per output channel, for the emitter's one channel
  f32 direct_low_pass;       // low-pass coefficient of the direct path, 1 open
  f32 reverb_low_pass;       // low-pass coefficient of the reverb send, 1 open
  f32 reverb_level;          // of the reverb send
  f32 doppler_factor;        // frequency ratio from motion
  f32 distance;              // from the listener, in world units
};

// Where an output's speaker stands: its azimuth in radians clockwise from the front, or LFE.
struct Speaker {
  f32 azimuth;
  bool lfe;
};
// The speakers of SDL's layouts: 1 mono, 2 stereo (left and right at the listener's sides), 4 quad,
// 6 for 5.1 and 8 for 7.1; null for other counts.
const Speaker* speaker_layout(u32 channels);

// Levels for an emitter on `channels` outputs (1, 2, 4, 6 or 8): the volume curve's value shared
// by constant-power panning between the two speakers whose azimuths enclose the emitter's (all of
// it on the one speaker of a mono output), the LFE curve's value on an LFE output, the reverb
// curve's value as the reverb level. Without velocities the Doppler factor is 1; without low-pass
// curves both low-pass coefficients are 1. An emitter at the listener counts as straight ahead.
void calculate_spatial(const Listener& listener, const Emitter& emitter, u32 channels, SpatialLevels& out);

}  // namespace tundra::audio
