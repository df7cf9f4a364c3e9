// Animation curves: fitting 60 s of 64 bones sampled at 30 Hz (slow, smooth motion) into a
// packed stream (time; keys and bytes against the raw samples), and playing that stream at 60 Hz
// (decoding and evaluating every track) against sampling the same fitted keys with
// sample_hermite's bisection and with a glm catmullRom loop that walks the keys forward. Work is
// counted in track-seconds.
#include <benchmark/benchmark.h>

#include <vector>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/glm.hpp>
#include <glm/gtx/spline.hpp>

#include "engine/animation/interleaved_animation.h"
#include "foundation/memory/memory_globals.h"
#include "tests/engine/animation/curve_keys.h"

namespace tundra {
namespace {

namespace ia = interleaved_animation;
namespace ap = animation_processing;

// Each track is one bone's position and rotation curve. Playback benchmarks that size their arrays
// by BONES rely on the fitted curves holding this many entries.
constexpr u32 BONES = 64;
constexpr f32 SECONDS = 60.0f;
// Playback runs at twice the 30 Hz of the samples, so about every second frame falls between two
// raw samples.
constexpr f32 FRAME = 1.0f / 60.0f;

struct Sampled {
  Sampled() : curves(*default_allocator()), tolerances(*default_allocator()) {
    test::generated_curves(curves, BONES, SECONDS, *default_allocator(), 0.2f);
    tolerances[String(*default_allocator(), "")] = {0.001f, 0.001f, true, true};
  }
  AnimationCurves curves;
  Tolerances tolerances;
};

// The three arrays are parallel: index i is one bone in all of them. A bone's position and
// rotation keys are counted apart, since each channel is fitted to its own set of times.
u32 key_count(const AnimationCurves& c) {
  u32 n = 0;
  for (u32 i = 0; i < c._names.size(); ++i)
    n += c._positions[i].size() + c._rotations[i].size();
  return n;
}

// The raw samples: a time and three components per position key, a time and four per rotation.
f64 raw_bytes(const AnimationCurves& c) {
  // Sizes are four bytes per component: 16 is a time and three floats, 20 a time and four. A bone
  // with 1,800 keys of both kinds comes to 1,800 * 36 = 64,800 bytes.
  f64 n = 0;
  for (u32 i = 0; i < c._names.size(); ++i)
    n += 16.0 * c._positions[i].size() + 20.0 * c._rotations[i].size();
  return n;
}

void fit_and_stream(benchmark::State& state) {
  Sampled sampled;
  u32 size = 0, keys = 0;
  for (auto _ : state) {
    // Built anew in each pass so that fitting starts from empty curves; its allocation and release
    // are part of the measured time.
    AnimationCurves fitted(*default_allocator());
    ap::fit(sampled.curves, fitted, sampled.tolerances);
    // build_stream allocates from the allocator it is given and hands ownership to the caller, who
    // has to free the stream each pass.
    void* stream = ia::build_stream(fitted, *default_allocator(), size, sampled.tolerances);
    keys = key_count(fitted);
    default_allocator()->deallocate(stream);
  }
  state.counters["keys"] = keys;
  state.counters["sampled_keys"] = key_count(sampled.curves);
  state.counters["bytes"] = size;
  state.counters["bytes_per_raw_byte"] = size / raw_bytes(sampled.curves);
}
BENCHMARK(fit_and_stream)->Unit(benchmark::kMillisecond)->Iterations(3);

// The base is constructed first, so the curves and tolerances are filled before fitting reads
// them. Fitting happens in the constructor, which keeps it out of the playback timings.
struct Fitted : Sampled {
  Fitted() : fitted(*default_allocator()) {
    ap::fit(curves, fitted, tolerances);
    stream = ia::build_stream(fitted, *default_allocator(), size, tolerances);
  }
  ~Fitted() { default_allocator()->deallocate(stream); }
  AnimationCurves fitted;
  void* stream;
  u32 size = 0;
};

void set_track_seconds(benchmark::State& state) {
  // One pass counts as 64 * 60 = 3,840 track-seconds, whichever method plays it, so the rates
  // compare directly.
  state.SetItemsProcessed(i64(state.iterations()) * i64(BONES) * i64(SECONDS));
}

void decode_and_evaluate(benchmark::State& state) {
  Fitted f;
  f32 length;
  u32 tracks;
  const void* sync = ia::read_header(f.stream, length, tracks);
  ia::UnpackState* s = ia::create_unpack_state(*default_allocator(), tracks);
  std::vector<Vector3> p(tracks);
  std::vector<Quaternion> q(tracks);
  for (auto _ : state) {
    // Restarts decoding at the beginning of the stream. The returned cursor is then threaded
    // through advance_key_stream, so without this a second pass would have no valid place to
    // resume from.
    const void* cursor = ia::unpack_sync(*s, sync);
    for (f32 t = 0; t <= SECONDS; t += FRAME) {
      cursor = ia::advance_key_stream(*s, cursor, t);
      for (u32 i = 0; i < tracks; ++i) {
        p[i] = ia::evaluate_track_position(*s, i);
        q[i] = ia::evaluate_track_rotation(*s, i);
      }
      benchmark::DoNotOptimize(p.data());
      benchmark::DoNotOptimize(q.data());
    }
  }
  default_allocator()->deallocate(s);
  set_track_seconds(state);
}
BENCHMARK(decode_and_evaluate)->Unit(benchmark::kMillisecond);

void sample_hermite_bisection(benchmark::State& state) {
  Fitted f;
  std::vector<Vector3> p(BONES);
  std::vector<Quaternion> q(BONES);
  for (auto _ : state) {
    for (f32 t = 0; t <= SECONDS; t += FRAME) {
      for (u32 i = 0; i < BONES; ++i) {
        // No position is carried from frame to frame: each call receives just the keys and the
        // time and has to find its segment again.
        p[i] = ap::sample_hermite(f.fitted._positions[i], t);
        q[i] = ap::sample_hermite(f.fitted._rotations[i], t);
      }
      benchmark::DoNotOptimize(p.data());
      benchmark::DoNotOptimize(q.data());
    }
  }
  set_track_seconds(state);
}
BENCHMARK(sample_hermite_bisection)->Unit(benchmark::kMillisecond);

// The fitted keys as plain arrays, walked by a cursor per channel.
template <class V> struct GlmChannel {
  // Times and values are parallel and in ascending order of time. At least one key is required,
  // because at() computes size() - 1 in unsigned arithmetic.
  std::vector<f32> times;
  std::vector<V> values;
  u32 cursor = 0;
  // The cursor moves forward only, so t must not decrease between calls until the cursor is set
  // back to 0.
  V at(f32 t) {
    const u32 last = u32(times.size()) - 1;
    while (cursor < last && times[cursor + 1] <= t)
      ++cursor;
    // At or after the last key the value is held; a channel with a single key always returns here.
    // Past this point c + 1 is a valid index.
    if (cursor == last)
      return values[last];
    const u32 c = cursor;
    const f32 u = (t - times[c]) / (times[c + 1] - times[c]);
    // At the ends the missing neighbour is replaced by the nearest key: with two keys and c = 0
    // the points are 0, 0, 1, 1. For keys at 0.5 and 1.5, t = 1.0 gives u = 0.5.
    return glm::catmullRom(values[c ? c - 1 : 0], values[c], values[c + 1], values[c + 2 <= last ? c + 2 : last], u);
  }
};

void glm_catmull_rom(benchmark::State& state) {
  Fitted f;
  std::vector<GlmChannel<glm::vec3>> positions(BONES);
  std::vector<GlmChannel<glm::vec4>> rotations(BONES);
  for (u32 i = 0; i < BONES; ++i) {
    for (const auto& e : f.fitted._positions[i]) {
      positions[i].times.push_back(e.key);
      positions[i].values.push_back({e.value.x, e.value.y, e.value.z});
    }
    // Rotations are interpolated as four independent numbers, without normalising the result.
    for (const auto& e : f.fitted._rotations[i]) {
      rotations[i].times.push_back(e.key);
      rotations[i].values.push_back({e.value.x, e.value.y, e.value.z, e.value.w});
    }
  }
  std::vector<glm::vec3> p(BONES);
  std::vector<glm::vec4> q(BONES);
  for (auto _ : state) {
    // Rewinds the channels for the new pass; otherwise they would stay at their last keys and the
    // walk would not be measured.
    for (u32 i = 0; i < BONES; ++i)
      positions[i].cursor = rotations[i].cursor = 0;
    for (f32 t = 0; t <= SECONDS; t += FRAME) {
      for (u32 i = 0; i < BONES; ++i) {
        p[i] = positions[i].at(t);
        q[i] = rotations[i].at(t);
      }
      benchmark::DoNotOptimize(p.data());
      benchmark::DoNotOptimize(q.data());
    }
  }
  set_track_seconds(state);
}
BENCHMARK(glm_catmull_rom)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
