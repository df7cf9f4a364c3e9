/*
 * Works out how loud a point emitter is on each output channel, from its distance and its
 * direction around the listener. calculate_spatial reduces the position to an azimuth and a
 * normalized distance; the distance drives the emitter's curves, and the azimuth picks the two
 * speakers that share the volume. The speaker tables are indexed by output channel, so their order
 * is the order of the levels written.
 */
#include "platform/audio/spatial.h"

#include <algorithm>
#include <cmath>

#include "foundation/error/error.h"

namespace tundra::audio {

namespace {

constexpr f32 PI = 3.14159265358979f;
constexpr f32 DEGREE = PI / 180.f;

constexpr Speaker MONO[] = {{0.f, false}};
constexpr Speaker STEREO[] = {{-90 * DEGREE, false}, {90 * DEGREE, false}};
constexpr Speaker QUAD[] = {{-45 * DEGREE, false}, {45 * DEGREE, false}, {-135 * DEGREE, false}, {135 * DEGREE, false}};
constexpr Speaker SURROUND_5_1[] = {{-30 * DEGREE, false}, {30 * DEGREE, false}, {0.f, false},
                                    {0.f, true},           {-110 * DEGREE, false}, {110 * DEGREE, false}};
constexpr Speaker SURROUND_7_1[] = {{-30 * DEGREE, false}, {30 * DEGREE, false},   {0.f, false},
                                    {0.f, true},           {-150 * DEGREE, false}, {150 * DEGREE, false},
                                    {-90 * DEGREE, false}, {90 * DEGREE, false}};

f32 dot(const f32* a, const f32* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The angle from `from` clockwise to `to`, in [0, 2 pi).
f32 turn(f32 from, f32 to) {
  // fmod keeps the sign of its first operand, hence the correction: from 90 to -45 degrees is
  // -135, so 225.
  f32 a = std::fmod(to - from, 2 * PI);
  return a < 0.f ? a + 2 * PI : a;
}

}  // namespace

// Without points the curve is a constant 1. Between (0, 1) and (1, 0), a distance of 0.25 gives
// 0.75. Where two points share a distance, the earlier one's value holds exactly there and the
// later one's beyond it.
f32 Curve::at(f32 distance) const {
  if (count == 0)
    return 1.f;
  if (distance <= points[0].distance)
    return points[0].value;
  for (u32 i = 1; i < count; ++i) {
    const CurvePoint& a = points[i - 1];
    const CurvePoint& b = points[i];
    if (distance <= b.distance) {
      const f32 span = b.distance - a.distance;
      return span > 0.f ? a.value + (b.value - a.value) * (distance - a.distance) / span : b.value;
    }
  }
  return points[count - 1].value;
}

const Speaker* speaker_layout(u32 channels) {
  switch (channels) {
    case 1: return MONO;
    case 2: return STEREO;
    case 4: return QUAD;
    case 6: return SURROUND_5_1;
    case 8: return SURROUND_7_1;
    default: return nullptr;
  }
}

void calculate_spatial(const Listener& listener, const Emitter& emitter, u32 channels, SpatialLevels& out) {
  const Speaker* speakers = speaker_layout(channels);
  XASSERT_MSG(speakers != nullptr, "No speaker layout for %u output channels", channels);
  // The listener's right: front x up, for x right, y front, z up.
  const f32* f = listener.front;
  const f32* u = listener.up;
  // Front and up must be perpendicular unit vectors, or x and y below are scaled differently and
  // the azimuth is skewed. The distance does not depend on them.
  const f32 right[3] = {f[1] * u[2] - f[2] * u[1], f[2] * u[0] - f[0] * u[2], f[0] * u[1] - f[1] * u[0]};
  const f32 d[3] = {emitter.position[0] - listener.position[0], emitter.position[1] - listener.position[1],
                    emitter.position[2] - listener.position[2]};
  const f32 x = dot(d, right), y = dot(d, f);
  // With x as the first argument the angle runs clockwise from the front: an emitter at the right
  // gives pi / 2. Height is left out, so one exactly overhead counts as ahead, though its height
  // still adds to the distance.
  const f32 azimuth = x == 0.f && y == 0.f ? 0.f : std::atan2(x, y);
  out.distance = std::sqrt(dot(d, d));
  const f32 scaler = emitter.curve_distance_scaler > 0.f ? emitter.curve_distance_scaler : 1.f;
  const f32 normalized = out.distance / scaler;
  const f32 volume = emitter.volume.at(normalized);

  std::fill(out.levels, out.levels + MAX_CHANNELS, 0.f);
  if (channels == 1) {
    out.levels[0] = volume;
  } else {
    // The nearest speaker at or counter-clockwise of the emitter, and the nearest clockwise past it.
    u32 before = 0, after = 0;
    // Larger than any turn, so the first speaker compared always replaces it.
    f32 back = 4 * PI, ahead = 4 * PI;
    for (u32 c = 0; c < channels; ++c) {
      if (speakers[c].lfe)
        continue;
      const f32 from = turn(speakers[c].azimuth, azimuth);
      if (from < back) {
        back = from;
        before = c;
      }
      const f32 to = turn(azimuth, speakers[c].azimuth);
      if (to > 0.f && to < ahead) {
        ahead = to;
        after = c;
      }
    }
    if (back == 0.f) {
      out.levels[before] = volume;
    } else {
      // The squares of cosine and sine add up to 1, which keeps the power constant across the arc.
      // Straight ahead in stereo, back and ahead are both 90 degrees, t is 0.5 and each side gets
      // 0.707 of the volume.
      const f32 t = back / (back + ahead);
      out.levels[before] = volume * std::cos(t * PI / 2);
      out.levels[after] = volume * std::sin(t * PI / 2);
    }
    // Panning skipped the LFE outputs; they follow distance alone.
    for (u32 c = 0; c < channels; ++c) {
      if (speakers[c].lfe)
        out.levels[c] = emitter.lfe.at(normalized);
    }
  }
  out.reverb_level = emitter.reverb.at(normalized);
  out.direct_low_pass = 1.f;
  out.reverb_low_pass = 1.f;
  out.doppler_factor = 1.f;
}

}  // namespace tundra::audio
