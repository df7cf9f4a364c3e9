#pragma once

#include <cstring>

#include "application/particle/channel_view.h"
#include "foundation/collection/sort_map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/key_table.h"
#include "foundation/error/error.h"
#include "foundation/math/math_types.h"

namespace tundra {


// A piecewise-linear function of a normalised time: up to 9 points, ascending in x, then
// sentinels at x = 10000 carrying the last value, so slot 9 is always a sentinel and the curve is
// flat after its last point. A curve without points is 0 everywhere. Stored as is inside compiled
// "particles" data: 80 bytes, little-endian.
struct FloatCurve {
  static constexpr u32 SLOTS = 10;
  static constexpr f32 SENTINEL_X = 10000.0f;

  f32 x[SLOTS];
  f32 y[SLOTS];

  // Extrapolates along the first segment before the first point; gives the last value at and
  // after the last point, however large x is.
  static f32 evaluate(const FloatCurve& c, f32 x);
};
static_assert(sizeof(FloatCurve) == 80);

// The same with three components per point: 160 bytes.
struct Vector3Curve {
  f32 x[FloatCurve::SLOTS];
  Vector3 v[FloatCurve::SLOTS];

  static Vector3 evaluate(const Vector3Curve& c, f32 x);
};
static_assert(sizeof(Vector3Curve) == 160);

// A cloud's names of per-particle channels (or a billboard's names of vertex elements): name to
// byte offset and name to size, sorted by name once all are in. The names are views of the
// source tree's texts.
struct ChannelRegistry {
  explicit ChannelRegistry(Allocator& a) : offsets(a), sizes(a) {}

  // Whether the name is already registered (the registry need not be sorted).
  bool has(const String& name) const;
  void add(const String& name, u32 offset, u32 size);
  void sort();

  SortMap<String, u32> offsets;
  SortMap<String, u32> sizes;
};

// Element sizes of the two channel types.
constexpr u32 VECTOR3_CHANNEL = 16;
constexpr u32 FLOAT_CHANNEL = 4;

// Where a kind record is compiled: the source's name and the cloud for messages, the registries
// for the names the kind uses, and what was refused. Every refusal is a fatal error that names the
// file, the cloud, the kind and the name; where the reporter returns, the compile goes on with
// harmless values and the effect is refused as a whole at its end.
class KindCompileContext {
public:
  KindCompileContext(Allocator& a, const char* file, u32 cloud_count);

  // Reports "<file>: cloud <index>: <kind>: <message>" and marks the compile failed.
  void refuse(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // Reports the message as it is and marks the compile failed.
  void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // A source value of the wrong kind, reported in the source's words (report_source_misuse) with
  // the rule it broke, and the compile marked failed. Through KIND_CHECK, which names its condition.
  void misuse(const DynamicConfigValue& v, Rule rule, const char* wanted) const;

  // The member of an object by key, nil when absent; a value that is neither an object nor nil
  // is the assertion "is_nil()".
  const DynamicConfigValue& member(const DynamicConfigValue& v, const char* key) const;
  // Element i of an array, nil when the array is shorter or the value is nil; another type is
  // "is_nil()".
  const DynamicConfigValue& at(const DynamicConfigValue& v, u32 i) const;
  // The element count of an array, 0 for nil; another type is "is_nil()".
  u32 array_size(const DynamicConfigValue& v) const;
  // A boolean member; refused naming the key when it is missing or not a boolean (false then).
  bool boolean(const DynamicConfigValue& v, const char* key) const;
  // A number member (an integer converted), or element i of an array member: anything else,
  // absence included, is refused naming the place in the source and what it lacks (the rule
  // "is_integer()" follows), and gives 0.
  f32 number(const DynamicConfigValue& v, const char* key) const;
  f32 number(const DynamicConfigValue& v, const char* key, u32 i) const;

  // The offset of the cloud channel of that name; refused when the cloud does not declare it or
  // when `size` (VECTOR3_CHANNEL or FLOAT_CHANNEL; 0 for either) is not its size.
  u32 channel(const String& name, u32 size) const;
  // The size of a declared channel (0 when undeclared, after the refusal).
  u32 channel_size(const String& name) const;
  // The byte offset of the billboard's vertex element of that name; refused when the billboard
  // does not declare it or when its size is below `bytes` (what the kind writes into it).
  u32 element(const String& name, u32 bytes) const;

  const char* file;
  u32 cloud = 0;
  u32 cloud_count;
  const char* kind = "";  // the "type" being compiled
  const ChannelRegistry* channels = nullptr;
  const ChannelRegistry* vertex = nullptr;  // the billboard's elements while its writers compile
  Allocator* allocator;

  bool failed() const { return _failed; }

private:
  mutable bool _failed = false;
  DynamicConfigValue _nil;
};

// Whether the condition holds; when not, the value is refused through the context's misuse, the
// condition its rule.
#define KIND_CHECK(context, condition, value, wanted)                                                    \
  (static_cast<bool>(condition) ||                                                                      \
   ((context).misuse((value), ::tundra::Rule::of_condition(#condition), (wanted)), false))

// What the load check of a compiled effect holds a kind record's fields against: the channels of
// its cloud, the number of clouds and, for vertex writers, the vertex elements of their billboard.
struct RecordCheck {
  const CloudChannels* channels = nullptr;
  u32 cloud_count = 0;
  // The billboard's element offsets and sizes (in the vertex), element_count of them.
  u32 element_offsets[10] = {};
  u32 element_sizes[10] = {};
  u32 element_count = 0;

  // Whether a channel of the cloud begins at this byte offset (in the particle layout) with this
  // size (VECTOR3_CHANNEL or FLOAT_CHANNEL; 0 for either).
  bool channel(u32 offset, u32 size) const;
  // The size of the channel that begins there, 0 when none does.
  u32 channel_size(u32 offset) const;
  // Whether a vertex element begins at this offset with room for `bytes`.
  bool element(u32 offset, u32 bytes) const;
};

namespace particle_tools {

// Compiles a point array ([x, y] or [x, [vx, vy, vz]]; numbers integers or reals). More than 9
// points is "too many data points"; points whose x descend (a point beyond 10000 included, as the
// sentinel follows it) are refused, naming the key.
void parse_float_curve(const DynamicConfigValue& points, FloatCurve& out, const KindCompileContext& c,
                       const char* key);
void parse_vector3_curve(const DynamicConfigValue& points, Vector3Curve& out, const KindCompileContext& c,
                         const char* key);

// The kind of an entry: the index of its "type" (which must be a string) among the types of its
// typed key table, which also becomes the context's kind for messages; the type count, after the
// fatal error `unknown` (a format taking the type text), when the type is none of them.
u32 entry_kind(const DynamicConfigValue& entry, const key_table::Table& types, KindCompileContext& c,
               const char* unknown);

// The record of position_box and warp_box: the "position" channel and a box from "x", "y" and
// "z", each [min, max].
struct BoxRecord {
  u32 kind, position;
  f32 min[3], max[3];
};
static_assert(sizeof(BoxRecord) == 32);
BoxRecord compile_box(const DynamicConfigValue& entry, u32 kind, KindCompileContext& c);
// Their keys, in the tables of the two kinds.
inline constexpr key_table::Key BOX_AXES[3] = {
    {.key = "x", .kind = key_table::Kind::NUMBERS, .min = -key_table::UNBOUNDED, .max = key_table::UNBOUNDED,
     .count = 2, .default_words = "required", .meaning = "[low high] along x"},
    {.key = "y", .kind = key_table::Kind::NUMBERS, .min = -key_table::UNBOUNDED, .max = key_table::UNBOUNDED,
     .count = 2, .default_words = "required", .meaning = "[low high] along y"},
    {.key = "z", .kind = key_table::Kind::NUMBERS, .min = -key_table::UNBOUNDED, .max = key_table::UNBOUNDED,
     .count = 2, .default_words = "required", .meaning = "[low high] along z"}};

// The size of the record of a kind, in a table indexed by kind.
struct KindSize {
  u32 kind, size;
};

// Reads the record at a cursor into a value (records lie at 4-byte steps) and steps past it.
template <class Record> Record take(const u8*& cursor) {
  Record r;
  memcpy(&r, cursor, sizeof r);
  cursor += sizeof r;
  return r;
}

// Appends the bytes of a record to a byte buffer.
void append(Vector<u8>& out, const void* bytes, u32 size);
template <class T> void append_value(Vector<u8>& out, const T& v) { append(out, &v, sizeof v); }

// The random step of particle systems: state * 1664525 + 1013904223 (mod 2^32).
inline u32 lcg(u32 state) { return state * 1664525u + 1013904223u; }
// One draw: advances the random state and gives the new state / 2^32, in [0, 1).
inline f64 draw(u32& random) {
  random = lcg(random);
  return f64(random) * (1.0 / 4294967296.0);
}
// The process-wide generator that starts the random states of particle systems and the keys of
// wind: 0 before its first use, one lcg step per value taken, the new state being the value. Safe
// on any thread: no draw is lost or handed out twice.
u32 next_random();
// The generator's state now (the last value taken, 0 before the first).
u32 random_state();

// The low 32 bits of the integer part of v (truncated toward zero), as a two's complement
// machine converts; 0 for NaN and for values beyond 64 bits, where no bits are meaningful.
u32 truncate_wide_bits(f64 v);
inline u32 truncate_bits(f64 v) {
  if (v > -2147483648.0 && v < 2147483648.0)
    return u32(i32(v));
  return truncate_wide_bits(v);
}

}  // namespace particle_tools
}  // namespace tundra
