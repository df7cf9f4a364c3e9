/*
 * Compiles an effect's initializer entries into packed records and runs those records over the
 * newest particles of a cloud. Each record begins with its kind id, on which compile, check and
 * run all switch, so the three must agree on every layout. Channel fields hold byte offsets within
 * one particle's stride, which ChannelView multiplies by the capacity to find the array. Records
 * run in turn over the same particles, so a later one sees, and may overwrite, what an earlier one
 * wrote. Random values come from one state passed by reference, which makes the order of the draws
 * part of the result.
 */
#include "application/particle/initializers.h"

#include <cmath>
#include <cstring>

#include "foundation/config/key_table.h"
#include "foundation/error/error.h"

namespace tundra {
namespace initializers {

namespace {

using particle_tools::append_value;
using particle_tools::take;
using particle_tools::draw;

// Random angles are the generator's 32-bit state times this factor, in radians: the whole range of
// the state maps onto one turn, so no division or float conversion of a fraction is needed.
constexpr f32 RANDOM_TO_ANGLE = 1.4629181e-9f;
constexpr f32 PI = 3.14159265358979f;

using key_table::Key;
using key_table::Kind;
using key_table::type_key;
// Stands for no limit in the tables below, and is negated for the lower bound where negative
// values are allowed.
constexpr f64 U = key_table::UNBOUNDED;

// The members of each type, in the order of the kinds.
constexpr Key ZERO_KEYS[] = {type_key("zero"), {.key = "channel", .kind = Kind::STRING, .default_words = "required",
                                                .meaning = "the channel set to 0 (of either size)"}};
constexpr Key RANDOM_FLOAT_KEYS[] = {
    type_key("random_float"),
    {.key = "channel", .kind = Kind::STRING, .default_words = "required", .meaning = "a float channel"},
    {.key = "range", .kind = Kind::NUMBERS, .min = -U, .max = U, .count = 2, .default_words = "required",
     .meaning = "[low high]: the value is drawn between them"}};
constexpr Key VELOCITY_CONE_KEYS[] = {
    type_key("velocity_cone"),
    {.key = "velocity", .kind = Kind::NUMBERS, .min = -U, .max = U, .count = 2, .default_words = "required",
     .meaning = "[low high]: the speed"},
    {.key = "theta", .kind = Kind::NUMBERS, .min = -U, .max = U, .count = 2, .default_words = "required",
     .meaning = "[low high]: the angle from z, in radians"}};
constexpr Key POSITION_SPHERE_KEYS[] = {
    type_key("position_sphere"),
    {.key = "radius", .kind = Kind::NUMBERS, .max = U, .count = 2, .default_words = "required",
     .meaning = "[low high]: the distance from the centre"}};
constexpr Key POSITION_BOX_KEYS[] = {
    type_key("position_box"), particle_tools::BOX_AXES[0], particle_tools::BOX_AXES[1], particle_tools::BOX_AXES[2]};
// The bounds are those of a signed 32-bit integer, since compile stores both ends as i32.
constexpr Key RANDOM_INT_KEYS[] = {
    type_key("random_int"),
    {.key = "channel", .kind = Kind::STRING, .default_words = "required", .meaning = "a float channel"},
    {.key = "range", .kind = Kind::INTEGERS, .min = -2147483648.0, .max = 2147483647.0, .count = 2,
     .default_words = "required", .meaning = "[low high]: a whole number from low to high is drawn"}};
constexpr Key ZERO_VELOCITY_KEYS[] = {type_key("zero_velocity")};
constexpr Key COPY_KEYS[] = {
    type_key("copy"),
    {.key = "source", .kind = Kind::STRING, .default_words = "required", .meaning = "the channel copied"},
    {.key = "destination", .kind = Kind::STRING, .default_words = "required",
     .meaning = "a channel of the source's size"}};

constexpr key_table::Table TYPES[KIND_COUNT] = {
    key_table::variant(ZERO, "zero initializer", "zero", ZERO_KEYS),
    key_table::variant(RANDOM_FLOAT, "random_float initializer", "random_float", RANDOM_FLOAT_KEYS),
    key_table::variant(VELOCITY_CONE, "velocity_cone initializer", "velocity_cone", VELOCITY_CONE_KEYS),
    key_table::variant(POSITION_SPHERE, "position_sphere initializer", "position_sphere", POSITION_SPHERE_KEYS),
    key_table::variant(POSITION_BOX, "position_box initializer", "position_box", POSITION_BOX_KEYS),
    key_table::variant(RANDOM_INT, "random_int initializer", "random_int", RANDOM_INT_KEYS),
    key_table::variant(ZERO_VELOCITY, "zero_velocity initializer", "zero_velocity", ZERO_VELOCITY_KEYS),
    key_table::variant(COPY, "copy initializer", "copy", COPY_KEYS)};
static_assert(key_table::in_kind_order(TYPES));
constexpr key_table::Table KEYS = key_table::typed("particle initializer", TYPES);

// The size is kept in the record because this kind takes either channel size, and run needs it to
// find the first byte and to know how many to clear.
struct ZeroRecord {
  u32 kind, channel, size;
};
struct RandomFloatRecord {
  u32 kind, channel;
  f32 min, max;
};
struct VelocityConeRecord {
  u32 kind, channel;
  f32 speed_min, speed_max, theta_min, theta_max;
};
struct PositionSphereRecord {
  u32 kind, channel;
  f32 radius_min, radius_max;
};
using PositionBoxRecord = particle_tools::BoxRecord;
struct RandomIntRecord {
  u32 kind, channel;
  i32 min, max;
};
struct ZeroVelocityRecord {
  u32 kind, channel;
};
struct CopyRecord {
  u32 kind, source, destination, size;
};
// Records are written and read back as raw bytes and the cursor moves by these sizes, so changing
// one changes the compiled format, and data compiled earlier would be misread.
static_assert(sizeof(ZeroRecord) == 12 && sizeof(RandomFloatRecord) == 16 && sizeof(VelocityConeRecord) == 24 &&
              sizeof(PositionSphereRecord) == 16 && sizeof(PositionBoxRecord) == 32 &&
              sizeof(RandomIntRecord) == 16 && sizeof(ZeroVelocityRecord) == 8 && sizeof(CopyRecord) == 16);

// record_size indexes this table by the kind id without a search, hence the order check after it.
constexpr particle_tools::KindSize SIZES[KIND_COUNT] = {
    {ZERO, sizeof(ZeroRecord)},
    {RANDOM_FLOAT, sizeof(RandomFloatRecord)},
    {VELOCITY_CONE, sizeof(VelocityConeRecord)},
    {POSITION_SPHERE, sizeof(PositionSphereRecord)},
    {POSITION_BOX, sizeof(PositionBoxRecord)},
    {RANDOM_INT, sizeof(RandomIntRecord)},
    {ZERO_VELOCITY, sizeof(ZeroVelocityRecord)},
    {COPY, sizeof(CopyRecord)}};
static_assert(key_table::in_kind_order(SIZES));

}  // namespace

u32 record_size(u32 kind) { return kind < KIND_COUNT ? SIZES[kind].size : 0; }

const key_table::Table& keys() { return KEYS; }

// Turns one source entry into one appended record. When entry_kind gives KIND_COUNT no kind was
// matched, and out gets no record. Channel names are resolved to offsets here, so run does no
// lookup by name.
void compile(const DynamicConfigValue& entry, Vector<u8>& out, KindCompileContext& c) {
  const u32 kind = particle_tools::entry_kind(entry, KEYS, c, "Unknown initializer type %s");
  if (kind == KIND_COUNT)
    return;
  switch (kind) {
  case ZERO: {
    // A size of 0 asks for the channel without fixing its size; the size found goes into the
    // record.
    const String& name = c.member(entry, "channel").to_string();
    append_value(out, ZeroRecord{kind, c.channel(name, 0), c.channel_size(name)});
    break;
  }
  case RANDOM_FLOAT:
    append_value(out, RandomFloatRecord{kind, c.channel(c.member(entry, "channel").to_string(), FLOAT_CHANNEL),
                                        c.number(entry, "range", 0), c.number(entry, "range", 1)});
    break;
  case VELOCITY_CONE:
    // The channel name is fixed, so a cloud with this initializer has to declare a vector3 channel
    // called "velocity".
    append_value(out, VelocityConeRecord{kind, c.channel("velocity", VECTOR3_CHANNEL), c.number(entry, "velocity", 0),
                                         c.number(entry, "velocity", 1), c.number(entry, "theta", 0),
                                         c.number(entry, "theta", 1)});
    break;
  case POSITION_SPHERE:
    append_value(out, PositionSphereRecord{kind, c.channel("position", VECTOR3_CHANNEL), c.number(entry, "radius", 0),
                                           c.number(entry, "radius", 1)});
    break;
  case POSITION_BOX:
    append_value(out, particle_tools::compile_box(entry, kind, c));
    break;
  case RANDOM_INT: {
    // The ends are read as integers to match the record's i32 fields: an f32 could not hold
    // 16777217 exactly.
    const DynamicConfigValue& range = c.member(entry, "range");
    append_value(out, RandomIntRecord{kind, c.channel(c.member(entry, "channel").to_string(), FLOAT_CHANNEL),
                                      c.at(range, 0).to_integer(), c.at(range, 1).to_integer()});
    break;
  }
  case ZERO_VELOCITY:
    append_value(out, ZeroVelocityRecord{kind, c.channel("velocity", VECTOR3_CHANNEL)});
    break;
  case COPY: {
    const String& source = c.member(entry, "source").to_string();
    const String& destination = c.member(entry, "destination").to_string();
    const u32 size = c.channel_size(source);
    // Elements of the source's size are written over the destination's: a float channel would
    // take a vector3's 16 bytes per particle and run past its array.
    append_value(out, CopyRecord{kind, c.channel(source, 0), c.channel(destination, size), size});
    break;
  }
  }
  c.kind = "";
}

// Tests the channel fields that run would use as offsets. The whole record must be readable, as
// its length is the caller's concern. Only the local cursor moves, so the caller's pointer stays
// at the record.
bool check(const u8* record, const RecordCheck& c) {
  const u8* cursor = record;
  u32 kind;
  memcpy(&kind, record, 4);
  switch (kind) {
  case ZERO: {
    const ZeroRecord r = take<ZeroRecord>(cursor);
    // The size is compared as well because run multiplies by it: 16 recorded for a 4-byte channel
    // would clear four times too much and reach past its array.
    return c.channel(r.channel, 0) && c.channel_size(r.channel) == r.size;
  }
  case RANDOM_FLOAT: return c.channel(take<RandomFloatRecord>(cursor).channel, FLOAT_CHANNEL);
  case VELOCITY_CONE: return c.channel(take<VelocityConeRecord>(cursor).channel, VECTOR3_CHANNEL);
  case POSITION_SPHERE: return c.channel(take<PositionSphereRecord>(cursor).channel, VECTOR3_CHANNEL);
  case POSITION_BOX: return c.channel(take<PositionBoxRecord>(cursor).position, VECTOR3_CHANNEL);
  case RANDOM_INT: return c.channel(take<RandomIntRecord>(cursor).channel, FLOAT_CHANNEL);
  case ZERO_VELOCITY: return c.channel(take<ZeroVelocityRecord>(cursor).channel, VECTOR3_CHANNEL);
  case COPY: {
    const CopyRecord r = take<CopyRecord>(cursor);
    return c.channel(r.source, 0) && c.channel_size(r.source) == r.size && c.channel(r.destination, r.size);
  }
  default: return false;
  }
}

// Applies one record to the newest n particles. n must not exceed view.count, or the unsigned
// subtraction below would wrap; with a count of 10 and n of 3, elements 7, 8 and 9 are written.
void run(const u8*& cursor, const ChannelView& view, u32 n, const Matrix4x4& m, const Vector3& velocity, u32& random) {
  u32 kind;
  // The kind is read without moving the cursor, because each record struct includes it and take
  // reads the record from its start.
  memcpy(&kind, cursor, sizeof kind);
  const u32 first = view.count - n;
  const u32 end = view.count;
  switch (kind) {
  case ZERO: {
    const ZeroRecord r = take<ZeroRecord>(cursor);
    // New slots are not blank by themselves: a kill leaves the last particle's old values behind
    // the count, and the next particle spawned gets that slot.
    memset(view.bytes(r.channel) + u64(first) * r.size, 0, u64(n) * r.size);
    break;
  }
  case RANDOM_FLOAT: {
    const RandomFloatRecord r = take<RandomFloatRecord>(cursor);
    f32* values = view.floats(r.channel);
    // A draw of 0.25 with a range of [2 6] gives 2 + 4 * 0.25 = 3.
    for (u32 i = first; i < end; ++i)
      values[i] = r.min + (r.max - r.min) * f32(draw(random));
    break;
  }
  case VELOCITY_CONE: {
    const VelocityConeRecord r = take<VelocityConeRecord>(cursor);
    Float4* v = view.vectors(r.channel);
    for (u32 i = first; i < end; ++i) {
      const f32 speed = r.speed_min + (r.speed_max - r.speed_min) * f32(draw(random));
      const f32 theta = r.theta_min + (r.theta_max - r.theta_min) * f32(draw(random));
      // The returned value is dropped; the call is made to advance the state, which is then scaled
      // to the angle. A state of 2147483648, half its range, gives about 3.1416.
      draw(random);
      const f32 phi = f32(random) * RANDOM_TO_ANGLE;
      const f32 s = std::sin(theta) * speed;
      // theta is measured from the transform's z axis and phi turns around it, so theta 0 with
      // speed 2 gives the local vector (0, 0, 2). The translation is left out because this is a
      // direction, while a scale in the axes also scales the speed. The request's velocity is
      // added afterwards and is not transformed.
      const Float4 d = transform(m, std::cos(phi) * s, std::sin(phi) * s, std::cos(theta) * speed, false);
      v[i] = {d.x + velocity.x, d.y + velocity.y, d.z + velocity.z, 0.0f};
    }
    break;
  }
  case POSITION_SPHERE: {
    const PositionSphereRecord r = take<PositionSphereRecord>(cursor);
    Float4* p = view.vectors(r.channel);
    for (u32 i = first; i < end; ++i) {
      const f32 radius = r.radius_min + (r.radius_max - r.radius_min) * f32(draw(random));
      draw(random);
      const f32 theta = f32(random) * RANDOM_TO_ANGLE - PI;
      draw(random);
      const f32 phi = f32(random) * RANDOM_TO_ANGLE;
      const f32 s = std::sin(theta) * radius;
      // Only the transform's translation is used, as the centre: its rotation and scale do not
      // reach the offset, unlike in the box case.
      p[i] = {m.v[12] + std::cos(phi) * s, m.v[13] + std::sin(phi) * s, m.v[14] + std::cos(theta) * radius, 0.0f};
    }
    break;
  }
  case POSITION_BOX: {
    const PositionBoxRecord r = take<PositionBoxRecord>(cursor);
    Float4* p = view.vectors(r.position);
    for (u32 i = first; i < end; ++i) {
      f32 at[3];
      for (u32 a = 0; a < 3; ++a)
        at[a] = r.min[a] + (r.max[a] - r.min[a]) * f32(draw(random));
      // Passing true adds the translation, so the box is given in the transform's local space and
      // turns with it.
      p[i] = transform(m, at[0], at[1], at[2], true);
    }
    break;
  }
  case RANDOM_INT: {
    const RandomIntRecord r = take<RandomIntRecord>(cursor);
    f32* values = view.floats(r.channel);
    // Counts the whole numbers in the range, in f64 because the full i32 range holds 4294967296 of
    // them, more than an i32 can express. For [2 5] the span is 4, and a draw of 0.6 gives
    // floor(2.4 + 2) = 4.
    const f64 span = f64(r.max) - f64(r.min) + 1.0;
    // floor rounds down below zero too, where a cast would turn -0.5 into 0 and favour that value.
    // The f32 channel holds each whole number exactly only up to 16777216.
    for (u32 i = first; i < end; ++i)
      values[i] = f32(std::floor(span * draw(random) + f64(r.min)));
    break;
  }
  case ZERO_VELOCITY: {
    const ZeroVelocityRecord r = take<ZeroVelocityRecord>(cursor);
    // The particles take the spawn request's velocity as it is, so they start at rest only when
    // that velocity is zero.
    Float4* v = view.vectors(r.channel);
    for (u32 i = first; i < end; ++i)
      v[i] = {velocity.x, velocity.y, velocity.z, 0.0f};
    break;
  }
  case COPY: {
    const CopyRecord r = take<CopyRecord>(cursor);
    // memmove allows the source and the destination to be the same channel. The copy takes the
    // values of this moment, so the record that fills the source has to come earlier in the list.
    memmove(view.bytes(r.destination) + u64(first) * r.size, view.bytes(r.source) + u64(first) * r.size,
            u64(n) * r.size);
    break;
  }
  default:
    // An unknown kind has no known record size, so only the kind word is stepped over.
    XERROR("Unhandled initializer type");
    cursor += 4;
    break;
  }
}

}  // namespace initializers
}  // namespace tundra
