#pragma once

#include "foundation/collection/hash_map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"

namespace tundra {

class ColladaDocument;
class InputArchive;
class OutputArchive;

// One channel of a track: keys from seconds to value, in time order. A channel may hold several
// keys at one time (a step), whose order matters, so channels are built in order and then marked
// sorted; nothing ever sorts them. Whoever marks a channel sorted vouches for its order (a loader
// checks it first).
template <class V> class KeyChannel {
public:
  struct Entry {
    explicit Entry(Allocator& a) : key(0.0f), value(make_element<V>(a)) {}
    Entry(f32 k, const V& v) : key(k), value(v) {}
    f32 key;
    V value;
  };

  explicit KeyChannel(Allocator& a) : _data(a), _is_sorted(true) {}

  u32 size() const { return _data.size(); }
  Entry* begin() { return _data.begin(); }
  Entry* end() { return _data.end(); }
  const Entry* begin() const { return _data.begin(); }
  const Entry* end() const { return _data.end(); }
  Entry& entry(u32 i) { return _data[i]; }
  const Entry& entry(u32 i) const { return _data[i]; }
  bool is_sorted() const { return _is_sorted; }
  void reserve(u32 n) {
    if (n > _data.capacity())
      _data.set_capacity(n);
  }
  // Appends a key; the channel is no longer marked sorted.
  void insert(f32 key, const V& value) {
    _data.push_back({key, value});
    _is_sorted = false;
  }
  // Ordered editing: the caller keeps the order, the mark stays as it is.
  void insert_at(u32 index, f32 key, const V& value) { _data.insert(_data.begin() + index, Entry{key, value}); }
  void erase_at(u32 index) { _data.erase(_data.begin() + index); }
  void mark_sorted() { _is_sorted = true; }

private:
  Vector<Entry> _data;
  bool _is_sorted;
};

using PositionChannel = KeyChannel<Vector3>;
using RotationChannel = KeyChannel<Quaternion>;
using ParameterChannel = KeyChannel<f32>;

// The curves of an animation, track by track: element i of the first four vectors is track i.
// Sampled curves (from a scene document, or a camera animation) have a parameter channel per
// track; fitted curves have none. Every container lives on the allocator the curves were made on.
struct AnimationCurves {
  explicit AnimationCurves(Allocator& a);

  // A new, empty record on a; destroyed with a.make_delete.
  static AnimationCurves* create(Allocator& a);

  // Names, positions, rotations, parameters, markers: counts as u32, times and components as f32,
  // strings as a u32 length and their bytes. Every channel must be marked sorted.
  void serialize(OutputArchive& archive) const;
  // Reads that layout into empty curves; returns null, or what is wrong with damaged data (a count
  // beyond the bytes left, found before anything is allocated, keys or markers out of time order,
  // or a key value that is not a finite number), where the read stops. The channels are marked sorted as stored.
  const char* deserialize(InputArchive& archive);

  Vector<String> _names;
  Vector<PositionChannel> _positions;
  Vector<RotationChannel> _rotations;
  Vector<ParameterChannel> _parameters;
  KeyChannel<String> _markers;  // named times of the whole animation
};

// How closely a track is fitted and how its keys are stored.
struct Tolerance {
  f32 position;         // largest distance between fitted and sampled positions
  f32 rotation;         // largest four-component distance between fitted and sampled rotations
  bool pack_positions;  // store positions in [-10, 10] quantised to 16 bits a component
  bool pack_rotations;  // store rotations as their smallest three components
};

// Per track name; the entry under "" serves tracks without one of their own.
using Tolerances = HashMap<String, Tolerance>;

namespace animation_processing {

// Fills empty curves with one track per animation channel of the document, in document order:
// "matrix" channels give position and rotation keys, "yfov" channels field-of-view keys in
// radians; any other parameter is fatal. Keys keep the document's (ascending) order.
void extract(const ColladaDocument& document, AnimationCurves& curves);

// Where a key lies: its track, its time and what it holds ("position", "rotation", "parameter").
struct KeyPlace {
  u32 track = 0;
  f32 time = 0.0f;
  const char* what = "";
};
// The first key, in track order (positions, then rotations, then parameters), whose value is not
// a finite number; false when every value is one.
bool find_non_finite(const AnimationCurves& curves, KeyPlace& place);

// The earliest first key and the latest last key over every position and rotation channel. No
// tracks give (FLT_MAX, -FLT_MAX); a track without position or rotation keys is fatal.
void time_range(const AnimationCurves& curves, f32& start, f32& end);
// Adds offset to every position, rotation and marker time.
void shift_times(AnimationCurves& curves, f32 offset);

// The keys around t: (0, 0) before the first key, (n-1, n-1) after the last, (i, i) exactly on a
// key's time, otherwise time(lo) < t < time(hi). The channel must have a key.
template <class V> void find_keys(const KeyChannel<V>& channel, f32 t, u32& lo, u32& hi);

// Straight-line interpolation of the keys; rotations are interpolated in one hemisphere and
// normalised (a zero result is the identity).
Vector3 sample_linear(const PositionChannel& channel, f32 t);
Quaternion sample_linear(const RotationChannel& channel, f32 t);

// The Catmull-Rom segment from p1 at t1 to p2 at t2 with neighbours p0 and p3, at t. Tangents are
// half the neighbours' differences, not scaled by the key spacing; rotations component by
// component, not normalised.
Vector3 hermite(const Vector3& p0, const Vector3& p1, const Vector3& p2, const Vector3& p3, f32 t1, f32 t2,
                f32 t);
Quaternion hermite(const Quaternion& p0, const Quaternion& p1, const Quaternion& p2, const Quaternion& p3,
                   f32 t1, f32 t2, f32 t);

// The curve through every key at t (the first and last keys repeat as their own neighbours);
// rotations are brought into one hemisphere along the four keys first.
Vector3 sample_hermite(const PositionChannel& channel, f32 t);
Quaternion sample_hermite(const RotationChannel& channel, f32 t);

// The largest deviation of the fitted curve from the linear interpolation of the sampled keys at
// about 30 evenly spaced interior points a second of [a, b]; 0 for intervals under 1/30 s.
f32 position_error(const PositionChannel& sampled, const PositionChannel& fitted, f32 a, f32 b);
f32 rotation_error(const RotationChannel& sampled, const RotationChannel& fitted, f32 a, f32 b);

// Fits the sampled keys (at least one) into the empty fitted channel: its ends and steps first,
// then midpoints of the worst segment until every segment is within tolerance. A tolerance below
// 0 or NaN is fatal (the refinement would never end).
void fit_positions(const PositionChannel& sampled, PositionChannel& fitted, f32 tolerance);
void fit_rotations(const RotationChannel& sampled, RotationChannel& fitted, f32 tolerance);

// Fits every track of sampled into the empty fitted curves with the track's tolerance (or the
// default one under ""). Names and markers are copied; fitted curves have no parameter channels.
void fit(const AnimationCurves& sampled, AnimationCurves& fitted, const Tolerances& tolerances);

// The tolerance of a named track: its own, else the default; fatal when neither exists.
const Tolerance& tolerance_of(const Tolerances& tolerances, const String& track);

// The index of the first track with this name, or -1.
i32 find_track(const AnimationCurves& curves, const String& name);

// Fills the empty result with one track per bone name, in that order: a copy of the curves' track
// of that name, or a single identity key at time 0 for a bone without one. Markers are copied,
// parameter channels dropped.
void remap_tracks(const AnimationCurves& curves, AnimationCurves& result, const Vector<String>& bones);

}  // namespace animation_processing

}  // namespace tundra
