#include "engine/animation/interleaved_animation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "engine/collada/collada_document.h"
#include "tests/engine/animation/curve_keys.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

namespace ia = interleaved_animation;
namespace ap = animation_processing;


// Reads little-endian fields of a stream.
struct Bytes {
  std::string s;
  template <class T> T at(size_t offset) const {
    T v;
    memcpy(&v, s.data() + offset, sizeof(T));
    return v;
  }
  u16 word(size_t offset) const { return at<u16>(offset); }
};

class InterleavedAnimationTest : public TracedTest {
protected:
  InterleavedAnimationTest() : _tolerances(std::in_place, allocator) { pack(true, true); }
  void TearDown() override {
    _tolerances.reset();
    TracedTest::TearDown();
  }

  void pack(bool positions, bool rotations, const char* track = "") {
    tolerances()[String(allocator, track)] = {0.001f, 0.001f, positions, rotations};
  }
  Tolerances& tolerances() { return *_tolerances; }
  void add_track(AnimationCurves& c, const char* name, const std::vector<PKey>& p, const std::vector<RKey>& r) {
    test::add_track(c, allocator, name, p, r);
  }
  Bytes stream(const AnimationCurves& c) {
    u32 size = 0;
    void* block = ia::build_stream(c, allocator, size, tolerances());
    Bytes b{std::string(static_cast<const char*>(block), size)};
    allocator.deallocate(block);
    return b;
  }

  // Decodes a stream forward at the given times, calling check(state) after each step.
  template <class F> void decode(const Bytes& b, const std::vector<f32>& times, F check) {
    f32 length;
    u32 tracks;
    const void* sync = ia::read_header(b.s.data(), length, tracks);
    ia::UnpackState* state = ia::create_unpack_state(allocator, tracks);
    const void* cursor = ia::unpack_sync(*state, sync);
    for (f32 t : times) {
      cursor = ia::advance_key_stream(*state, cursor, t);
      check(*state, cursor);
    }
    allocator.deallocate(state);
  }

  std::optional<Tolerances> _tolerances;
};

TEST_F(InterleavedAnimationTest, StreamLayoutEdgeCases) {
  {
    // No tracks: header, an empty packed sync and the end, 14 bytes; the length is 0.
    AnimationCurves c(allocator);
    const Bytes b = stream(c);
    ASSERT_EQ(b.s.size(), 14u);
    EXPECT_EQ(b.word(0), ia::HEADER_ITEM);
    EXPECT_EQ(b.at<u32>(2), 0u);
    EXPECT_EQ(b.at<f32>(6), 0.0f);
    EXPECT_EQ(b.word(10), ia::SYNC_ITEM);
    EXPECT_EQ(b.word(12), ia::END_ITEM);
  }
  {
    // Single keys at 0 travel in the sync item only; the identity packs to index 3 and three 512s,
    // the origin to three 32767s.
    AnimationCurves c(allocator);
    add_track(c, "a", {{0, {0, 0, 0}}}, {{0, IDENTITY}});
    const Bytes b = stream(c);
    ASSERT_EQ(b.s.size(), 10u + 2u + 10u + 2u);
    EXPECT_EQ(b.at<f32>(6), 0.0f);
    EXPECT_EQ(b.word(10), ia::SYNC_ITEM);
    EXPECT_EQ(b.word(12), 32767);
    EXPECT_EQ(b.word(14), 32767);
    EXPECT_EQ(b.word(16), 32767);
    EXPECT_EQ(b.at<u32>(18), 3u | (512u << 2) | (512u << 12) | (512u << 22));
    EXPECT_EQ(b.word(22), ia::END_ITEM);
    const Quaternion q = ia::unpack_rotation(b.at<u32>(18));
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    EXPECT_EQ(q.w, 1.0f);
  }
  {
    // One track without position packing unpacks the sync item; the other track's keys stay
    // packed. Track 1's key at 1.5 s: kind 10, track 1, time 1,499 ms.
    AnimationCurves c(allocator);
    add_track(c, "loose", {{0, {1, 2, 3}}, {1, {1, 2, 4}}}, {{0, IDENTITY}});
    add_track(c, "packed", {{0, {0, 0, 0}}, {1.5f, {10, 0, 0}}}, {{0, IDENTITY}});
    pack(false, true, "loose");
    const Bytes b = stream(c);
    EXPECT_EQ(b.word(10), ia::UNPACKED_SYNC_ITEM);
    EXPECT_EQ(b.at<f32>(12), 1.0f);
    EXPECT_EQ(b.at<f32>(12 + 24), 1.0f);  // track 0's w
    size_t at = 12 + 2 * 28;
    EXPECT_EQ(b.word(at), ia::POSITION_ITEM);
    EXPECT_EQ(b.word(at + 2), 0);
    EXPECT_EQ(b.at<f32>(at + 4), 1.0f);
    EXPECT_EQ(b.at<f32>(at + 16), 4.0f);
    at += 20;
    EXPECT_EQ(b.word(at), 0x8000 | (1 << 4) | 0);
    EXPECT_EQ(b.word(at + 2), 1499);
    EXPECT_EQ(b.word(at + 4), 65534);  // 10.0 packs to the top step
    EXPECT_EQ(b.word(at + 10), ia::END_ITEM);
    EXPECT_EQ(b.s.size(), at + 12);
  }
  {
    // Beyond 10 a position travels as floats; a key at 1.0 s is stored as 999 ms.
    AnimationCurves c(allocator);
    add_track(c, "a", {{0, {0, 0, 0}}, {1, {10.001f, 0, 0}}}, {{0, IDENTITY}, {1, {0, 1, 0, 0}}});
    const Bytes b = stream(c);
    EXPECT_EQ(b.word(10), ia::SYNC_ITEM);
    // Rotation first at equal look-ahead times.
    EXPECT_EQ(b.word(22), 0xC000);
    EXPECT_EQ(b.word(24), 999);
    EXPECT_EQ(b.word(30), ia::POSITION_ITEM);
    EXPECT_EQ(b.at<f32>(38), 10.001f);
  }
}

TEST_F(InterleavedAnimationTest, ItemsComeInLookAheadOrder) {
  // Keys c of a channel go out at the time of key c - 2: markers first at equal times, then
  // rotations, then positions, lower tracks first.
  AnimationCurves c(allocator);
  const std::vector<PKey> p = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
  const std::vector<RKey> r = {{0, IDENTITY}, {1, IDENTITY}, {2, IDENTITY}};
  add_track(c, "a", p, r);
  add_track(c, "b", p, r);
  c._markers.insert_at(0, 0.0f, String(allocator, "x"));
  c._markers.insert_at(1, 1.0f, String(allocator, "y"));
  c._markers.insert_at(2, 1.0f, String(allocator, "x"));
  const Bytes b = stream(c);
  EXPECT_EQ(b.at<f32>(6), 3.0f);
  // Kind, track (or marker name index) and key of each item.
  std::string order;
  for (size_t at = 12 + 2 * 10; b.word(at) != ia::END_ITEM;) {
    const u16 w = b.word(at);
    if (w == ia::TIME_ITEM) {
      order += "m" + std::to_string(b.word(at + 2)) + " ";
      at += 8;
    } else {
      const bool rotation = (w & 0xC000) == 0xC000;
      const u32 ms = u32(w & 0xF) << 16 | b.word(at + 2);
      order += std::string(rotation ? "r" : "p") + std::to_string((w >> 4) & 0x3FF) + "k" +
               std::to_string((ms + 1) / 1000) + " ";
      at += rotation ? 8 : 10;
    }
  }
  EXPECT_EQ(order, "m0 r0k1 r0k2 r1k1 r1k2 p0k1 p0k2 p1k1 p1k2 m1 m0 p0k3 p1k3 ");
}

TEST_F(InterleavedAnimationTest, PackingBoundsAndFaults) {
  const ia::PackedPosition low = ia::pack_position({-10, 0, 10});
  EXPECT_EQ(low.x, 0);
  EXPECT_EQ(low.y, 32767);
  EXPECT_EQ(low.z, 65534);
  EXPECT_EQ(ia::unpack_position(0), -10.0f);
  EXPECT_EQ(ia::unpack_position(32767), 0.0f);
  EXPECT_EQ(ia::unpack_position(65534), 10.0f);
  EXPECT_FATAL(ia::pack_position({0, 10.001f, 0}), "Assertion failed: v.y >= PACK_MIN && v.y <= PACK_MAX\n");

  // The largest component negative: the others are negated and the same rotation comes back.
  const Quaternion q = {0.1f, -0.2f, 0.3f, -std::sqrt(1 - 0.14f)};
  const Quaternion back = ia::unpack_rotation(ia::pack_rotation(q));
  EXPECT_GT(back.w, 0.0f);
  EXPECT_NEAR(back.x, -q.x, 0.0015f);
  EXPECT_NEAR(back.y, -q.y, 0.0015f);
  EXPECT_NEAR(back.z, -q.z, 0.0015f);
  EXPECT_NEAR(back.w, -q.w, 0.0015f);

  // Rotations of scaled matrices and NaNs are refused on the float, before any conversion.
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  struct Case {
    Quaternion q;
    const char* message;
  } refused[] = {
      {{0.9f, 0.8f, 0, 1}, "Assertion failed: try_pack_rotation(q, packed)\nRotation (0.9, 0.8, 0, 1) cannot be packed"},
      {{-0.8f, 0, 0, 0.9f}, "Assertion failed: try_pack_rotation(q, packed)\nRotation (-0.8, 0, 0, 0.9) cannot be packed"},
      {{nan, 0, 0, 1}, "Assertion failed: try_pack_rotation(q, packed)\nRotation (nan, 0, 0, 1) cannot be packed"},
  };
  for (const Case& c : refused)
    EXPECT_FATAL(ia::pack_rotation(c.q), c.message);

  AnimationCurves c(allocator);
  add_track(c, "scaled", {{0, {}}}, {{0, IDENTITY}, {0.5f, {0, 0, 1.6f, 1.2f}}});
  EXPECT_FATAL(stream(c), "Rotation (0, 0, 1.6, 1.2) of track scaled at 0.5 s cannot be packed: a component other "
                          "than the largest lies outside [-0.75, 0.75) (not a unit quaternion)");
  AnimationCurves late(allocator);
  add_track(late, "late", {{0, {}}, {1048.6f, {}}}, {{0, IDENTITY}, {1048.6f, IDENTITY}});
  EXPECT_FATAL(stream(late), "Assertion failed: ti >= 0.0f && ti < 1024 * 1024\nt too big 1048.599976");
  AnimationCurves none(allocator);
  add_track(none, "x", {{0, {}}}, {{0, IDENTITY}});
  _tolerances.emplace(allocator);
  EXPECT_FATAL(stream(none), "No tolerance specified.");
}

TEST_F(InterleavedAnimationTest, DamagedRotationsDecodeToNumbers) {
  // Three components at the top of their range: 1 - a² - b² - c² is negative, clamped to 0.
  const Quaternion q = ia::unpack_rotation(2u | (1023u << 2) | (1023u << 12) | (1023u << 22));
  EXPECT_EQ(q.z, 0.0f);
  EXPECT_FALSE(std::isnan(q.x));
  // Valid rotations never reach the clamp: the largest component decodes to at least 0.497.
  std::mt19937 random(7);
  std::normal_distribution<f32> normal;
  f32 smallest = 1.0f;
  for (int i = 0; i < 200000; ++i) {
    Quaternion r = {normal(random), normal(random), normal(random), normal(random)};
    const f32 n = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
    r = {r.x / n, r.y / n, r.z / n, r.w / n};
    const Quaternion d = ia::unpack_rotation(ia::pack_rotation(r));
    smallest = std::fmin(smallest, std::fmax(std::fmax(d.x, d.y), std::fmax(d.z, d.w)));
  }
  EXPECT_GT(smallest, 0.49f);
}

TEST_F(InterleavedAnimationTest, DecoderTakesKeysWhenDueAndStopsAtTimeAndEndItems) {
  AnimationCurves c(allocator);
  add_track(c, "a", {{0, {0, 0, 0}}, {1, {1, 0, 0}}, {2, {2, 0, 0}}, {3, {3, 0, 0}}},
            {{0, IDENTITY}, {1, {0, 0, 0, -1}}});
  c._markers.insert_at(0, 1.5f, String(allocator, "m"));
  pack(false, false);
  const Bytes b = stream(c);
  decode(b, {0.0f, 0.0f, 0.5f, 1.0f, 1.4f, 1.5f, 3.0f, 9.0f, 10.0f}, [&, step = 0](ia::UnpackState& s, const void* cursor) mutable {
    const size_t at = static_cast<const char*>(cursor) - b.s.data();
    const ia::TrackKeys& k = s.keys[0];
    switch (step++) {
      case 0:
      case 1:
        // Keys 1 and 2 of the position channel and key 1 of the rotation channel are due at
        // once; key 3 waits for key 1's time.
        EXPECT_EQ(k.positions[3].x, 2.0f);
        EXPECT_EQ(k.positions[2].x, 1.0f);
        EXPECT_EQ(b.word(at), ia::POSITION_ITEM);
        EXPECT_EQ(b.at<f32>(at + 4), 3.0f);
        // The rotation at the identity's far side is taken into its hemisphere.
        EXPECT_EQ(k.rotations[3].w, 1.0f);
        EXPECT_EQ(s.ended, 0u);
        break;
      case 2:
        EXPECT_EQ(b.word(at), ia::POSITION_ITEM);
        EXPECT_FLOAT_EQ(ia::evaluate_track_position(s, 0).x,
                        ap::hermite(Vector3{0, 0, 0}, Vector3{0, 0, 0}, Vector3{1, 0, 0}, Vector3{2, 0, 0}, 0, 1, 0.5f).x);
        break;
      case 3:
        EXPECT_EQ(k.positions[3].x, 3.0f);
        EXPECT_EQ(ia::evaluate_track_position(s, 0).x, 1.0f);
        break;
      case 4:
        // The marker at 1.5 s holds the reader.
        EXPECT_EQ(b.word(at), ia::TIME_ITEM);
        break;
      case 5:
        EXPECT_EQ(b.word(at), ia::END_ITEM);
        EXPECT_EQ(s.ended, 1u);
        break;
      case 6:
        // At the newest key's time exactly: that key.
        EXPECT_EQ(ia::evaluate_track_position(s, 0).x, 3.0f);
        break;
      default:
        EXPECT_EQ(b.word(at), ia::END_ITEM);
        EXPECT_EQ(ia::evaluate_track_position(s, 0).x, 3.0f);
        EXPECT_EQ(ia::evaluate_track_rotation(s, 0).w, 1.0f);
    }
  });
}

TEST_F(InterleavedAnimationTest, StateLayoutAndSyncChecks) {
  ia::UnpackState* s = ia::create_unpack_state(allocator, 3);
  EXPECT_EQ(reinterpret_cast<char*>(s->keys) - reinterpret_cast<char*>(s), 24);
  EXPECT_EQ(s->track_count, 3u);
  EXPECT_EQ(s->time, 0.0f);
  EXPECT_EQ(s->ended, 0u);
  const u16 end = ia::END_ITEM;
  s->keys[0].positions[0].x = 5.0f;
  EXPECT_EQ(ia::init_from_sync(*s, &end), &end);
  EXPECT_EQ(s->keys[0].positions[0].x, 5.0f);
  EXPECT_FATAL(ia::unpack_sync(*s, &end),
               "Assertion failed: type == interleaved_animation::SYNC_ITEM || type == "
               "interleaved_animation::UNPACKED_SYNC_ITEM\n");
  allocator.deallocate(s);
  f32 length;
  u32 tracks;
  EXPECT_FATAL(ia::read_header(&end, length, tracks), "Assertion failed: type == HEADER_ITEM\n");
}

class StreamRoundTripTest : public InterleavedAnimationTest {
protected:
  // Decodes the stream of `fitted` at 240 Hz and compares every track with sample_hermite of
  // `expected` (the fitted curves, or their key times as a packed stream stores them).
  void compare(const AnimationCurves& fitted, const AnimationCurves& expected, f32 position_bound, f32 rotation_bound) {
    const Bytes b = stream(fitted);
    f32 start, end;
    ap::time_range(fitted, start, end);
    std::vector<f32> times;
    for (int k = 0; f32(k) / 240.0f <= end + 0.05f; ++k)
      times.push_back(f32(k) / 240.0f);
    f32 worst_p = 0, worst_r = 0;
    decode(b, times, [&](ia::UnpackState& s, const void*) {
      for (u32 i = 0; i < s.track_count; ++i) {
        const Vector3 p = ia::evaluate_track_position(s, i);
        const Vector3 e = ap::sample_hermite(expected._positions[i], s.time);
        worst_p = std::fmax(worst_p, std::fmax(std::fabs(p.x - e.x), std::fmax(std::fabs(p.y - e.y), std::fabs(p.z - e.z))));
        const Quaternion q = ia::evaluate_track_rotation(s, i);
        Quaternion r = ap::sample_hermite(expected._rotations[i], s.time);
        if (q.x * r.x + q.y * r.y + q.z * r.z + q.w * r.w < 0)
          r = {-r.x, -r.y, -r.z, -r.w};
        worst_r = std::fmax(worst_r, std::fmax(std::fmax(std::fabs(q.x - r.x), std::fabs(q.y - r.y)),
                                               std::fmax(std::fabs(q.z - r.z), std::fabs(q.w - r.w))));
      }
    });
    EXPECT_LE(worst_p, position_bound);
    EXPECT_LE(worst_r, rotation_bound);
  }
  // Decodes the stream of `fitted` at the error measure's points of every fitted segment and
  // compares each track with the linear interpolation of `sampled`, recomputed with glm: within
  // the tolerance plus the given bounds (Euclidean, rotations in one hemisphere).
  void against_samples(const AnimationCurves& sampled, const AnimationCurves& fitted, f32 position_bound,
                       f32 rotation_bound, f32 time_shift);
  // Both streams against the samples: unpacked within the tolerance (and rounding), packed within
  // the tolerance plus the quantisation (a component's step through the segment weights; the key
  // times up to 1 ms early).
  void against_samples(const AnimationCurves& sampled, const AnimationCurves& fitted) {
    pack(false, false);
    against_samples(sampled, fitted, 1e-5f, 1e-5f, 0.0f);
    pack(true, true);
    against_samples(sampled, fitted, std::sqrt(3.0f) * 1.3f * 20.0f / 65534.0f, 0.01f, 0.001f);
  }
  // The curves with key times as a packed stream stores them: whole milliseconds, truncated.
  void stored_times(AnimationCurves& c) {
    for (PositionChannel& ch : c._positions)
      for (auto& e : ch)
        e.key = f32(u32(e.key * 999.99994f)) * 0.001f;
    for (RotationChannel& ch : c._rotations)
      for (auto& e : ch)
        e.key = f32(u32(e.key * 999.99994f)) * 0.001f;
  }
  void round_trip(const AnimationCurves& fitted) {
    pack(false, false);
    compare(fitted, fitted, 1e-6f, 1e-6f);
    pack(true, true);
    AnimationCurves expected(allocator);
    expected._names = fitted._names;
    expected._positions = fitted._positions;
    expected._rotations = fitted._rotations;
    stored_times(expected);
    // One quantisation step of a component, through the segment's weights (at most 1.3).
    compare(fitted, expected, 1.3f * 20.0f / 65534.0f, 0.005f);
  }
};

// The source samples' linear interpolation at t, computed apart from the engine's sampler: the
// keys around t (the first or last alone outside them) and glm's interpolation.
template <class V, class G, class F> G linear(const KeyChannel<V>& c, f32 t, F to_glm) {
  u32 hi = 0;
  while (hi < c.size() && c.entry(hi).key <= t)
    ++hi;
  if (hi == 0 || hi == c.size())
    return to_glm(c.entry(hi == 0 ? 0 : c.size() - 1).value);
  const f32 u = (t - c.entry(hi - 1).key) / (c.entry(hi).key - c.entry(hi - 1).key);
  G a = to_glm(c.entry(hi - 1).value);
  const G b = to_glm(c.entry(hi).value);
  if constexpr (std::is_same_v<G, glm::quat>) {
    if (glm::dot(a, b) < 0.0f)
      a = -a;
    return glm::normalize(glm::lerp(a, b, u));
  } else {
    return glm::mix(a, b, u);
  }
}

glm::vec3 linear_position(const PositionChannel& c, f32 t) {
  return linear<Vector3, glm::vec3>(c, t, [](const Vector3& v) { return glm::vec3(v.x, v.y, v.z); });
}

glm::quat linear_rotation(const RotationChannel& c, f32 t) {
  return linear<Quaternion, glm::quat>(c, t, [](const Quaternion& q) { return glm::quat(q.w, q.x, q.y, q.z); });
}

// A point where the error measure compares a fitted channel with the samples.
struct MeasurePoint {
  f32 t;
  u32 track;
  bool rotation;
};

// The interior points of a fitted segment [a, b] where the error measure looks.
template <class V>
void measure_points(const KeyChannel<V>& fitted, u32 track, bool rotation, std::vector<MeasurePoint>& out) {
  for (u32 k = 0; k + 1 < fitted.size(); ++k) {
    const f32 a = fitted.entry(k).key, d = fitted.entry(k + 1).key - a;
    if (d < 0.033333335f)
      continue;
    const u32 n = std::max(1u, u32(d * 29.999998f));
    for (u32 j = 1; j <= n; ++j)
      out.push_back({a + f32(j) * d / f32(n + 1), track, rotation});
  }
}

// The largest speed between consecutive samples (rotations as four components, in one hemisphere).
f32 sample_speed(const PositionChannel& c) {
  f32 worst = 0;
  for (u32 k = 1; k < c.size(); ++k) {
    const Vector3 &a = c.entry(k - 1).value, &b = c.entry(k).value;
    const f32 dt = c.entry(k).key - c.entry(k - 1).key;
    if (dt > 0)
      worst = std::max(worst, glm::distance(glm::vec3(a.x, a.y, a.z), glm::vec3(b.x, b.y, b.z)) / dt);
  }
  return worst;
}

f32 sample_speed(const RotationChannel& c) {
  f32 worst = 0;
  for (u32 k = 1; k < c.size(); ++k) {
    const Quaternion &a = c.entry(k - 1).value, &b = c.entry(k).value;
    glm::vec4 u(a.x, a.y, a.z, a.w), v(b.x, b.y, b.z, b.w);
    if (glm::dot(u, v) < 0)
      u = -u;
    const f32 dt = c.entry(k).key - c.entry(k - 1).key;
    if (dt > 0)
      worst = std::max(worst, glm::distance(u, v) / dt);
  }
  return worst;
}

void StreamRoundTripTest::against_samples(const AnimationCurves& sampled, const AnimationCurves& fitted,
                                          f32 position_bound, f32 rotation_bound, f32 time_shift) {
  std::vector<MeasurePoint> points;
  for (u32 i = 0; i < fitted._names.size(); ++i) {
    measure_points(fitted._positions[i], i, false, points);
    measure_points(fitted._rotations[i], i, true, points);
  }
  ASSERT_FALSE(points.empty());
  std::stable_sort(points.begin(), points.end(), [](const MeasurePoint& a, const MeasurePoint& b) { return a.t < b.t; });
  std::vector<f32> times;
  for (const MeasurePoint& m : points)
    times.push_back(m.t);
  const f32 tolerance = 0.001f;
  f32 worst_p = 0, worst_r = 0;
  size_t next = 0;
  decode(stream(fitted), times, [&](ia::UnpackState& s, const void*) {
    const MeasurePoint& m = points[next++];
    const f32 shift = time_shift * (m.rotation ? sample_speed(sampled._rotations[m.track])
                                               : sample_speed(sampled._positions[m.track]));
    if (!m.rotation) {
      const Vector3 p = ia::evaluate_track_position(s, m.track);
      const f32 e = glm::distance(glm::vec3(p.x, p.y, p.z), linear_position(sampled._positions[m.track], m.t));
      worst_p = std::max(worst_p, e - shift);
      return;
    }
    const Quaternion q = ia::evaluate_track_rotation(s, m.track);
    glm::quat decoded(q.w, q.x, q.y, q.z);
    const glm::quat source = linear_rotation(sampled._rotations[m.track], m.t);
    if (glm::dot(decoded, source) < 0.0f)
      decoded = -decoded;
    const glm::quat d = decoded - source;
    worst_r = std::max(worst_r, std::sqrt(glm::dot(d, d)) - shift);
  });
  EXPECT_LE(worst_p, tolerance + position_bound);
  EXPECT_LE(worst_r, tolerance + rotation_bound);
}

TEST_F(StreamRoundTripTest, GeneratedCurvesDecodeToTheFittedCurves) {
  AnimationCurves sampled(allocator);
  generated_curves(sampled, 5, 4.0f, allocator);
  AnimationCurves fitted(allocator);
  ap::fit(sampled, fitted, tolerances());
  round_trip(fitted);
  against_samples(sampled, fitted);
}

TEST_F(StreamRoundTripTest, SampleArmDecodesToItsFittedCurves) {
  std::ifstream file(TUNDRA_ARM_DAE, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ColladaDocument* document = allocator.make_new<ColladaDocument>(text.c_str(), u32(text.size()), "arm.dae", allocator);
  AnimationCurves sampled(allocator);
  ap::extract(*document, sampled);
  allocator.make_delete(document);
  ASSERT_GT(sampled._names.size(), 0u);
  f32 start, end;
  ap::time_range(sampled, start, end);
  ap::shift_times(sampled, -start);
  AnimationCurves fitted(allocator);
  ap::fit(sampled, fitted, tolerances());
  round_trip(fitted);
  against_samples(sampled, fitted);
}

}  // namespace
}  // namespace tundra::test
