/*
 * Turns parts of a particle effect's source tree into fixed records of curves, boxes and byte
 * offsets, checks such offsets against a compiled layout, and evaluates the curves. A channel
 * registry is filled, sorted and handed to a KindCompileContext, through which the parse functions
 * then look up names and read values. A reading method that meets bad input reports it, sets the
 * context's failed flag and returns a harmless value, so one pass can go on to further errors and
 * the caller must ask failed() at the end. The random generator is one atomic state shared by the
 * whole process.
 */
#include "application/particle/particle_tools.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/config/key_table.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"

namespace tundra {

namespace {

// Slot i of the segment that holds x: the last slot whose successor lies at or beyond x, never
// past slot 8, so the successor is at most the sentinel.
u32 segment(const f32* xs, f32 x) {
  u32 i = 0;
  // The bound on i keeps xs[i + 1] within the ten slots. A NaN x fails the comparison at once and
  // gives slot 0.
  while (i < FloatCurve::SLOTS - 2 && x > xs[i + 1])
    ++i;
  return i;
}

std::atomic<u32> g_random{0};

}  // namespace

// With points (0.2, 1) and (0.6, 3), x = 0.4 gives t = 0.5 and the value 2; x = 0.1 gives t =
// -0.25 and the value 0.5.
f32 FloatCurve::evaluate(const FloatCurve& c, f32 x) {
  if (x >= c.x[SLOTS - 1])
    return c.y[SLOTS - 1];
  const u32 i = segment(c.x, x);
  // For i above 0, x lies strictly beyond c.x[i], so the ends can be equal only at i = 0: the
  // first two points share an x, or the curve has no points and each x is the sentinel. Without
  // this test the division below would be by zero.
  if (c.x[i + 1] == c.x[i])
    return c.y[i];
  // a + t (b - a): exact on a flat segment, where a colour must not lose a unit to rounding.
  const f32 t = (x - c.x[i]) / (c.x[i + 1] - c.x[i]);
  return c.y[i] + t * (c.y[i + 1] - c.y[i]);
}

Vector3 Vector3Curve::evaluate(const Vector3Curve& c, f32 x) {
  if (x >= c.x[FloatCurve::SLOTS - 1])
    return c.v[FloatCurve::SLOTS - 1];
  const u32 i = segment(c.x, x);
  if (c.x[i + 1] == c.x[i])
    return c.v[i];
  const f32 t = (x - c.x[i]) / (c.x[i + 1] - c.x[i]);
  const Vector3& a = c.v[i];
  const Vector3& b = c.v[i + 1];
  return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)};
}

bool ChannelRegistry::has(const String& name) const {
  // Looking in offsets alone is enough, because add puts a name into both maps.
  for (const auto& e : offsets) {
    if (e.key == name)
      return true;
  }
  return false;
}

void ChannelRegistry::add(const String& name, u32 offset, u32 size) {
  offsets.insert(name, offset);
  sizes.insert(name, size);
}

void ChannelRegistry::sort() {
  offsets.sort();
  sizes.sort();
}

KindCompileContext::KindCompileContext(Allocator& a, const char* file_name, u32 clouds)
    : file(file_name), cloud_count(clouds), allocator(&a), _nil(a) {}

namespace {

// The 768 bytes leave room for the file, cloud and kind within a report's 1,024.
struct Message {
  char text[768];
};

// Text beyond 767 characters is cut off; vsnprintf still ends it with a zero.
Message format_message(const char* format, va_list args) {
  Message m;
  vsnprintf(m.text, sizeof m.text, format, args);
  return m;
}

}  // namespace

void KindCompileContext::refuse(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const Message m = format_message(format, args);
  va_end(args);
  const char* message = m.text;
  _failed = true;
  // kind is empty until entry_kind has recognised a type, so earlier messages leave that part out.
  if (kind[0])
    XERROR("%s: cloud %u: %s: %s", file, cloud, kind, message);
  else
    XERROR("%s: cloud %u: %s", file, cloud, message);
}

void KindCompileContext::error(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const Message m = format_message(format, args);
  va_end(args);
  _failed = true;
  // The finished text goes through "%s" because it may quote source text, whose percent signs must
  // not be read as format directives.
  XERROR("%s", m.text);
}

void KindCompileContext::misuse(const DynamicConfigValue& v, Rule rule, const char* wanted) const {
  _failed = true;
  report_source_misuse(__LINE__, __FILE__, v, rule, wanted);
}

// Nil passes through without a report, so lookups can be chained over absent values and the final
// reader reports what is missing. The result may refer to _nil, so it must not outlive the
// context.
const DynamicConfigValue& KindCompileContext::member(const DynamicConfigValue& v, const char* key) const {
  if (v.is_object()) {
    const String k(key);
    if (v.has(k))
      return v[k];
  } else {
    KIND_CHECK(*this, v.is_nil(), v, "an object");
  }
  return _nil;
}

bool KindCompileContext::boolean(const DynamicConfigValue& v, const char* key) const {
  const DynamicConfigValue& value = member(v, key);
  if (value.is_bool())
    return value.to_bool();
  refuse("\"%s\" is %s; a boolean is needed", key, value.is_nil() ? "missing" : "not a boolean");
  return false;
}

const DynamicConfigValue& KindCompileContext::at(const DynamicConfigValue& v, u32 i) const {
  if (v.is_array()) {
    if (i < v.size())
      return v[i];
  } else {
    KIND_CHECK(*this, v.is_nil(), v, "an array");
  }
  return _nil;
}

f32 KindCompileContext::number(const DynamicConfigValue& v, const char* key) const {
  const DynamicConfigValue& m = member(v, key);
  if (m.is_float() || m.is_integer())
    return m.to_float();
  // The source macros below are not given the context, so the failure is marked here. A value of
  // the wrong type is reported at its own place, a missing one at the object that lacks it.
  _failed = true;
  if (!m.is_nil())
    SOURCE_REQUIRE(m.is_float() || m.is_integer(), m, "a number");
  else if (v.is_object() || v.is_nil())  // else member reported it
    SOURCE_REQUIRE_MEMBER(m.is_float() || m.is_integer(), v, String(key));
  return 0.0f;
}

f32 KindCompileContext::number(const DynamicConfigValue& v, const char* key, u32 i) const {
  const DynamicConfigValue& array = member(v, key);
  const DynamicConfigValue& e = at(array, i);
  if (e.is_float() || e.is_integer())
    return e.to_float();
  _failed = true;
  // For i = 1, [1, "a"] is reported at the element, [1] as an array lacking element 1, and an
  // absent array as a missing member. If the member is, say, a plain 5, at has already reported
  // it.
  if (!e.is_nil())
    SOURCE_REQUIRE(e.is_float() || e.is_integer(), e, "a number");
  else if (array.is_array())
    SOURCE_REQUIRE_ELEMENT(e.is_float() || e.is_integer(), array, i);
  else if (array.is_nil() && (v.is_object() || v.is_nil()))  // else member or at reported it
    SOURCE_REQUIRE_MEMBER(e.is_float() || e.is_integer(), v, String(key));
  return 0.0f;
}

u32 KindCompileContext::array_size(const DynamicConfigValue& v) const {
  if (v.is_array())
    return v.size();
  KIND_CHECK(*this, v.is_nil(), v, "an array");
  return 0;
}

// The channels registry must be set before the call. A refusal returns 0, which is also the offset
// of a first channel, so only failed() tells the two apart.
u32 KindCompileContext::channel(const String& name, u32 size) const {
  const auto* o = channels->offsets.find(name);
  if (o == channels->offsets.end()) {
    refuse("the channel \"%s\" is not declared", name.c_str());
    return 0;
  }
  const u32 actual = channels->sizes[name];
  if (size != 0 && actual != size) {
    refuse("the channel \"%s\" is a %s channel; a %s channel is needed", name.c_str(),
           actual == VECTOR3_CHANNEL ? "vector3" : "float", size == VECTOR3_CHANNEL ? "vector3" : "float");
    return 0;
  }
  return o->value;
}

u32 KindCompileContext::channel_size(const String& name) const {
  const auto* s = channels->sizes.find(name);
  if (s == channels->sizes.end()) {
    refuse("the channel \"%s\" is not declared", name.c_str());
    return 0;
  }
  return s->value;
}

u32 KindCompileContext::element(const String& name, u32 bytes) const {
  const auto* o = vertex->offsets.find(name);
  if (o == vertex->offsets.end()) {
    refuse("the vertex element \"%s\" is not declared", name.c_str());
    return 0;
  }
  const u32 size = vertex->sizes[name];
  // Unlike a channel, an element may be larger than asked: only too little room is refused.
  if (size < bytes) {
    refuse("the vertex element \"%s\" has %u bytes; %u are written into it", name.c_str(), size, bytes);
    return 0;
  }
  return o->value;
}

// Channels lie back to back, so the running sum is the start of channel k. Sizes 16, 4, 16 start
// at 0, 16 and 20: offset 20 gives 16, while offset 4 falls inside the first channel and gives 0.
u32 RecordCheck::channel_size(u32 offset) const {
  u32 at = 0;
  for (u32 k = 0; k < channels->count && k < CloudChannels::MAX_CHANNELS; ++k) {
    if (at == offset)
      return channels->sizes[k];
    at += channels->sizes[k];
  }
  return 0;
}

bool RecordCheck::channel(u32 offset, u32 size) const {
  const u32 actual = channel_size(offset);
  // Size 0 accepts either type, but a channel must still begin at the offset.
  return actual != 0 && (size == 0 || actual == size);
}

bool RecordCheck::element(u32 offset, u32 bytes) const {
  for (u32 i = 0; i < element_count; ++i) {
    if (element_offsets[i] == offset)
      return element_sizes[i] >= bytes;
  }
  return false;
}

namespace particle_tools {

namespace {

bool is_number(const DynamicConfigValue& v) { return v.is_integer() || v.is_float(); }

// The shared steps of both curve compilers: the point count, then, once the points are in, the
// sentinels and the order check. point(i, x) reads point i's value and returns its x.
template <class Value, class ReadPoint>
void parse_curve(const DynamicConfigValue& points, f32* xs, Value* values, const KindCompileContext& c,
                 const char* key, ReadPoint&& read_point) {
  u32 n = c.array_size(points);
  // Nine is the limit because the last slot must remain a sentinel. A longer list is treated as
  // empty after the report.
  if (!KIND_CHECK(c, n < FloatCurve::SLOTS, points, "a curve of at most 9 points"))
    n = 0;
  for (u32 i = 0; i < n; ++i) {
    const DynamicConfigValue& point = c.at(points, i);
    // The size check comes first, as it makes point[0] and point[1] valid to read.
    if (!KIND_CHECK(c, point.is_array() && point.size() == 2, point, "a point [t value]") ||
        !KIND_CHECK(c, is_number(point[0]), point[0], "a number")) {
      // Cutting n keeps the points read so far and lets the loop below fill the other slots, so
      // the curve is fully initialised even after an error.
      n = i;
      break;
    }
    xs[i] = point[0].to_float();
    if (!read_point(point[1], values[i])) {
      n = i;
      break;
    }
  }
  for (u32 i = n; i < FloatCurve::SLOTS; ++i) {
    xs[i] = FloatCurve::SENTINEL_X;
    if (n > 0)
      values[i] = values[n - 1];
    else
      memset(&values[i], 0, sizeof(Value));
  }
  for (u32 i = 0; i + 1 < FloatCurve::SLOTS; ++i) {
    // Equal x values are allowed and make a step: with (0, 1), (0.5, 1), (0.5, 3), x = 0.5 gives 1
    // and x = 0.6 gives 3. The negated comparison also refuses NaN.
    if (!(xs[i + 1] >= xs[i])) {
      c.refuse("the points of \"%s\" are not in ascending x (%g after %g; at most %g)", key, xs[i + 1], xs[i],
               FloatCurve::SENTINEL_X);
      return;
    }
  }
}

}  // namespace

void parse_float_curve(const DynamicConfigValue& points, FloatCurve& out, const KindCompileContext& c,
                       const char* key) {
  parse_curve(points, out.x, out.y, c, key, [&c](const DynamicConfigValue& v, f32& y) {
    if (!KIND_CHECK(c, is_number(v), v, "a number"))
      return false;
    y = v.to_float();
    return true;
  });
}

void parse_vector3_curve(const DynamicConfigValue& points, Vector3Curve& out, const KindCompileContext& c,
                         const char* key) {
  parse_curve(points, out.x, out.v, c, key, [&c](const DynamicConfigValue& v, Vector3& value) {
    if (!KIND_CHECK(c, v.is_array() && v.size() == 3 && is_number(v[0]) && is_number(v[1]) && is_number(v[2]), v,
                    "an array of 3 numbers"))
      return false;
    value = {v[0].to_float(), v[1].to_float(), v[2].to_float()};
    return true;
  });
}

u32 entry_kind(const DynamicConfigValue& entry, const key_table::Table& types, KindCompileContext& c,
               const char* unknown) {
  const String& type = c.member(entry, "type").to_string();
  const u32 i = key_table::variant_index(types, type.c_str());
  if (i < types.variant_count) {
    // The context keeps this pointer into the table, so the table must stay alive while messages
    // may name the kind.
    c.kind = types.variants[i].type;
    return i;
  }
  c.error(unknown, type.c_str());
  // This is one past the last valid index, so callers must compare before indexing. The context's
  // kind keeps its former value.
  return types.variant_count;
}

BoxRecord compile_box(const DynamicConfigValue& entry, u32 kind, KindCompileContext& c) {
  BoxRecord r = {kind, c.channel("position", VECTOR3_CHANNEL), {}, {}};
  const char* axes[3] = {"x", "y", "z"};
  for (u32 a = 0; a < 3; ++a) {
    r.min[a] = c.number(entry, axes[a], 0);
    r.max[a] = c.number(entry, axes[a], 1);
  }
  return r;
}

void append(Vector<u8>& out, const void* bytes, u32 size) {
  // With nothing to copy, bytes may be null, which memcpy does not allow even for size 0.
  if (size == 0)
    return;
  const u32 at = out.size();
  // Resizing may move the buffer, so data() is read afterwards and bytes must not point into out
  // itself.
  out.resize(at + size);
  memcpy(out.data() + at, bytes, size);
}

u32 next_random() {
  u32 state = g_random.load(std::memory_order_relaxed);
  // A failed exchange reloads state with the current value, so the next try steps from there.
  // After success state holds the old value, hence the lcg on return. Relaxed order suffices
  // because the state guards no other data.
  while (!g_random.compare_exchange_weak(state, lcg(state), std::memory_order_relaxed))
    ;
  return lcg(state);
}

u32 random_state() { return g_random.load(std::memory_order_relaxed); }

u32 truncate_wide_bits(f64 v) {
  v = std::trunc(v);
  // The limits lie just inside the i64 range, about 9.22e18, so the cast below is defined; NaN
  // fails both comparisons. For example, 4294967297.5 gives 1 and -3000000000 gives 1294967296.
  if (!(v > -9.2e18 && v < 9.2e18))
    return 0;
  return u32(u64(i64(v)));
}

}  // namespace particle_tools
}  // namespace tundra
