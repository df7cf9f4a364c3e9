/*
 * Turns the keys of a Collada document into curves, thins them out and stores them. Extract fills
 * one position, rotation and parameter channel per track, fit replaces densely sampled keys by
 * fewer keys of a Catmull-Rom curve, and remap_tracks reorders the tracks to a list of bones. The
 * vectors of the curves run parallel, so index i means the same track in each. The samplers find
 * their keys by bisection in find_keys, which needs channels that are sorted and not empty. Two
 * keys at one time are allowed and mean a jump. Serialize and deserialize must agree on the order
 * and layout of what they write and read.
 */
#include "engine/animation/animation_processing.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "engine/animation/catmull_rom.h"
#include "engine/collada/collada_document.h"
#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {

// All five containers take the same allocator, and deserialize later draws on it for the marker
// names.
AnimationCurves::AnimationCurves(Allocator& a)
    : _names(a), _positions(a), _rotations(a), _parameters(a), _markers(a) {}

AnimationCurves* AnimationCurves::create(Allocator& a) { return a.make_new<AnimationCurves>(a); }

namespace {

// Bytes of one stored key of each kind: the time and the components.
template <class V> constexpr u32 KEY_BYTES = 4 + sizeof(V);

// Layout: the channel count, then per channel its key count and for each key the time followed by
// the raw components. A position channel of 2 keys takes 4 + 2 x 16 = 36 bytes. The order is
// asserted because read_channels refuses times that go back.
template <class V> void write_channels(const Vector<KeyChannel<V>>& channels, OutputArchive& archive) {
  archive.write_value(channels.size());
  for (const KeyChannel<V>& channel : channels) {
    XASSERT_MSG(channel.is_sorted(), "SortMap not sorted");
    archive.write_value(channel.size());
    for (const auto& e : channel) {
      archive.write_value(e.key);
      archive.write(&e.value, sizeof(V));
    }
  }
}

// Reads a vector of channels; the problem of damaged data, or null.
template <class V> const char* read_channels(Vector<KeyChannel<V>>& channels, InputArchive& archive) {
  if (archive.remaining() < 4)
    return "a track count beyond the data";
  const u32 tracks = archive.read_value<u32>();
  // Each channel takes at least the 4 bytes of its key count, so 100 remaining bytes allow 25
  // tracks at most. Testing this before the resize keeps a damaged count from asking for a huge
  // allocation.
  if (tracks > archive.remaining() / 4)
    return "a track count beyond the data";
  channels.resize(tracks);
  for (KeyChannel<V>& channel : channels) {
    // The keys of the tracks before took bytes the count of tracks was measured against.
    if (archive.remaining() < 4)
      return "a key count beyond the data";
    const u32 keys = archive.read_value<u32>();
    // Dividing the remaining bytes avoids the overflow that multiplying a damaged count could
    // cause. A position key takes 16 bytes, a rotation key 20.
    if (keys > archive.remaining() / KEY_BYTES<V>)
      return "a key count beyond the data";
    channel.reserve(keys);
    // Starting at the lowest finite number accepts any finite first time but refuses minus
    // infinity. Equal times pass, since a jump is stored as keys at one time.
    f32 previous = -FLT_MAX;
    for (u32 k = 0; k < keys; ++k) {
      const f32 t = archive.read_value<f32>();
      V value;
      archive.read(&value, sizeof(V));
      // Readers search channels by bisection: a key out of order (or not a number) would be
      // taken for sorted.
      if (!(t >= previous && t <= FLT_MAX))
        return "key times out of order";
      channel.insert_at(k, t, value);
      previous = t;
    }
    // The loop has checked the order, so the channel can be marked without sorting it.
    channel.mark_sorted();
  }
  return nullptr;
}

}  // namespace

// Names, positions, rotations, parameters and markers follow each other in the order deserialize
// expects. A marker is its time, the length of its name and the characters without a terminator.
void AnimationCurves::serialize(OutputArchive& archive) const {
  write_string_vector(_names, archive);
  write_channels(_positions, archive);
  write_channels(_rotations, archive);
  write_channels(_parameters, archive);
  XASSERT_MSG(_markers.is_sorted(), "SortMap not sorted");
  archive.write_value(_markers.size());
  for (const auto& e : _markers) {
    archive.write_value(e.key);
    archive.write_value(e.value.size());
    archive.write(e.value.c_str(), e.value.size());
  }
}

// Returns null on success, otherwise the problem. After a problem the curves keep whatever was
// read up to that point, so they are not to be used.
const char* AnimationCurves::deserialize(InputArchive& archive) {
  if (archive.remaining() < 4)
    return "a name count beyond the data";
  const u32 names = archive.read_value<u32>();
  if (names > archive.remaining() / 4)
    return "a name count beyond the data";
  _names.resize(names);
  for (String& name : _names) {
    if (archive.remaining() < 4)
      return "a name beyond the data";
    const u32 length = archive.read_value<u32>();
    if (length > archive.remaining())
      return "a name beyond the data";
    name.resize(length);
    archive.read(name.data(), length);
  }
  if (const char* problem = read_channels(_positions, archive))
    return problem;
  if (const char* problem = read_channels(_rotations, archive))
    return problem;
  if (const char* problem = read_channels(_parameters, archive))
    return problem;
  // Scripts and cameras take the values as they are.
  animation_processing::KeyPlace place;
  // The check waits until all three kinds of channel are read, because it walks them together. The
  // place it finds is not passed on; callers only get the message.
  if (animation_processing::find_non_finite(*this, place))
    return "a key value that is not a finite number";
  if (archive.remaining() < 4)
    return "a marker count beyond the data";
  const u32 markers = archive.read_value<u32>();
  // A marker takes at least 8 bytes, its time and the length of its name. The names use up bytes
  // as well, which is why the loop measures again before each marker.
  if (markers > archive.remaining() / 8)
    return "a marker count beyond the data";
  _markers.reserve(markers);
  f32 previous = -FLT_MAX;
  for (u32 i = 0; i < markers; ++i) {
    if (archive.remaining() < 8)
      return "a marker name beyond the data";
    const f32 t = archive.read_value<f32>();
    const u32 length = archive.read_value<u32>();
    if (length > archive.remaining())
      return "a marker name beyond the data";
    if (!(t >= previous && t <= FLT_MAX))
      return "marker times out of order";
    String name(_names.allocator());
    name.resize(length);
    archive.read(name.data(), length);
    _markers.insert_at(i, t, name);
    previous = t;
  }
  _markers.mark_sorted();
  return nullptr;
}

namespace animation_processing {

namespace {

// Copying the value into an array of floats lets one template serve vectors, quaternions and any
// other value made only of floats.
template <class V> bool finite_value(const V& value) {
  f32 components[sizeof(V) / sizeof(f32)];
  memcpy(components, &value, sizeof components);
  for (const f32 c : components)
    if (!std::isfinite(c))
      return false;
  return true;
}

template <class V> bool find_in(const Vector<KeyChannel<V>>& channels, const char* what, KeyPlace& place) {
  for (u32 i = 0; i < channels.size(); ++i)
    for (const auto& e : channels[i])
      if (!finite_value(e.value)) {
        place = {i, e.key, what};
        return true;
      }
  return false;
}

}  // namespace

// Stops at the first bad value, looking through all positions, then rotations, then parameters.
// When everything is finite, place is left untouched.
bool find_non_finite(const AnimationCurves& curves, KeyPlace& place) {
  return find_in(curves._positions, "position", place) || find_in(curves._rotations, "rotation", place) ||
         find_in(curves._parameters, "parameter", place);
}

namespace {

// Component access shared by the position and rotation code.
constexpr int components(const Vector3*) { return 3; }
constexpr int components(const Quaternion*) { return 4; }
// Relies on the components lying one after the other from x on; the callers index as far as
// components() says.
template <class V> const f32* floats(const V& v) { return &v.x; }
template <class V> f32* floats(V& v) { return &v.x; }

f32 dot(const Quaternion& a, const Quaternion& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
Quaternion negated(const Quaternion& q) { return {-q.x, -q.y, -q.z, -q.w}; }

// Compares exactly, without a tolerance: only keys that repeat a value to the last bit (or differ
// in the sign of a zero) count as equal.
template <class V> bool same_value(const V& a, const V& b) {
  for (int i = 0; i < components(&a); ++i)
    if (floats(a)[i] != floats(b)[i])
      return false;
  return true;
}

// Euclidean distance over the components. For rotations, q and -q are the same rotation yet lie
// far apart here, so callers bring both into one hemisphere first.
template <class V> f32 distance(const V& a, const V& b) {
  f32 sum = 0.0f;
  for (int i = 0; i < components(&a); ++i) {
    const f32 d = floats(a)[i] - floats(b)[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// The curve runs from p1 at t1 to p2 at t2, while p0 and p3 only shape it; their own times play no
// part. With t1 = 2, t2 = 4 and t = 2.5 the parameter is 0.25. The two times must differ.
template <class V> V segment(const V& p0, const V& p1, const V& p2, const V& p3, f32 t1, f32 t2, f32 t) {
  V out;
  catmull_rom<sizeof(V) / sizeof(f32)>(floats(p0), floats(p1), floats(p2), floats(p3), (t - t1) / (t2 - t1),
                                       floats(out));
  return out;
}

}  // namespace

// Gives the two keys around t, or one index twice when t is on a key or outside the channel. For
// keys at 0, 1, 2, 3 a t of 1.5 narrows 0..3 to 1..3 and then 1..2; a t of 5 ends as 3, 3. At a
// jump inside the channel, as in 0, 1, 1, 2 with t = 1, index 2 is found, the value after the
// jump. An empty channel is not allowed: size() - 1 would wrap around.
template <class V> void find_keys(const KeyChannel<V>& channel, f32 t, u32& lo, u32& hi) {
  lo = 0;
  hi = channel.size() - 1;
  while (hi - lo > 1) {
    const u32 mid = (lo + hi) / 2;
    if (t >= channel.entry(mid).key)
      lo = mid;
    else
      hi = mid;
  }
  if (t <= channel.entry(lo).key)
    hi = lo;
  else if (t >= channel.entry(hi).key)
    lo = hi;
}

// The template's body is in this file, so other files can link only to the value types
// instantiated here.
template void find_keys(const PositionChannel&, f32, u32&, u32&);
template void find_keys(const RotationChannel&, f32, u32&, u32&);
template void find_keys(const ParameterChannel&, f32, u32&, u32&);

namespace {

// Straight between the keys around t; rotations from the first key's nearer sign, normalised.
template <class V> V linear_sample(const KeyChannel<V>& channel, f32 t) {
  u32 lo, hi;
  find_keys(channel, t, lo, hi);
  // A single key is returned as stored, without normalising. Past this point t lies strictly
  // between the two key times, so the division has a divisor above 0.
  if (lo == hi)
    return channel.entry(lo).value;
  const f32 u = (t - channel.entry(lo).key) / (channel.entry(hi).key - channel.entry(lo).key);
  V a = channel.entry(lo).value;
  const V& b = channel.entry(hi).value;
  // Rotations are told apart by size alone: another value type as large as a quaternion would be
  // handled as one too.
  if constexpr (sizeof(V) == sizeof(Quaternion)) {
    if (dot(a, b) < 0.0f)
      a = negated(a);
  }
  V out;
  for (int i = 0; i < components(&a); ++i)
    floats(out)[i] = floats(a)[i] * (1.0f - u) + floats(b)[i] * u;
  if constexpr (sizeof(V) == sizeof(Quaternion)) {
    const f32 length = std::sqrt(dot(out, out));
    // A sum of length zero has no direction to normalise, so the identity is returned instead of
    // dividing by 0.
    if (length == 0.0f)
      return {0.0f, 0.0f, 0.0f, 1.0f};
    out = {out.x / length, out.y / length, out.z / length, out.w / length};
  }
  return out;
}

}  // namespace

Vector3 sample_linear(const PositionChannel& channel, f32 t) { return linear_sample(channel, t); }

Quaternion sample_linear(const RotationChannel& channel, f32 t) { return linear_sample(channel, t); }

Vector3 hermite(const Vector3& p0, const Vector3& p1, const Vector3& p2, const Vector3& p3, f32 t1, f32 t2,
                f32 t) {
  return segment(p0, p1, p2, p3, t1, t2, t);
}

// Takes the four rotations as they are: signs are not aligned and the result is not normalised
// here. The caller brings them into one hemisphere, as hermite_sample does.
Quaternion hermite(const Quaternion& p0, const Quaternion& p1, const Quaternion& p2, const Quaternion& p3,
                   f32 t1, f32 t2, f32 t) {
  return segment(p0, p1, p2, p3, t1, t2, t);
}

namespace {

// The segment around t through the keys lo - 1 to hi + 1 (the ends repeat); rotations are made
// one hemisphere along the four keys first.
template <class V> V hermite_sample(const KeyChannel<V>& channel, f32 t) {
  u32 lo, hi;
  find_keys(channel, t, lo, hi);
  const u32 last = channel.size() - 1;
  const f32 t1 = channel.entry(lo).key, t2 = channel.entry(hi).key;
  // Covers both a single key and two keys at one time, for which segment would divide by 0.
  if (t1 == t2)
    return channel.entry(lo).value;
  // At the ends the missing neighbour is replaced by the end key itself: between keys 0 and 1 the
  // four are 0, 0, 1, 2.
  V p[4] = {channel.entry(lo > 0 ? lo - 1 : 0).value, channel.entry(lo).value, channel.entry(hi).value,
            channel.entry(hi < last ? hi + 1 : last).value};
  if constexpr (sizeof(V) == sizeof(Quaternion)) {
    // Each key is compared with its predecessor after that one may have been flipped, so the
    // choice of sign carries along all four.
    for (int i = 1; i < 4; ++i)
      if (dot(p[i - 1], p[i]) < 0.0f)
        p[i] = negated(p[i]);
  }
  return segment(p[0], p[1], p[2], p[3], t1, t2, t);
}

}  // namespace

Vector3 sample_hermite(const PositionChannel& channel, f32 t) { return hermite_sample(channel, t); }

Quaternion sample_hermite(const RotationChannel& channel, f32 t) { return hermite_sample(channel, t); }

namespace {

// The largest distance between the two curves at the interior sample points of [a, b]; the
// rotation form compares the fitted rotation in the sampled one's hemisphere.
template <class V>
f32 interval_error(const KeyChannel<V>& sampled, const KeyChannel<V>& fitted, f32 a, f32 b) {
  const f32 d = b - a;
  // An interval shorter than 1/30 s counts as exact. This is what ends the splitting in
  // fit_channel, whatever the tolerance.
  if (d < 0.033333335f)
    return 0.0f;
  // The factor lies just below 30 so that an interval of whole thirtieths does not count its own
  // end. For d = 0.5 the product is just under 15, n is 14, and the points are d / 15 = 1/30 s
  // apart.
  u32 n = u32(d * 29.999998f);
  if (n < 1)
    n = 1;
  f32 worst = 0.0f;
  for (u32 k = 1; k <= n; ++k) {
    const f32 t = a + f32(k) * d / f32(n + 1);
    const V s = sample_linear(sampled, t);
    V f = sample_hermite(fitted, t);
    if constexpr (sizeof(V) == sizeof(Quaternion)) {
      // Without the flip, the same rotation with opposite signs would measure as an error of about
      // 2 and cause needless splits.
      if (dot(s, f) < 0.0f)
        f = negated(f);
    }
    const f32 e = distance(s, f);
    if (e > worst)
      worst = e;
  }
  return worst;
}

// Starts from the end keys and the jumps, then keeps splitting the interval with the largest error
// at its middle, until that error is within the tolerance. The fitted channel must come in empty
// and the sampled one sorted. An interval of 1 s is halved at most down to 1/32 s, which
// interval_error no longer measures.
template <class V> void fit_channel(const KeyChannel<V>& s, KeyChannel<V>& f, f32 tolerance) {
  constexpr bool ROTATION = sizeof(V) == sizeof(Quaternion);
  // Fitting splits segments until they are within the tolerance or shorter than 1/30 s: below 0
  // (or NaN) the first bound can never be met, and nothing bounds the work but the second.
  XASSERT_MSG(tolerance >= 0.0f, "The tolerance %g is not 0 or more", tolerance);
  XASSERT(s.size() > 0);
  // Where the assertions let execution go on, the fitted channel stays empty.
  if (!(tolerance >= 0.0f) || s.size() == 0)
    return;
  const u32 n = s.size();
  auto append = [&f](f32 t, const V& v) { f.insert_at(f.size(), t, v); };
  append(s.entry(0).key, s.entry(0).value);
  for (u32 i = 1; i < n; ++i) {
    // A jump becomes four keys, each side's value twice: 3 and 7 at one time give 3, 3, 7, 7. The
    // curve on either side then meets its own value repeated as the outer neighbour and is not
    // bent towards the other side.
    if (s.entry(i - 1).key == s.entry(i).key) {
      const f32 t = s.entry(i).key;
      append(t, s.entry(i - 1).value);
      append(t, s.entry(i - 1).value);
      append(t, s.entry(i).value);
      append(t, s.entry(i).value);
    }
  }
  append(s.entry(n - 1).key, s.entry(n - 1).value);

  // Of five keys at one time only the outer two on each side shape a curve.
  for (u32 i = 0; i + 4 < f.size();) {
    // Happens when a jump sits on the first or last key or several jumps share a time. 3 and 7
    // both at the start give 3, 3, 3, 7, 7, and dropping the third leaves the usual four. The
    // index stays, as more keys at this time may follow.
    const f32 t = f.entry(i).key;
    if (f.entry(i + 1).key == t && f.entry(i + 2).key == t && f.entry(i + 3).key == t && f.entry(i + 4).key == t)
      f.erase_at(i + 2);
    else
      ++i;
  }
  // The middle one of three equal keys adds nothing.
  auto same = [&f](u32 i, u32 j) {
    return f.entry(i).key == f.entry(j).key && same_value(f.entry(i).value, f.entry(j).value);
  };
  // Needs three keys to remove one, so at least two always remain. A channel with a single sampled
  // key ends up with that key twice.
  for (u32 i = 0; i + 2 < f.size();) {
    if (same(i, i + 1) && same(i + 1, i + 2)) {
      f.erase_at(i + 1);
      i = i > 0 ? i - 1 : 0;
    } else {
      ++i;
    }
  }
  if constexpr (ROTATION) {
    // Runs forwards, so each rotation is aligned with a neighbour whose sign is already settled.
    for (u32 i = 1; i < f.size(); ++i)
      if (dot(f.entry(i).value, f.entry(i - 1).value) < 0.0f)
        f.entry(i).value = negated(f.entry(i).value);
  }
  // Has to come before the errors are measured, since sample_hermite searches this channel by
  // bisection.
  f.mark_sorted();

  TempAllocator ta;
  Vector<f32> errors(ta);
  // Entry i is the error between keys i and i + 1, so this vector stays one shorter than the
  // channel. The channel has at least two keys here.
  errors.resize(f.size() - 1);
  for (u32 i = 0; i + 1 < f.size(); ++i)
    errors[i] = interval_error(s, f, f.entry(i).key, f.entry(i + 1).key);

  for (;;) {
    u32 m = 0;
    f32 worst = 0.0f;
    bool found = false;
    for (u32 i = 0; i < errors.size(); ++i) {
      // Starting from 0 with a strict comparison, intervals without error are never chosen, and
      // the earliest of equal errors wins.
      if (errors[i] > worst) {
        worst = errors[i];
        m = i;
        found = true;
      }
    }
    if (!found || tolerance >= worst)
      return;
    const f32 t = (f.entry(m).key + f.entry(m + 1).key) / 2.0f;
    // The new key takes its value from the sampled curve, so the fitted one passes through the
    // sampled one at this time.
    V v = sample_linear(s, t);
    if constexpr (ROTATION) {
      if (dot(v, f.entry(m).value) < 0.0f)
        v = negated(v);
    }
    f.insert_at(m + 1, t, v);
    // Entry m now stands for the left half and m + 1 for the right. The 0 is only a placeholder
    // until the loop below measures it.
    errors.insert(errors.begin() + m + 1, 0.0f);
    // Segment i is shaped by keys i - 1 to i + 2, so the new key m + 1 affects segments m - 1 to m
    // + 2 and no others. After a split of interval 5, intervals 4 to 7 are measured again, cut off
    // at the ends of the channel.
    const u32 first = m > 0 ? m - 1 : 0;
    const u32 last = m + 2 < errors.size() - 1 ? m + 2 : errors.size() - 1;
    for (u32 i = first; i <= last; ++i)
      errors[i] = interval_error(s, f, f.entry(i).key, f.entry(i + 1).key);
  }
}

}  // namespace

// The distance is in the unit of the positions and is taken at the sample points only. An interval
// under 1/30 s gives 0.
f32 position_error(const PositionChannel& sampled, const PositionChannel& fitted, f32 a, f32 b) {
  return interval_error(sampled, fitted, a, b);
}

// The result is a distance between quaternion components, not an angle, so rotation tolerances are
// on that scale too.
f32 rotation_error(const RotationChannel& sampled, const RotationChannel& fitted, f32 a, f32 b) {
  return interval_error(sampled, fitted, a, b);
}

void fit_positions(const PositionChannel& sampled, PositionChannel& fitted, f32 tolerance) {
  fit_channel(sampled, fitted, tolerance);
}

void fit_rotations(const RotationChannel& sampled, RotationChannel& fitted, f32 tolerance) {
  fit_channel(sampled, fitted, tolerance);
}

// An entry under the track's own name wins over the fallback looked up second. The reference
// points into the given map and lasts only while that entry stays in place.
const Tolerance& tolerance_of(const Tolerances& tolerances, const String& track) {
  u32 i = tolerances.find(track);
  if (i == Tolerances::END_OF_LIST)
    i = tolerances.find(String(""));
  if (i == Tolerances::END_OF_LIST) {
    XERROR("No tolerance specified.");
    // Static, so that the returned reference outlives the call. Its tolerances of 0 make
    // fit_channel split wherever it still measures an error.
    static const Tolerance none = {0.0f, 0.0f, true, true};
    return none;
  }
  return tolerances.entry(i).value;
}

void extract(const ColladaDocument& document, AnimationCurves& curves) {
  const u32 tracks = document._animations.size();
  curves._names.resize(tracks);
  curves._positions.resize(tracks);
  curves._rotations.resize(tracks);
  curves._parameters.resize(tracks);
  for (u32 i = 0; i < tracks; ++i) {
    const collada::Animation& animation = *document._animations[i];
    curves._names[i] = animation.target;
    const u32 keys = animation.times.size();
    if (animation.parameter == String("matrix")) {
      XASSERT(animation.values.size() >= keys * 16);
      PositionChannel& positions = curves._positions[i];
      RotationChannel& rotations = curves._rotations[i];
      positions.reserve(keys);
      rotations.reserve(keys);
      // The size is tested again in the loop condition so that too few values give no keys rather
      // than a read past the end, even where the assertion does not stop.
      for (u32 k = 0; k < keys && animation.values.size() >= keys * 16; ++k) {
        Matrix4x4 m;
        memcpy(m.v, &animation.values[16 * k], sizeof m.v);
        Quaternion q;
        quaternion_from_matrix(q, m);
        // Elements 12 to 14 hold the translation. The matrix is split into position and rotation
        // at the same time, so both channels get the same key times.
        positions.insert_at(k, animation.times[k], Vector3{m.v[12], m.v[13], m.v[14]});
        rotations.insert_at(k, animation.times[k], q);
      }
    } else if (animation.parameter == String("yfov")) {
      XASSERT(animation.values.size() >= keys);
      ParameterChannel& parameters = curves._parameters[i];
      parameters.reserve(keys);
      // The factor is pi / 180: an angle of 60 degrees is stored as about 1.047 radians.
      for (u32 k = 0; k < keys && animation.values.size() >= keys; ++k)
        parameters.insert_at(k, animation.times[k], animation.values[k] * 0.017453292f);
    } else {
      XERROR("Unknown animation parameter %s", animation.parameter.c_str());
    }
    // All three are marked, including those this track leaves empty, because write_channels
    // asserts the order of every channel. The times are taken over in the order of the document.
    curves._positions[i].mark_sorted();
    curves._rotations[i].mark_sorted();
    curves._parameters[i].mark_sorted();
  }
}

// Spans the position and rotation keys together: positions from 0 to 2 and rotations from 0.5 to 3
// give 0 to 3. If no track has keys of both kinds, start stays above end, which callers can test
// for.
void time_range(const AnimationCurves& curves, f32& start, f32& end) {
  start = FLT_MAX;
  end = -FLT_MAX;
  for (u32 i = 0; i < curves._names.size(); ++i) {
    const PositionChannel& p = curves._positions[i];
    const RotationChannel& r = curves._rotations[i];
    XASSERT_MSG(p.size() > 0, "Track %s has no position keys", curves._names[i].c_str());
    XASSERT_MSG(r.size() > 0, "Track %s has no rotation keys", curves._names[i].c_str());
    if (p.size() == 0 || r.size() == 0)
      continue;
    start = std::fmin(start, std::fmin(p.entry(0).key, r.entry(0).key));
    end = std::fmax(end, std::fmax(p.entry(p.size() - 1).key, r.entry(r.size() - 1).key));
  }
}

// One offset for all keys keeps their order, so nothing has to be sorted again. An offset of minus
// the start found by time_range moves a range of 2 to 5 to 0 to 3.
void shift_times(AnimationCurves& curves, f32 offset) {
  for (PositionChannel& channel : curves._positions)
    for (auto& e : channel)
      e.key += offset;
  for (RotationChannel& channel : curves._rotations)
    for (auto& e : channel)
      e.key += offset;
  for (auto& e : curves._markers)
    e.key += offset;
}

void fit(const AnimationCurves& sampled, AnimationCurves& fitted, const Tolerances& tolerances) {
  const u32 tracks = sampled._names.size();
  fitted._names = sampled._names;
  fitted._markers = sampled._markers;
  fitted._positions.resize(tracks);
  fitted._rotations.resize(tracks);
  for (u32 i = 0; i < tracks; ++i) {
    const String& name = sampled._names[i];
    const Tolerance& tolerance = tolerance_of(tolerances, name);
    XASSERT_MSG(tolerance.position >= 0.0f && tolerance.rotation >= 0.0f,
                "Tolerance (%g, %g) of track %s: tolerances are numbers of 0 or more", tolerance.position,
                tolerance.rotation, name.c_str());
    XASSERT_MSG(sampled._positions[i].size() > 0, "Track %s has no position keys", name.c_str());
    XASSERT_MSG(sampled._rotations[i].size() > 0, "Track %s has no rotation keys", name.c_str());
    // A track with a bad tolerance keeps its place but gets no keys, so the indexes of the others
    // still match the names.
    if (!(tolerance.position >= 0.0f && tolerance.rotation >= 0.0f))
      continue;
    fit_positions(sampled._positions[i], fitted._positions[i], tolerance.position);
    fit_rotations(sampled._rotations[i], fitted._rotations[i], tolerance.rotation);
  }
}

// With duplicate names the first track is found. The search is linear, so remap_tracks costs bones
// times tracks.
i32 find_track(const AnimationCurves& curves, const String& name) {
  for (u32 i = 0; i < curves._names.size(); ++i)
    if (curves._names[i] == name)
      return i32(i);
  return -1;
}

// The result has exactly the given bones in their order. For bones a, b and tracks b, c it holds a
// with the default keys and b copied, while c is dropped.
void remap_tracks(const AnimationCurves& curves, AnimationCurves& result, const Vector<String>& bones) {
  result._names = bones;
  result._markers = curves._markers;
  result._positions.resize(bones.size());
  result._rotations.resize(bones.size());
  for (u32 i = 0; i < bones.size(); ++i) {
    const i32 track = find_track(curves, bones[i]);
    if (track >= 0) {
      result._positions[i] = curves._positions[u32(track)];
      result._rotations[i] = curves._rotations[u32(track)];
    } else {
      // The single key keeps the channel from being empty, which the samplers and time_range
      // require. As it lies at time 0, it also draws 0 into the range: curves from 2 to 5 would
      // then span 0 to 5.
      result._positions[i].insert_at(0, 0.0f, Vector3{0.0f, 0.0f, 0.0f});
      result._rotations[i].insert_at(0, 0.0f, Quaternion{0.0f, 0.0f, 0.0f, 1.0f});
    }
  }
}

}  // namespace animation_processing

}  // namespace tundra
