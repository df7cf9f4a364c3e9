/*
 * Turns config entries into packed binary records, verifies such records, and runs them to fill
 * one vertex per particle. Compiling resolves channel and element names to numbers through the
 * context, so running only indexes channel arrays and adds byte offsets to the vertex address.
 * Each record starts with its kind, on which checking and running both branch. The records share
 * the vertex buffer, so their order matters: distance_fade scales an alpha byte already written,
 * and stretch_by_velocity a size already written. opacity_kill moves vertices, after which vertex
 * i may no longer belong to particle i, so writers that read channels belong before it.
 */
#include "application/particle/vertex_writers.h"

#include <cmath>
#include <cstring>

#include "foundation/config/key_table.h"
#include "foundation/error/error.h"

namespace tundra {
namespace vertex_writers {

namespace {

using particle_tools::append_value;
using particle_tools::take;
using particle_tools::truncate_bits;

using key_table::Key;
using key_table::Kind;
using key_table::type_key;
constexpr f64 U = key_table::UNBOUNDED;

constexpr Key DEST_KEY = {.key = "dest", .kind = Kind::STRING, .default_words = "required",
                          .meaning = "the vertex element written"};

// The members of each type, in the order of the kinds.
constexpr Key COPY_VECTOR3_KEYS[] = {
    type_key("copy_vector3"), {.key = "source", .kind = Kind::STRING, .default_words = "required",
                               .meaning = "a vector3 channel"},
    DEST_KEY};
constexpr Key WRITE_FLOAT_KEYS[] = {
    type_key("write_float"), DEST_KEY,
    {.key = "value", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "0", .meaning = "the number written"},
    {.key = "offset", .kind = Kind::INTEGER, .max = 2, .default_words = "0", .meaning = "which float of the element"}};
constexpr Key WRITE_INT_KEYS[] = {
    type_key("write_int"), DEST_KEY,
    {.key = "value", .kind = Kind::INTEGER, .min = -2147483648.0, .max = 2147483647.0, .default_words = "0",
     .meaning = "the 32-bit integer written"}};
constexpr Key SIZE_KEYS[] = {
    type_key("size"),
    {.key = "source", .kind = Kind::STRING, .default_words = "\"size\"", .meaning = "the float channel of the size"},
    {.key = "scale", .kind = Kind::ARRAY, .default_words = "none", .meaning = "a curve that scales it"},
    {.key = "over_system_lifetime", .kind = Kind::BOOL, .default_words = "required",
     .meaning = "the curve runs over the effect's life time, not the particle's"},
    {.key = "component", .kind = Kind::INTEGER, .max = 2147483647.0, .default_words = "2",
     .meaning = "the float of the \"size\" element written: 0 or 1, or both for 2 or more"}};
constexpr Key COLOR_KEYS[] = {
    type_key("color"),
    {.key = "opacity", .kind = Kind::ARRAY, .default_words = "none", .meaning = "a curve from 0 to 1"},
    {.key = "gradient", .kind = Kind::ARRAY, .default_words = "none", .meaning = "a curve of [r g b] from 0 to 255"},
    {.key = "luminance", .kind = Kind::BOOL, .default_words = "false",
     .meaning = "the float channel \"luminance\" scales the colour"}};
constexpr Key COPY_FLOAT_KEYS[] = {
    type_key("copy_float"), {.key = "source", .kind = Kind::STRING, .default_words = "required",
                             .meaning = "a float channel"}, DEST_KEY};
constexpr Key ROTATE_BY_VELOCITY_KEYS[] = {type_key("rotate_by_velocity")};
constexpr Key COPY_FLOAT_AND_FLOOR_KEYS[] = {
    type_key("copy_float_and_floor"), {.key = "source", .kind = Kind::STRING, .default_words = "required",
                                       .meaning = "a float channel"},
    DEST_KEY};
constexpr Key DISTANCE_FADE_KEYS[] = {
    type_key("distance_fade"),
    {.key = "near_range", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "where the near fade ends"},
    {.key = "near_fade", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "the length of the near fade"},
    {.key = "far_range", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "where the far fade begins"},
    {.key = "far_fade", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "the length of the far fade"}};
constexpr Key OPACITY_KILL_KEYS[] = {type_key("opacity_kill")};
constexpr Key STRETCH_BY_VELOCITY_KEYS[] = {
    type_key("stretch_by_velocity"),
    {.key = "velocity_range", .kind = Kind::NUMBERS, .min = -U, .max = U, .count = 2, .default_words = "required",
     .meaning = "[low high] speeds, not equal"},
    {.key = "stretch_range", .kind = Kind::NUMBERS, .min = -U, .max = U, .count = 2, .default_words = "required",
     .meaning = "[low high] stretches at those speeds"}};

constexpr key_table::Table TYPES[KIND_COUNT] = {
    key_table::variant(COPY_VECTOR3, "copy_vector3 vertex writer", "copy_vector3", COPY_VECTOR3_KEYS),
    key_table::variant(WRITE_FLOAT, "write_float vertex writer", "write_float", WRITE_FLOAT_KEYS),
    key_table::variant(WRITE_INT, "write_int vertex writer", "write_int", WRITE_INT_KEYS),
    key_table::variant(SIZE, "size vertex writer", "size", SIZE_KEYS),
    key_table::variant(COLOR, "color vertex writer", "color", COLOR_KEYS),
    key_table::variant(COPY_FLOAT, "copy_float vertex writer", "copy_float", COPY_FLOAT_KEYS),
    key_table::variant(ROTATE_BY_VELOCITY, "rotate_by_velocity vertex writer", "rotate_by_velocity",
                       ROTATE_BY_VELOCITY_KEYS),
    key_table::variant(COPY_FLOAT_AND_FLOOR, "copy_float_and_floor vertex writer", "copy_float_and_floor",
                       COPY_FLOAT_AND_FLOOR_KEYS),
    key_table::variant(DISTANCE_FADE, "distance_fade vertex writer", "distance_fade", DISTANCE_FADE_KEYS),
    key_table::variant(OPACITY_KILL, "opacity_kill vertex writer", "opacity_kill", OPACITY_KILL_KEYS),
    key_table::variant(STRETCH_BY_VELOCITY, "stretch_by_velocity vertex writer", "stretch_by_velocity",
                       STRETCH_BY_VELOCITY_KEYS)};
// The rows must stand in the order of Kind, because the array has one place per kind; a new kind
// needs its row here, its row in SIZES and its number in the enum together.
static_assert(key_table::in_kind_order(TYPES));
constexpr key_table::Table KEYS = key_table::typed("particle vertex writer", TYPES);

// copy_vector3, copy_float, copy_float_and_floor and rotate_by_velocity: a channel into an element.
struct ChannelToElementRecord {
  // The kind comes first here, as in the other records, because check and run read the leading
  // four bytes before they know which struct follows. The element is a byte offset from the start
  // of a vertex.
  u32 kind, channel, element;
};
// The index counts floats from the start of the element, so the value lands at vertex + element +
// 4 * index.
struct WriteFloatRecord {
  u32 kind;
  f32 value;
  u32 element, index;
};
struct WriteIntRecord {
  u32 kind;
  i32 value;
  u32 element;
};
// The padding is named, so the aggregate initialisation in compile_size zeroes it and equal
// entries give equal bytes. The size asserted below adds up as 20 bytes of numbers, 80 of curve
// and 8 for the flag, its padding and the component.
struct SizeRecord {
  u32 kind, source, age, life, element;
  FloatCurve scale;
  u8 over_system_lifetime, padding[3];
  u32 component;
};
// The luminance channel has a meaning only while has_luminance is set; otherwise it stays 0, which
// could also be the number of a real channel. Test the flag before using it.
struct ColorRecord {
  u32 kind, age, life;
  FloatCurve opacity;
  Vector3Curve gradient;
  u32 element;
  u8 has_luminance, padding[3];
  u32 luminance;
};
// Distances are measured along the camera's view direction. The alpha is 0 outside near_range to
// far_range and untouched between near_range + near_fade and far_range - far_fade.
struct DistanceFadeRecord {
  u32 kind, position, element;
  f32 near_range, near_fade, far_range, far_fade;
};
struct OpacityKillRecord {
  u32 kind, element;
};
// Two points of a line from speed to stretch; speeds outside the range get the stretch of the
// nearer end.
struct StretchByVelocityRecord {
  u32 kind, velocity, element;
  f32 velocity_min, velocity_max, stretch_min, stretch_max;
};

// Each size must be that of the struct which run takes for the kind, or stepping by record_size
// and stepping by run's cursor would part ways.
constexpr particle_tools::KindSize SIZES[KIND_COUNT] = {
    {COPY_VECTOR3, sizeof(ChannelToElementRecord)},
    {WRITE_FLOAT, sizeof(WriteFloatRecord)},
    {WRITE_INT, sizeof(WriteIntRecord)},
    {SIZE, sizeof(SizeRecord)},
    {COLOR, sizeof(ColorRecord)},
    {COPY_FLOAT, sizeof(ChannelToElementRecord)},
    {ROTATE_BY_VELOCITY, sizeof(ChannelToElementRecord)},
    {COPY_FLOAT_AND_FLOOR, sizeof(ChannelToElementRecord)},
    {DISTANCE_FADE, sizeof(DistanceFadeRecord)},
    {OPACITY_KILL, sizeof(OpacityKillRecord)},
    {STRETCH_BY_VELOCITY, sizeof(StretchByVelocityRecord)}};
static_assert(key_table::in_kind_order(SIZES));
// Records are appended and read back as raw bytes, so a changed size is a changed layout of the
// compiled data. These numbers make such a change show up at build time.
static_assert(sizeof(ChannelToElementRecord) == 12 && sizeof(WriteFloatRecord) == 16 && sizeof(WriteIntRecord) == 12 &&
              sizeof(SizeRecord) == 108 && sizeof(ColorRecord) == 264 && sizeof(DistanceFadeRecord) == 28 &&
              sizeof(OpacityKillRecord) == 8 && sizeof(StretchByVelocityRecord) == 28);

// Vertex elements sit at byte offsets with no promise of alignment for a float, so floats go in
// and out by memcpy instead of through a cast pointer.
void put_float(u8* at, f32 v) { memcpy(at, &v, sizeof v); }
f32 get_float(const u8* at) {
  f32 v;
  memcpy(&v, at, sizeof v);
  return v;
}

// The alpha byte of a packed colour element (0xAARRGGBB, little-endian).
constexpr u32 ALPHA_BYTE = 3;

void compile_size(const DynamicConfigValue& entry, Vector<u8>& out, KindCompileContext& c) {
  const DynamicConfigValue& source = c.member(entry, "source");
  const DynamicConfigValue& component = c.member(entry, "component");
  // Without a "source" the channel named "size" is used, and without a "component" the value 2
  // makes run write both floats. The element stays 0 until the component has settled how much room
  // it needs.
  SizeRecord r = {SIZE, c.channel(source.is_nil() ? String("size") : source.to_string(), FLOAT_CHANNEL),
                  c.channel("age", FLOAT_CHANNEL), c.channel("life", FLOAT_CHANNEL), 0, {}, 0, {},
                  component.is_integer() ? u32(component.to_integer()) : 2u};
  // Component 1 alone also needs 8 bytes, since it writes bytes 4 to 7 of the element.
  r.element = c.element("size", r.component == 0 ? 4 : 8);
  particle_tools::parse_float_curve(c.member(entry, "scale"), r.scale, c, "scale");
  r.over_system_lifetime = c.boolean(entry, "over_system_lifetime") ? 1 : 0;
  append_value(out, r);
}

void compile_color(const DynamicConfigValue& entry, Vector<u8>& out, KindCompileContext& c) {
  ColorRecord r = {COLOR, c.channel("age", FLOAT_CHANNEL), c.channel("life", FLOAT_CHANNEL), {}, {}, 0, 0, {}, 0};
  particle_tools::parse_float_curve(c.member(entry, "opacity"), r.opacity, c, "opacity");
  particle_tools::parse_vector3_curve(c.member(entry, "gradient"), r.gradient, c, "gradient");
  r.element = c.element("color", 4);
  const DynamicConfigValue& luminance = c.member(entry, "luminance");
  // The channel is looked up only when the flag is on, so a cloud that does not scale its colour
  // need not declare "luminance".
  if (luminance.is_bool() && luminance.to_bool()) {
    r.has_luminance = 1;
    r.luminance = c.channel("luminance", FLOAT_CHANNEL);
  }
  append_value(out, r);
}

// One colour component in 0 to 255 units, truncated and cut to its low 8 bits.
u32 low_byte(f32 v) { return truncate_bits(v) & 0xFFu; }

}  // namespace

u32 record_size(u32 kind) { return kind < KIND_COUNT ? SIZES[kind].size : 0; }

const key_table::Table& keys() { return KEYS; }

// The record is appended even after an entry is refused, so success must be read from the context
// and not from the growth of out. Only an unknown type appends nothing.
void compile(const DynamicConfigValue& entry, Vector<u8>& out, KindCompileContext& c) {
  const u32 kind = particle_tools::entry_kind(entry, KEYS, c, "Unknown vertex writer %s");
  if (kind == KIND_COUNT)
    return;
  switch (kind) {
  case COPY_VECTOR3:
    append_value(out, ChannelToElementRecord{kind, c.channel(c.member(entry, "source").to_string(), VECTOR3_CHANNEL),
                                             c.element(c.member(entry, "dest").to_string(), 12)});
    break;
  case WRITE_FLOAT: {
    const DynamicConfigValue& offset = c.member(entry, "offset");
    const i32 index = offset.is_integer() ? offset.to_integer() : 0;
    WriteFloatRecord r = {kind, c.member(entry, "value").to_float(0.0f), 0, 0};
    const String& dest = c.member(entry, "dest").to_string();
    if (index < 0 || index >= 4) {
      c.refuse("\"offset\" %d is not a float of the vertex element \"%s\" (0 to 2)", index, dest.c_str());
    } else {
      r.index = u32(index);
      // The room covers everything up to the end of the float written: offset 2 writes bytes 8 to
      // 11 and so asks for 12 bytes.
      r.element = c.element(dest, 4 * (r.index + 1));
    }
    append_value(out, r);
    break;
  }
  case WRITE_INT: {
    const DynamicConfigValue& value = c.member(entry, "value");
    append_value(out, WriteIntRecord{kind, value.is_integer() ? value.to_integer() : 0,
                                     c.element(c.member(entry, "dest").to_string(), 4)});
    break;
  }
  case SIZE:
    compile_size(entry, out, c);
    break;
  case COLOR:
    compile_color(entry, out, c);
    break;
  case COPY_FLOAT:
  case COPY_FLOAT_AND_FLOOR:
    append_value(out, ChannelToElementRecord{kind, c.channel(c.member(entry, "source").to_string(), FLOAT_CHANNEL),
                                             c.element(c.member(entry, "dest").to_string(), 4)});
    break;
  case ROTATE_BY_VELOCITY:
    // This kind has no options: the channel and element names are fixed, and the result is a
    // single angle.
    append_value(out, ChannelToElementRecord{kind, c.channel("velocity", VECTOR3_CHANNEL), c.element("rotation", 4)});
    break;
  case DISTANCE_FADE:
    // Only the alpha byte is rewritten, but the element asked for is the whole packed colour of 4
    // bytes that holds it.
    append_value(out, DistanceFadeRecord{kind, c.channel("position", VECTOR3_CHANNEL), c.element("color", 4),
                                         c.number(entry, "near_range"), c.number(entry, "near_fade"),
                                         c.number(entry, "far_range"), c.number(entry, "far_fade")});
    break;
  case OPACITY_KILL:
    append_value(out, OpacityKillRecord{kind, c.element("color", 4)});
    break;
  case STRETCH_BY_VELOCITY: {
    StretchByVelocityRecord r = {kind,
                                 c.channel("velocity", VECTOR3_CHANNEL),
                                 c.element("size", 8),
                                 c.number(entry, "velocity_range", 0),
                                 c.number(entry, "velocity_range", 1),
                                 c.number(entry, "stretch_range", 0),
                                 c.number(entry, "stretch_range", 1)};
    // The stretch grows by (stretch range) / (velocity range) per unit of speed.
    if (r.velocity_min == r.velocity_max)
      c.refuse("the ends of \"velocity_range\" are equal (%g)", r.velocity_min);
    append_value(out, r);
    break;
  }
  }
  // The context is used for more than this entry, so the kind does not stay set for what comes
  // next.
  c.kind = "";
}

// run indexes channels and writes elements without testing them, so what it relies on is tested
// here. The room asked of each element must match the request in compile and the bytes run writes;
// change the three together.
bool check(const u8* record, const RecordCheck& c) {
  const u8* cursor = record;
  u32 kind;
  // The kind is only peeked at: the cursor stays at the start, because take reads the whole
  // struct, kind included.
  memcpy(&kind, record, 4);
  constexpr u32 V = VECTOR3_CHANNEL, F = FLOAT_CHANNEL;
  switch (kind) {
  case COPY_VECTOR3: {
    const ChannelToElementRecord r = take<ChannelToElementRecord>(cursor);
    return c.channel(r.channel, V) && c.element(r.element, 12);
  }
  case COPY_FLOAT:
  case COPY_FLOAT_AND_FLOOR: {
    const ChannelToElementRecord r = take<ChannelToElementRecord>(cursor);
    return c.channel(r.channel, F) && c.element(r.element, 4);
  }
  case ROTATE_BY_VELOCITY: {
    const ChannelToElementRecord r = take<ChannelToElementRecord>(cursor);
    return c.channel(r.channel, V) && c.element(r.element, 4);
  }
  case WRITE_FLOAT: {
    const WriteFloatRecord r = take<WriteFloatRecord>(cursor);
    // The index is tested first so that the size cannot wrap: an index of 0xFFFFFFFF would
    // otherwise give 4 * 0 = 0 bytes and pass as needing no room.
    return r.index < 4 && c.element(r.element, 4 * (r.index + 1));
  }
  case WRITE_INT: return c.element(take<WriteIntRecord>(cursor).element, 4);
  case SIZE: {
    const SizeRecord r = take<SizeRecord>(cursor);
    // The component may hold any value, since run treats everything from 2 up as both floats.
    return c.channel(r.source, F) && c.channel(r.age, F) && c.channel(r.life, F) &&
           c.element(r.element, r.component == 0 ? 4 : 8);
  }
  case COLOR: {
    const ColorRecord r = take<ColorRecord>(cursor);
    // A record without luminance holds channel 0 there, which need not be a float channel, so it
    // is tested only when the flag is set.
    return c.channel(r.age, F) && c.channel(r.life, F) && c.element(r.element, 4) &&
           (!r.has_luminance || c.channel(r.luminance, F));
  }
  case DISTANCE_FADE: {
    const DistanceFadeRecord r = take<DistanceFadeRecord>(cursor);
    return c.channel(r.position, V) && c.element(r.element, 4);
  }
  case OPACITY_KILL: return c.element(take<OpacityKillRecord>(cursor).element, 4);
  case STRETCH_BY_VELOCITY: {
    const StretchByVelocityRecord r = take<StretchByVelocityRecord>(cursor);
    // Equal speeds would make run divide by zero when it works out the slope.
    return c.channel(r.velocity, V) && c.element(r.element, 8) && r.velocity_min != r.velocity_max;
  }
  default: return false;
  }
}

// The kind is peeked at without moving the cursor; the take in each case then moves it past the
// whole record. The buffer must hold view.count vertices of stride bytes on entry.
void run(const u8*& cursor, ChannelView& view, u8* vertices, u32 stride, f32 t, const Matrix4x4& camera) {
  u32 kind;
  memcpy(&kind, cursor, sizeof kind);
  // Read once: the loops write vertex bytes, which the compiler cannot tell apart from the view.
  const u32 count = view.count;
  switch (kind) {
  case COPY_VECTOR3: {
    const ChannelToElementRecord r = take<ChannelToElementRecord>(cursor);
    const Float4* source = view.vectors(r.channel);
    u8* out = vertices + r.element;
    // The source steps by a Float4 but only x, y and z are copied; copying w too would overwrite
    // the four bytes after the element.
    for (u32 i = 0; i < count; ++i, out += stride)
      memcpy(out, &source[i], 12);
    break;
  }
  case WRITE_FLOAT: {
    const WriteFloatRecord r = take<WriteFloatRecord>(cursor);
    u8* out = vertices + r.element + 4 * r.index;
    for (u32 i = 0; i < count; ++i, out += stride)
      put_float(out, r.value);
    break;
  }
  case WRITE_INT: {
    const WriteIntRecord r = take<WriteIntRecord>(cursor);
    u8* out = vertices + r.element;
    for (u32 i = 0; i < count; ++i, out += stride)
      memcpy(out, &r.value, 4);
    break;
  }
  case SIZE: {
    const SizeRecord r = take<SizeRecord>(cursor);
    const f32* source = view.floats(r.source);
    const f32* age = view.floats(r.age);
    const f32* life = view.floats(r.life);
    // The system's time is the same for all particles, so this value is worked out once, outside
    // the loop. The curve over a particle's own life needs age / life and is evaluated for each
    // one.
    const f32 system_scale = FloatCurve::evaluate(r.scale, t);
    u8* out = vertices + r.element;
    for (u32 i = 0; i < count; ++i, out += stride) {
      const f32 s =
          source[i] * (r.over_system_lifetime ? system_scale : FloatCurve::evaluate(r.scale, age[i] / life[i]));
      // Component 0 or 1 writes one float and leaves the other as it was, so two size records can
      // set them separately. From 2 up, both get the same value.
      if (r.component <= 1) {
        put_float(out + 4 * r.component, s);
      } else {
        put_float(out, s);
        put_float(out + 4, s);
      }
    }
    break;
  }
  case COLOR: {
    const ColorRecord r = take<ColorRecord>(cursor);
    const f32* age = view.floats(r.age);
    const f32* life = view.floats(r.life);
    const f32* luminance = r.has_luminance ? view.floats(r.luminance) : nullptr;
    u8* out = vertices + r.element;
    for (u32 i = 0; i < count; ++i, out += stride) {
      const f32 u = age[i] / life[i];
      // The square root lifts low opacities: 0.25 becomes 0.5, then 127.5, which is truncated to
      // an alpha of 127.
      const u32 alpha = low_byte(std::sqrt(FloatCurve::evaluate(r.opacity, u)) * 255.0f);
      Vector3 c = Vector3Curve::evaluate(r.gradient, u);
      if (luminance) {
        // The scaled colour is clamped because low_byte keeps only the low 8 bits: 200 scaled by
        // 1.5 is 300, which would wrap to 44 instead of stopping at 255.
        const f32 l = luminance[i];
        c = {std::fmin(std::fmax(c.x * l, 0.0f), 255.0f), std::fmin(std::fmax(c.y * l, 0.0f), 255.0f),
             std::fmin(std::fmax(c.z * l, 0.0f), 255.0f)};
      }
      // The gradient's x is red, y green and z blue. Alpha 127 with the colour 255, 128, 0 packs
      // to 0x7FFF8000.
      const u32 packed = alpha << 24 | low_byte(c.x) << 16 | low_byte(c.y) << 8 | low_byte(c.z);
      memcpy(out, &packed, 4);
    }
    break;
  }
  case COPY_FLOAT:
  case COPY_FLOAT_AND_FLOOR: {
    const ChannelToElementRecord r = take<ChannelToElementRecord>(cursor);
    const f32* source = view.floats(r.channel);
    u8* out = vertices + r.element;
    // Rounding goes towards minus infinity, so 2.9 becomes 2 and -0.5 becomes -1.
    const bool floor = kind == COPY_FLOAT_AND_FLOOR;
    for (u32 i = 0; i < count; ++i, out += stride)
      put_float(out, floor ? std::floor(source[i]) : source[i]);
    break;
  }
  case ROTATE_BY_VELOCITY: {
    const ChannelToElementRecord r = take<ChannelToElementRecord>(cursor);
    const Float4* v = view.vectors(r.channel);
    const f32* m = camera.v;
    u8* out = vertices + r.element;
    for (u32 i = 0; i < count; ++i, out += stride) {
      // The velocity is projected on rows 0 and 2 of the camera, the two axes across the view. Its
      // part along row 1, the view direction, does not affect the angle.
      const f32 x = v[i].x * m[0] + v[i].y * m[1] + v[i].z * m[2] + v[i].w * m[3];
      const f32 z = v[i].x * m[8] + v[i].y * m[9] + v[i].z * m[10] + v[i].w * m[11];
      // The angle is in radians and measured from camera row 2: motion along that row gives 0, and
      // motion along row 0 gives minus half pi. atan2 also accepts both parts being zero, so a
      // resting particle needs no special case.
      put_float(out, std::atan2(-x, z));
    }
    break;
  }
  case DISTANCE_FADE: {
    const DistanceFadeRecord r = take<DistanceFadeRecord>(cursor);
    const Float4* p = view.vectors(r.position);
    const f32* m = camera.v;
    // Points straight at the alpha byte, so the colour bytes stay as they are. The alpha must have
    // been written before this record runs.
    u8* out = vertices + r.element + ALPHA_BYTE;
    for (u32 i = 0; i < count; ++i, out += stride) {
      // This is the depth along the view direction, not the straight distance: particles on one
      // plane across the view fade alike, and the value is negative behind the camera.
      const f32 d = (p[i].x - m[12]) * m[4] + (p[i].y - m[13]) * m[5] + (p[i].z - m[14]) * m[6];
      const f32 a = f32(*out);
      // With near_range 1, near_fade 2, far_range 50 and far_fade 10, an alpha of 200 becomes 100
      // at depth 2 and again at 45, and is kept from 3 to 40. This test must come first: it keeps
      // the fractions below from going negative, and with a fade length of 0 it leaves no depth
      // that reaches that division.
      if (r.near_range > d || d > r.far_range)
        *out = 0;
      else if (d < r.near_range + r.near_fade)
        *out = u8(truncate_bits((d - r.near_range) / r.near_fade * a));
      else if (d > r.far_range - r.far_fade)
        *out = u8(truncate_bits((r.far_range - d) / r.far_fade * a));
    }
    break;
  }
  case OPACITY_KILL: {
    const OpacityKillRecord r = take<OpacityKillRecord>(cursor);
    u32 i = 0;
    // The loop follows view.count itself and not the copy above, because the count shrinks as
    // vertices go. The lowered count stays in the view for the caller and for later records.
    while (i < view.count) {
      // The offset is multiplied in 64 bits, so a large vertex list does not wrap it.
      u8* vertex = vertices + u64(i) * stride;
      if (vertex[r.element + ALPHA_BYTE] == 0) {
        --view.count;
        // The last vertex fills the gap, so the order of vertices is not kept. The index stays
        // put, because the vertex moved in may have alpha 0 too: alphas 0, 9, 0 end as the single
        // vertex 9. memmove is needed since the removed vertex can itself be the last, and source
        // and target are then the same.
        memmove(vertex, vertices + u64(view.count) * stride, stride);
      } else {
        ++i;
      }
    }
    break;
  }
  case STRETCH_BY_VELOCITY: {
    const StretchByVelocityRecord r = take<StretchByVelocityRecord>(cursor);
    const Float4* v = view.vectors(r.velocity);
    // Compiling and checking both rule out equal speeds, which keeps this divisor from being zero.
    const f32 k = (r.stretch_max - r.stretch_min) / (r.velocity_max - r.velocity_min);
    // Skips to the second float of the size element; the first one keeps its value.
    u8* out = vertices + r.element + 4;
    for (u32 i = 0; i < count; ++i, out += stride) {
      const f32 speed = std::sqrt(v[i].x * v[i].x + v[i].y * v[i].y + v[i].z * v[i].z + v[i].w * v[i].w);
      // With speeds 0 to 10 and stretches 1 to 3 the slope is 0.2, so speed 5 gives 2, and speed
      // 20 gives 5, which is cut to 3. The two limits below expect stretch_min not to be above
      // stretch_max.
      f32 s = (speed - r.velocity_min) * k + r.stretch_min;
      if (s > r.stretch_max)
        s = r.stretch_max;
      else if (r.stretch_min > s)
        s = r.stretch_min;
      // Multiplies the value already in the vertex, so a size record writing the second float has
      // to run first, and running this one twice stretches twice.
      put_float(out, get_float(out) * s);
    }
    break;
  }
  // The length of a record of unknown kind is not known either, so the cursor moves past the kind
  // word alone.
  default:
    XERROR("Unhandled vertex writer type %u", kind);
    cursor += 4;
    break;
  }
}

}  // namespace vertex_writers
}  // namespace tundra
