/*
 * Defines the simulator kinds of a particle cloud: their keys, their fixed-size records, and the
 * code that compiles, checks and runs them. compile turns a text entry into a record and returns
 * the bytes of state it needs; check tests a stored record before use; run executes one record and
 * moves both the record cursor and the state pointer past it. compile, state_size and run must
 * therefore agree on the state size of every kind. Simulators change particles through the channel
 * view and append events for spawns, ground sampling and debug lines. State must be zero before
 * the first run, as zero means not yet started.
 */
#include "application/particle/simulators.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "application/world/collision_grid.h"
#include "foundation/config/key_table.h"
#include "foundation/error/error.h"

namespace tundra {
namespace simulators {

namespace {

using particle_tools::append;
using particle_tools::append_value;
using particle_tools::take;

using key_table::Key;
using key_table::Kind;
using key_table::type_key;
constexpr f64 U = key_table::UNBOUNDED;

constexpr Key CLOUD_KEY = {.key = "cloud", .kind = Kind::INTEGER, .max = U, .default_words = "required",
                           .meaning = "the cloud spawned into, by its place in \"clouds\" (the first is 0)"};
constexpr Key INHERIT_VELOCITY_KEY = {.key = "inherit_velocity", .kind = Kind::NUMBER, .min = -U, .max = U,
                                      .default_words = "0",
                                      .meaning = "how much of the particle's velocity a spawned one takes"};
constexpr Key RESTITUTION_KEY = {.key = "restitution", .kind = Kind::NUMBER, .max = U, .default_words = "required",
                                 .meaning = "the part of the speed into the ground kept as it bounces"};
constexpr Key FRICTION_KEY = {.key = "friction", .kind = Kind::NUMBER, .max = 1, .default_words = "required",
                              .meaning = "the part of the velocity lost at a bounce"};

// The members of each type, in the order of the kinds.
constexpr Key AGE_AGE_KEYS[] = {type_key("age_age")};
constexpr Key POSITION_INTEGRATE_KEYS[] = {type_key("position_integrate")};
constexpr Key POSITION_INTEGRATE_SCALED_KEYS[] = {
    type_key("position_integrate_scaled"),
    {.key = "points", .kind = Kind::ARRAY, .default_words = "none", .meaning = "a curve that scales the velocity"},
    {.key = "over_system_lifetime", .kind = Kind::BOOL, .default_words = "required",
     .meaning = "the curve runs over the effect's life time, not the particle's"}};
constexpr Key VELOCITY_ACCELERATE_KEYS[] = {
    type_key("velocity_accelerate"),
    {.key = "acceleration", .kind = Kind::NUMBERS, .min = -U, .max = U, .count = 3, .default_words = "required",
     .meaning = "[x y z] per second per second"}};
constexpr Key ADVANCE_FRAME_KEYS[] = {
    type_key("advance_frame"),
    {.key = "channel", .kind = Kind::STRING, .default_words = "required", .meaning = "the float channel of the frame"},
    {.key = "range", .kind = Kind::INTEGERS, .max = 2147483647.0, .count = 2, .default_words = "required",
     .meaning = "[first last] frames, last not below first"},
    {.key = "loop", .kind = Kind::BOOL, .default_words = "required",
     .meaning = "past the last frame it starts again at the first"},
    {.key = "fps", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "frames per second"}};
constexpr Key INTEGRATE_FLOAT_SCALED_KEYS[] = {
    type_key("integrate_float_scaled"),
    {.key = "position_channel", .kind = Kind::STRING, .default_words = "required",
     .meaning = "the float channel that grows"},
    {.key = "velocity_channel", .kind = Kind::STRING, .default_words = "required",
     .meaning = "the float channel of its rate"},
    {.key = "scale", .kind = Kind::ARRAY, .default_words = "none", .meaning = "a curve that scales the rate"}};
constexpr Key PLANE_COLLISION_KEYS[] = {
    type_key("plane_collision"),
    {.key = "offset", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "the plane's height above the effect"},
    RESTITUTION_KEY, FRICTION_KEY};
constexpr Key RATE_SPAWN_KEYS[] = {
    type_key("rate_spawn"),
    {.key = "particles_per_second", .kind = Kind::NUMBER, .max = U, .default_words = "required",
     .meaning = "spawned for each particle"},
    CLOUD_KEY, INHERIT_VELOCITY_KEY};
constexpr Key TRAIL_SPAWN_KEYS[] = {
    type_key("trail_spawn"),
    {.key = "particles_per_meter", .kind = Kind::NUMBER, .max = U, .default_words = "required",
     .meaning = "laid along each particle's path", .above_min = true},
    CLOUD_KEY, INHERIT_VELOCITY_KEY};
constexpr Key WIND_KEYS[] = {
    type_key("wind"),
    {.key = "wind_coefficient", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "how fast particles take the wind's speed"},
    {.key = "amplitude", .kind = Kind::NUMBERS, .min = -U, .max = U, .count = 4, .default_words = "required",
     .meaning = "four numbers: the gusts' strengths"},
    {.key = "frequency", .kind = Kind::NUMBERS, .min = -U, .max = U, .count = 4, .default_words = "required",
     .meaning = "four numbers: the gusts' frequencies"},
    {.key = "particle_jitter_amplitude", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "each particle's own gust"},
    {.key = "base_wind", .kind = Kind::NUMBERS, .min = -U, .max = U, .count = 3, .default_words = "required",
     .meaning = "[x y z]: the steady wind"},
    {.key = "scale", .kind = Kind::ARRAY, .default_words = "none", .meaning = "a curve over the particle's life"}};
constexpr Key WARP_BOX_KEYS[] = {
    type_key("warp_box"), particle_tools::BOX_AXES[0], particle_tools::BOX_AXES[1], particle_tools::BOX_AXES[2]};
// The emitter's kinds, which a cloud's "emitter" makes.
constexpr Key RATE_EMITTER_KEYS[] = {
    type_key("rate_emitter"),
    {.key = "rate", .kind = Kind::NUMBER, .max = U, .default_words = "required", .meaning = "particles per second"},
    {.key = "scale", .kind = Kind::ARRAY, .default_words = "none", .meaning = "a curve that scales the rate"},
    {.key = "bursts", .kind = Kind::ARRAY, .default_words = "none", .meaning = "unused"}};
constexpr Key BURST_EMITTER_KEYS[] = {
    type_key("burst_emitter"),
    {.key = "rate", .kind = Kind::NUMBER, .max = U, .default_words = "none", .meaning = "unused"},
    {.key = "scale", .kind = Kind::ARRAY, .default_words = "none", .meaning = "unused"},
    {.key = "bursts", .kind = Kind::ARRAY, .default_words = "none", .meaning = "[time count] pairs"}};
constexpr Key GRID_COLLISION_KEYS[] = {
    type_key("grid_collision"),
    RESTITUTION_KEY,
    FRICTION_KEY,
    {.key = "offset", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "0",
     .meaning = "the height above the ground where particles bounce"},
    {.key = "grid_size", .kind = Kind::NUMBER, .max = U, .default_words = "required", .meaning = "the side of the grid",
     .above_min = true},
    {.key = "grid_cells", .kind = Kind::INTEGER, .min = MIN_GRID_CELLS, .max = MAX_GRID_CELLS,
     .default_words = "required", .meaning = "the cells along a side"},
    {.key = "max_bounces", .kind = Kind::INTEGER, .min = -2147483648.0, .max = 2147483647.0,
     .default_words = "no limit", .meaning = "bounces of a particle, no limit when negative"}};
constexpr Key FAST_FORWARD_STATIC_KEYS[] = {
    type_key("fast_forward_static"),
    {.key = "velocity_threshold", .kind = Kind::NUMBER, .max = U, .default_words = "required",
     .meaning = "the speed below which a particle ages faster"},
    {.key = "start_time", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "seconds of age before it begins"},
    {.key = "end_time", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "seconds before the particle's end"},
    {.key = "speed", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "how much faster a slow particle ages"}};
constexpr Key DEBUG_DRAW_KEYS[] = {type_key("debug_draw")};

// Indexed by kind number, as compile does to find the type name of an emitter, so a new kind needs
// its row in the right place. The assertion below enforces the order.
constexpr key_table::Table TYPES[KIND_COUNT] = {
    key_table::variant(AGE_AGE, "age_age simulator", "age_age", AGE_AGE_KEYS),
    key_table::variant(POSITION_INTEGRATE, "position_integrate simulator", "position_integrate",
                       POSITION_INTEGRATE_KEYS),
    key_table::variant(POSITION_INTEGRATE_SCALED, "position_integrate_scaled simulator", "position_integrate_scaled",
                       POSITION_INTEGRATE_SCALED_KEYS),
    key_table::variant(VELOCITY_ACCELERATE, "velocity_accelerate simulator", "velocity_accelerate",
                       VELOCITY_ACCELERATE_KEYS),
    key_table::variant(ADVANCE_FRAME, "advance_frame simulator", "advance_frame", ADVANCE_FRAME_KEYS),
    key_table::variant(INTEGRATE_FLOAT_SCALED, "integrate_float_scaled simulator", "integrate_float_scaled",
                       INTEGRATE_FLOAT_SCALED_KEYS),
    key_table::variant(PLANE_COLLISION, "plane_collision simulator", "plane_collision", PLANE_COLLISION_KEYS),
    key_table::variant(RATE_SPAWN, "rate_spawn simulator", "rate_spawn", RATE_SPAWN_KEYS),
    key_table::variant(TRAIL_SPAWN, "trail_spawn simulator", "trail_spawn", TRAIL_SPAWN_KEYS),
    key_table::variant(WIND, "wind simulator", "wind", WIND_KEYS),
    key_table::variant(WARP_BOX, "warp_box simulator", "warp_box", WARP_BOX_KEYS),
    key_table::variant(RATE_EMITTER, "rate_emitter simulator", "rate_emitter", RATE_EMITTER_KEYS),
    key_table::variant(BURST_EMITTER, "burst_emitter simulator", "burst_emitter", BURST_EMITTER_KEYS),
    key_table::variant(GRID_COLLISION, "grid_collision simulator", "grid_collision", GRID_COLLISION_KEYS),
    key_table::variant(FAST_FORWARD_STATIC, "fast_forward_static simulator", "fast_forward_static",
                       FAST_FORWARD_STATIC_KEYS),
    key_table::variant(DEBUG_DRAW, "debug_draw simulator", "debug_draw", DEBUG_DRAW_KEYS)};
static_assert(key_table::in_kind_order(TYPES));
constexpr key_table::Table KEYS = key_table::typed("particle simulator", TYPES);

// Like every record here it begins with its kind. Words named after a channel hold that channel's
// offset, found at compile time, so no names are looked up while particles run.
struct AgeAgeRecord {
  u32 kind, age, life;
};
struct PositionIntegrateRecord {
  u32 kind, position, velocity;
};
// Five words, an 80-byte curve and a flag padded to a word make 104 bytes. The padding is spelled
// out and set to zero by compile, so the stored bytes are fully determined.
struct PositionIntegrateScaledRecord {
  u32 kind, position, velocity, age, life;
  FloatCurve points;
  u8 over_system_lifetime, padding[3];
};
struct VelocityAccelerateRecord {
  u32 kind, velocity;
  f32 acceleration[3];
};
// The first and last frames are both part of the range, and last is never below first; compile and
// check both enforce this.
struct AdvanceFrameRecord {
  u32 kind, channel;
  i32 first, last;
  u8 loop, padding[3];
  f32 fps;
};
struct IntegrateFloatScaledRecord {
  u32 kind, value, rate, age, life;
  FloatCurve scale;
};
struct PlaneCollisionRecord {
  u32 kind, position, velocity;
  f32 offset, restitution, friction;
};
struct RateSpawnRecord {
  u32 kind, position;
  f32 spawn;  // the spawn channel's offset, as a number
  f32 particles_per_second;
  i32 cloud;
  u32 velocity;
  f32 inherit_velocity;
};
// The last position is where the trail has been laid up to, which can lag behind the particle from
// one update to the next.
struct TrailSpawnRecord {
  u32 kind, position, last_position;
  f32 particles_per_meter;
  i32 cloud;
  u32 velocity;
  f32 inherit_velocity;
};
struct WindRecord {
  u32 kind, velocity, age, life;
  f32 wind_coefficient, amplitude[4], frequency[4], particle_jitter_amplitude, base_wind[3];
  FloatCurve scale;
};
using WarpBoxRecord = particle_tools::BoxRecord;
// The cloud is the one the emitter belongs to, not a cloud named in the text.
struct RateEmitterRecord {
  u32 kind;
  f32 rate;
  FloatCurve scale;
  u32 cloud;
};
struct Burst {
  f32 time;
  u32 count;
};
// A table of fixed length, so that the record has one size whatever the number of bursts. Entries
// beyond those given keep a count of 0.
struct BurstEmitterRecord {
  u32 kind;
  Burst bursts[MAX_BURSTS];
  u32 cloud;
};
// The bounces word is the offset of a float channel that counts each particle's bounces, while the
// last member is the limit for that count.
struct GridCollisionRecord {
  u32 kind, position, velocity, bounces;
  f32 restitution, friction, offset, grid_size;
  i32 grid_cells, max_bounces;
};
// The threshold is stored squared, so that run can compare it with a squared speed and needs no
// square root for each particle.
struct FastForwardStaticRecord {
  u32 kind, age, life, velocity;
  f32 threshold_squared, start_time, end_time, speed;
};
struct DebugDrawRecord {
  u32 kind, position, last_position;
};

// The size of each record by kind, which lets check_list step through a list without knowing the
// record types.
constexpr particle_tools::KindSize SIZES[KIND_COUNT] = {
    {AGE_AGE, sizeof(AgeAgeRecord)},
    {POSITION_INTEGRATE, sizeof(PositionIntegrateRecord)},
    {POSITION_INTEGRATE_SCALED, sizeof(PositionIntegrateScaledRecord)},
    {VELOCITY_ACCELERATE, sizeof(VelocityAccelerateRecord)},
    {ADVANCE_FRAME, sizeof(AdvanceFrameRecord)},
    {INTEGRATE_FLOAT_SCALED, sizeof(IntegrateFloatScaledRecord)},
    {PLANE_COLLISION, sizeof(PlaneCollisionRecord)},
    {RATE_SPAWN, sizeof(RateSpawnRecord)},
    {TRAIL_SPAWN, sizeof(TrailSpawnRecord)},
    {WIND, sizeof(WindRecord)},
    {WARP_BOX, sizeof(WarpBoxRecord)},
    {RATE_EMITTER, sizeof(RateEmitterRecord)},
    {BURST_EMITTER, sizeof(BurstEmitterRecord)},
    {GRID_COLLISION, sizeof(GridCollisionRecord)},
    {FAST_FORWARD_STATIC, sizeof(FastForwardStaticRecord)},
    {DEBUG_DRAW, sizeof(DebugDrawRecord)}};
static_assert(key_table::in_kind_order(SIZES));
// The records are stored in compiled effects, so their sizes are pinned: a member added to a
// struct stops the build here instead of shifting every record after it. WindRecord, for instance,
// is 16 bytes of words, 52 of numbers and an 80-byte curve, 148 in all.
constexpr u32 EXPECTED_SIZES[KIND_COUNT] = {12, 12, 104, 20, 24, 100, 24, 28, 28, 148, 32, 92, 88, 40, 32, 12};
static_assert([] {
  for (u32 i = 0; i < KIND_COUNT; ++i) {
    if (SIZES[i].size != EXPECTED_SIZES[i])
      return false;
  }
  return true;
}());

// Per-system state of the stateful kinds.
struct WindState {
  f32 time;
  u32 key;
};
// Two running totals: what the rate has earned so far, and how many particles were spawned against
// it. Keeping both preserves the fraction between updates.
struct RateEmitterState {
  u32 spawned;
  f32 accumulated;
};
// The index of the first burst that has not fired yet, and the seconds the emitter has run.
struct BurstEmitterState {
  u32 next;
  f32 elapsed;
};
// A state piece is read before the kind runs and written back after: the block is only 4-byte
// aligned and the pieces are plain words.
template <class State> State load_state(const u8* state) {
  State s;
  memcpy(&s, state, sizeof s);
  return s;
}

// Only records the request: no particle is added while a simulator is still walking the arrays.
// The fourth component of position and velocity is dropped.
void spawn(Vector<u8>& events, u32 cloud, const Float4& position, const Float4& velocity, u32 count) {
  append_value(events, SpawnEvent{SPAWN_EVENT, u32(cloud), {position.x, position.y, position.z},
                                  {velocity.x, velocity.y, velocity.z}, count});
}

Float4 scaled(const Float4& v, f32 k) { return {v.x * k, v.y * k, v.z * k, v.w * k}; }
// The fourth component counts as well, matching the trail code, which moves all four.
f32 length4(const Float4& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w); }

// The target cloud of rate_spawn and trail_spawn: a number truncated, which must name a cloud of
// the effect (a spawn into no cloud would be read past the cloud list).
i32 target_cloud(const DynamicConfigValue& entry, KindCompileContext& c) {
  // With 3 clouds, 2.9 is cut to 2 and accepted, while 3 is refused. The negated test below also
  // refuses NaN. A refusal returns 0 so that the record can still be completed.
  const f64 cloud = std::trunc(f64(c.number(entry, "cloud")));
  if (!(cloud >= 0 && cloud < f64(c.cloud_count))) {
    c.refuse("\"cloud\" %.9g names no cloud of the effect (it has %u)", cloud, c.cloud_count);
    return 0;
  }
  return i32(cloud);
}

// Appends the record and returns the state that the grid needs, which grows with the square of the
// cells along a side.
u32 compile_grid_collision(const DynamicConfigValue& entry, Vector<u8>& out, KindCompileContext& c) {
  GridCollisionRecord r = {GRID_COLLISION,
                           c.channel("position", VECTOR3_CHANNEL),
                           c.channel("velocity", VECTOR3_CHANNEL),
                           c.channel("bounces", FLOAT_CHANNEL),
                           c.number(entry, "restitution"),
                           c.number(entry, "friction"),
                           c.member(entry, "offset").to_float(0.0f),
                           c.number(entry, "grid_size"),
                           0,
                           -1};
  // A refused count leaves the cells at 0, so the size returned below stays small and cannot
  // overflow.
  const f64 cells = std::trunc(f64(c.number(entry, "grid_cells")));
  if (!(cells >= MIN_GRID_CELLS && cells <= MAX_GRID_CELLS))
    c.refuse("\"grid_cells\" %.9g is outside %u to %u", cells, MIN_GRID_CELLS, MAX_GRID_CELLS);
  else
    r.grid_cells = i32(cells);
  const DynamicConfigValue& bounces = c.member(entry, "max_bounces");
  if (bounces.is_integer())
    r.max_bounces = bounces.to_integer();
  // Any negative limit, including the default of -1, becomes the largest integer. The bounce count
  // is a float that stops growing at 16777216, where adding 1 no longer changes it, so it never
  // reaches that limit.
  if (r.max_bounces < 0)
    r.max_bounces = 2147483647;
  append_value(out, r);
  // The grid's address, then the grid itself with its heights; the rest of the reserve is unused.
  return 24 + 16 * u32(r.grid_cells) * u32(r.grid_cells);
}

}  // namespace

// Returns 0 for an unknown kind, which check_list takes as a reason to refuse the list.
u32 record_size(u32 kind) { return kind < KIND_COUNT ? SIZES[kind].size : 0; }

const key_table::Table& keys() { return KEYS; }

// Gives the same number of bytes that compile returned for the record; check_cloud compares the
// two sums. A kind with state that is missing here would make its own compiled effects fail to
// load.
u64 state_size(const u8* record) {
  u32 kind;
  memcpy(&kind, record, 4);
  switch (kind) {
    case WIND: return sizeof(WindState);
    case RATE_EMITTER: return sizeof(RateEmitterState);
    case BURST_EMITTER: return sizeof(BurstEmitterState);
    case GRID_COLLISION: {
      GridCollisionRecord r;
      memcpy(&r, record, sizeof r);
      // Widened before the multiplication. A side of 10 cells would take 24 + 16 * 100 = 1624
      // bytes.
      const u64 cells = u64(u32(r.grid_cells));
      return 24 + 16 * cells * cells;
    }
    default: return 0;
  }
}

// Does not look at the kind: the caller must know that the record is a grid collision.
i32 grid_cells(const u8* record) {
  GridCollisionRecord r;
  memcpy(&r, record, sizeof r);
  return r.grid_cells;
}

// Appends one record and returns its state size in bytes. With KIND_COUNT the kind is taken from
// the entry's type; a cloud's emitter has no type, so the cloud compiler passes the kind itself.
u32 compile(const DynamicConfigValue& entry, Vector<u8>& out, KindCompileContext& c, u32 as) {
  u32 kind = as;
  if (kind == KIND_COUNT)
    kind = particle_tools::entry_kind(entry, KEYS, c, "Unknown simulator %s");
  else
    c.kind = TYPES[kind].type;
  // An unknown type appends nothing and needs no state.
  if (kind == KIND_COUNT)
    return 0;
  u32 state = 0;
  switch (kind) {
  case AGE_AGE:
    // Here the channel names are fixed by the kind, so the cloud has to declare "age" and "life"
    // under exactly these names. Kinds such as advance_frame take a channel name from the entry
    // instead.
    append_value(out, AgeAgeRecord{kind, c.channel("age", FLOAT_CHANNEL), c.channel("life", FLOAT_CHANNEL)});
    break;
  case POSITION_INTEGRATE:
    append_value(out, PositionIntegrateRecord{kind, c.channel("position", VECTOR3_CHANNEL),
                                              c.channel("velocity", VECTOR3_CHANNEL)});
    break;
  case POSITION_INTEGRATE_SCALED: {
    PositionIntegrateScaledRecord r = {kind,
                                       c.channel("position", VECTOR3_CHANNEL),
                                       c.channel("velocity", VECTOR3_CHANNEL),
                                       c.channel("age", FLOAT_CHANNEL),
                                       c.channel("life", FLOAT_CHANNEL),
                                       {},
                                       0,
                                       {}};
    // The curve is parsed into the local record before the append, because what lies in the vector
    // afterwards is a copy.
    particle_tools::parse_float_curve(c.member(entry, "points"), r.points, c, "points");
    r.over_system_lifetime = c.boolean(entry, "over_system_lifetime") ? 1 : 0;
    append_value(out, r);
    break;
  }
  case VELOCITY_ACCELERATE:
    append_value(out, VelocityAccelerateRecord{kind,
                                               c.channel("velocity", VECTOR3_CHANNEL),
                                               {c.number(entry, "acceleration", 0), c.number(entry, "acceleration", 1),
                                                c.number(entry, "acceleration", 2)}});
    break;
  case ADVANCE_FRAME: {
    const DynamicConfigValue& range = c.member(entry, "range");
    AdvanceFrameRecord r = {kind,
                            c.channel(c.member(entry, "channel").to_string(), FLOAT_CHANNEL),
                            c.at(range, 0).to_integer(),
                            c.at(range, 1).to_integer(),
                            u8(c.boolean(entry, "loop") ? 1 : 0),
                            {},
                            c.number(entry, "fps")};
    // The loop length is last - first + 1: below 1 a looping frame would grow without end.
    if (r.last < r.first)
      c.refuse("the last frame %d of \"range\" is below the first %d", r.last, r.first);
    append_value(out, r);
    break;
  }
  case INTEGRATE_FLOAT_SCALED: {
    IntegrateFloatScaledRecord r = {kind,
                                    c.channel(c.member(entry, "position_channel").to_string(), FLOAT_CHANNEL),
                                    c.channel(c.member(entry, "velocity_channel").to_string(), FLOAT_CHANNEL),
                                    c.channel("age", FLOAT_CHANNEL),
                                    c.channel("life", FLOAT_CHANNEL),
                                    {}};
    particle_tools::parse_float_curve(c.member(entry, "scale"), r.scale, c, "scale");
    append_value(out, r);
    break;
  }
  case PLANE_COLLISION:
    append_value(out, PlaneCollisionRecord{kind, c.channel("position", VECTOR3_CHANNEL),
                                           c.channel("velocity", VECTOR3_CHANNEL), c.number(entry, "offset"),
                                           c.number(entry, "restitution"), c.number(entry, "friction")});
    break;
  case RATE_SPAWN:
    // The channel offset is stored as a float and cut back to an integer by both check and run.
    // Offsets within 16 small channels are far below the point where a float loses whole numbers.
    append_value(out, RateSpawnRecord{kind, c.channel("position", VECTOR3_CHANNEL),
                                      f32(c.channel("spawn", FLOAT_CHANNEL)), c.number(entry, "particles_per_second"),
                                      target_cloud(entry, c), c.channel("velocity", VECTOR3_CHANNEL),
                                      c.member(entry, "inherit_velocity").to_float(0.0f)});
    break;
  case TRAIL_SPAWN: {
    TrailSpawnRecord r = {kind,
                          c.channel("position", VECTOR3_CHANNEL),
                          c.channel("last_position", VECTOR3_CHANNEL),
                          c.number(entry, "particles_per_meter"),
                          target_cloud(entry, c),
                          c.channel("velocity", VECTOR3_CHANNEL),
                          c.member(entry, "inherit_velocity").to_float(0.0f)};
    // The spacing is its inverse: at 0 or below the trail would never catch up with the particle.
    if (!(r.particles_per_meter > 0.0f))
      c.refuse("\"particles_per_meter\" %g is not above 0", r.particles_per_meter);
    append_value(out, r);
    break;
  }
  case WIND: {
    WindRecord r = {kind, c.channel("velocity", VECTOR3_CHANNEL), c.channel("age", FLOAT_CHANNEL),
                    c.channel("life", FLOAT_CHANNEL), c.number(entry, "wind_coefficient"), {}, {}, 0.0f, {}, {}};
    for (u32 i = 0; i < 4; ++i)
      r.amplitude[i] = c.number(entry, "amplitude", i);
    for (u32 i = 0; i < 4; ++i)
      r.frequency[i] = c.number(entry, "frequency", i);
    r.particle_jitter_amplitude = c.number(entry, "particle_jitter_amplitude");
    for (u32 i = 0; i < 3; ++i)
      r.base_wind[i] = c.number(entry, "base_wind", i);
    particle_tools::parse_float_curve(c.member(entry, "scale"), r.scale, c, "scale");
    append_value(out, r);
    state = sizeof(WindState);
    break;
  }
  case WARP_BOX:
    append_value(out, particle_tools::compile_box(entry, kind, c));
    break;
  case RATE_EMITTER: {
    // Takes the index of the cloud being compiled, so an emitter always feeds its own cloud.
    RateEmitterRecord r = {kind, c.number(entry, "rate"), {}, c.cloud};
    particle_tools::parse_float_curve(c.member(entry, "scale"), r.scale, c, "scale");
    append_value(out, r);
    state = sizeof(RateEmitterState);
    break;
  }
  case BURST_EMITTER: {
    BurstEmitterRecord r = {kind, {}, c.cloud};
    // Every slot is filled first, so that those the text does not give hold a defined time and a
    // count of 0.
    for (Burst& b : r.bursts)
      b = {UNUSED_BURST_TIME, 0};
    const DynamicConfigValue& bursts = c.member(entry, "bursts");
    const u32 n = c.array_size(bursts);
    // Reports a list that is too long; the second limit in the loop below then keeps the writes
    // inside the table.
    KIND_CHECK(c, n <= MAX_BURSTS, bursts, "an array of at most 10 bursts");
    for (u32 i = 0; i < n && i < MAX_BURSTS; ++i) {
      // [time count]: a time in seconds, 0 or more, and a count of particles.
      const DynamicConfigValue& burst = c.at(bursts, i);
      const bool pair = burst.is_array() && burst.size() == 2;
      // The default of -1 makes a time that is not a number fail the range test below, just as a
      // negative time does.
      const f32 time = pair ? burst[0].to_float(-1.0f) : -1.0f;
      // The pair test comes first, so the second element is read only when there are two. The
      // upper bound refuses an infinite time. On a failure the loop stops and the remaining slots
      // stay empty.
      if (!KIND_CHECK(c, pair && time >= 0.0f && time <= FLT_MAX && burst[1].is_integer() && burst[1].to_integer() >= 0,
                      burst, "a pair [time count] of a time of 0 or more seconds and a whole count of 0 or more"))
        break;
      r.bursts[i] = {time, u32(burst[1].to_integer())};
    }
    append_value(out, r);
    state = sizeof(BurstEmitterState);
    break;
  }
  case GRID_COLLISION:
    state = compile_grid_collision(entry, out, c);
    break;
  case FAST_FORWARD_STATIC: {
    // A threshold of 0.5 is stored as 0.25.
    const f32 threshold = c.number(entry, "velocity_threshold");
    append_value(out, FastForwardStaticRecord{kind, c.channel("age", FLOAT_CHANNEL), c.channel("life", FLOAT_CHANNEL),
                                              c.channel("velocity", VECTOR3_CHANNEL), threshold * threshold,
                                              c.number(entry, "start_time"), c.number(entry, "end_time"),
                                              c.number(entry, "speed")});
    break;
  }
  case DEBUG_DRAW:
    append_value(out, DebugDrawRecord{kind, c.channel("position", VECTOR3_CHANNEL),
                                      c.channel("last_position", VECTOR3_CHANNEL)});
    break;
  }
  // Cleared so that whatever the context handles next is not taken to belong to this kind.
  c.kind = "";
  return state;
}

// Turns two numbers into a repeatable pseudo-random direction in the horizontal plane; z is always
// 0. The inputs are joined by exclusive or, so their order does not matter. Scaling by 2 to the
// power -31 and subtracting 1 maps 0 to -1, 2147483648 to 0 and the largest word to 1.
Vector3 wind_hash(u32 a, u32 b) {
  const u32 h1 = particle_tools::lcg(a ^ b);
  const u32 h2 = particle_tools::lcg(h1);
  constexpr f32 SCALE = 1.0f / 2147483648.0f;
  return {f32(h1) * SCALE - 1.0f, f32(h2) * SCALE - 1.0f, 0.0f};
}

// Smooth noise along s: the hashes of the two neighbouring whole numbers are blended, so the
// result has no jumps where one interval meets the next. The same key gives the same curve every
// time.
Vector3 wind_noise(f32 s, u32 key) {
  const u32 i0 = particle_tools::truncate_bits(s);
  // One is added in double precision because a large float would swallow it, and both ends of the
  // interval would then be equal.
  const u32 i1 = particle_tools::truncate_bits(f64(s) + 1.0);
  const f32 f = s - std::trunc(s);
  // The weight runs from 0 to 1 with a flat slope at both ends: a fraction of 0.25 gives 2.5 *
  // 0.0625 = 0.15625, and 0.5 gives 0.5.
  const f32 w = (3.0f - 2.0f * f) * f * f;
  const Vector3 a = wind_hash(i0, key);
  const Vector3 b = wind_hash(i1, key);
  return {a.x * (1.0f - w) + b.x * w, a.y * (1.0f - w) + b.y * w, 0.0f};
}

namespace {

// Builds one wind for the whole system, then pulls each particle's velocity towards that wind plus
// a small gust of its own.
void run_wind(const WindRecord& r, u8* state, ChannelView& view, f32 dt, const Matrix4x4& world) {
  WindState s = load_state<WindState>(state);
  // Has to come before the time advances, since a time of 0 is what identifies the first run. The
  // key then stays the same for as long as the time is above 0.
  if (s.time == 0.0f)
    s.key = particle_tools::next_random();
  s.time += dt;
  Float4 g = transform(world, r.base_wind[0], r.base_wind[1], r.base_wind[2], false);
  // Adds four layers of noise to the steady wind. Mixing the layer number into the key gives each
  // layer its own sequence, even where two frequencies are equal.
  for (u32 i = 0; i < 4; ++i) {
    const Vector3 n = wind_noise(r.frequency[i] * s.time, s.key ^ i);
    g.x += r.amplitude[i] * n.x;
    g.y += r.amplitude[i] * n.y;
    g.z += r.amplitude[i] * n.z;
  }
  // Only the whole second enters the hash, so a particle's own gust holds for a second of wind
  // time and then changes.
  const u32 second = particle_tools::truncate_bits(s.time);
  Float4* v = view.vectors(r.velocity);
  const f32* age = view.floats(r.age);
  const f32* life = view.floats(r.life);
  for (u32 i = 0; i < view.count; ++i) {
    // The particle's key is its slot: stable while it keeps the slot, the same in every run.
    const Vector3 j = wind_hash(second, i ^ s.key);
    // The fraction of the gap to the wind that is closed in this update. With 0.1 and a wind of
    // 10, a particle at rest goes to 1, then to 1.9, and so on, approaching the wind without a
    // jump.
    const f32 k = FloatCurve::evaluate(r.scale, age[i] / life[i]) * dt * r.wind_coefficient;
    const f32 jitter = r.particle_jitter_amplitude;
    v[i].x += (g.x + jitter * j.x - v[i].x) * k;
    v[i].y += (g.y + jitter * j.y - v[i].y) * k;
    v[i].z += (g.z + jitter * j.z - v[i].z) * k;
    // The fourth component is drawn towards 0 at the same pace.
    v[i].w += (0.0f - v[i].w) * k;
  }
  memcpy(state, &s, sizeof s);
}

// Bounces particles off a grid of ground heights that lives in the simulator's own state. The
// first run sets up the grid and sends an event that asks for its heights.
void run_grid_collision(const GridCollisionRecord& r, u8* state, ChannelView& view, const Matrix4x4& world,
                        Vector<u8>& events) {
  // The state begins with the address of the grid, and a null address means that this is the first
  // run.
  CollisionGrid* grid;
  memcpy(&grid, state, sizeof grid);
  if (!grid) {
    // The grid lies in the same state block, right after the address bytes. The stored address
    // therefore points into the block, which must not be moved or copied elsewhere while the
    // system lives.
    grid = reinterpret_cast<CollisionGrid*>(state + GRID_ADDRESS_BYTES);
    memcpy(state, &grid, sizeof grid);
    // The grid is set up around the system's position at the first run and is not moved by later
    // runs.
    CollisionGrid::init(*grid, world.v[12], world.v[13], r.grid_size, u32(r.grid_cells));
    // Hands over the grid's address and the system's height. The address is copied bytewise
    // because the event holds it as plain bytes.
    GridSampleEvent e = {GRID_SAMPLE_EVENT, {}, world.v[14]};
    memcpy(e.grid, &grid, sizeof grid);
    append_value(events, e);
  }
  Float4* p = view.vectors(r.position);
  Float4* v = view.vectors(r.velocity);
  f32* bounces = view.floats(r.bounces);
  const f32 max_bounces = f32(r.max_bounces);
  const f32 keep = 1.0f - r.friction;
  for (u32 i = 0; i < view.count; ++i) {
    // A particle that has used up its bounces is skipped from then on and falls through the
    // ground.
    if (!(bounces[i] < max_bounces))
      continue;
    const CollisionGrid::Height h = CollisionGrid::height_at(*grid, p[i].x, p[i].y);
    // The downward test keeps a particle that is still below the surface from bouncing again while
    // it is on its way up; its position is not corrected here.
    if (h.height + r.offset > p[i].z && v[i].z < 0.0f) {
      const Vector3& n = h.normal;
      // Removes the part of the velocity that points into the ground and returns it scaled by the
      // restitution; friction slows only the part along the ground. With friction 0.25,
      // restitution 0.5 and level ground, (2, 0, -4) gives -5 here and becomes (1.5, 0, 2).
      const f32 along = (keep + r.restitution) * (v[i].x * n.x + v[i].y * n.y + v[i].z * n.z);
      v[i] = {keep * v[i].x - along * n.x, keep * v[i].y - along * n.y, keep * v[i].z - along * n.z,
              keep * v[i].w};
      bounces[i] += 1.0f;
    }
  }
}

}  // namespace

// Tests what run relies on without looking again: that channel offsets name a channel of the right
// type, that target clouds exist, and that sizes and ranges are in bounds. Plain settings such as
// friction or a plane's height are not tested. The caller has made sure that the whole record is
// there.
bool check(const u8* record, const RecordCheck& c) {
  const u8* cursor = record;
  u32 kind;
  memcpy(&kind, record, 4);
  constexpr u32 V = VECTOR3_CHANNEL, F = FLOAT_CHANNEL;
  switch (kind) {
  case AGE_AGE: {
    const AgeAgeRecord r = take<AgeAgeRecord>(cursor);
    return c.channel(r.age, F) && c.channel(r.life, F);
  }
  case POSITION_INTEGRATE: {
    const PositionIntegrateRecord r = take<PositionIntegrateRecord>(cursor);
    return c.channel(r.position, V) && c.channel(r.velocity, V);
  }
  case POSITION_INTEGRATE_SCALED: {
    const PositionIntegrateScaledRecord r = take<PositionIntegrateScaledRecord>(cursor);
    return c.channel(r.position, V) && c.channel(r.velocity, V) && c.channel(r.age, F) && c.channel(r.life, F);
  }
  case VELOCITY_ACCELERATE: return c.channel(take<VelocityAccelerateRecord>(cursor).velocity, V);
  // A range whose last frame is below its first would give a loop length below 1, and a looping
  // frame could then never come back.
  case ADVANCE_FRAME: {
    const AdvanceFrameRecord r = take<AdvanceFrameRecord>(cursor);
    return c.channel(r.channel, F) && r.last >= r.first;
  }
  case INTEGRATE_FLOAT_SCALED: {
    const IntegrateFloatScaledRecord r = take<IntegrateFloatScaledRecord>(cursor);
    return c.channel(r.value, F) && c.channel(r.rate, F) && c.channel(r.age, F) && c.channel(r.life, F);
  }
  case PLANE_COLLISION: {
    const PlaneCollisionRecord r = take<PlaneCollisionRecord>(cursor);
    return c.channel(r.position, V) && c.channel(r.velocity, V);
  }
  case RATE_SPAWN: {
    const RateSpawnRecord r = take<RateSpawnRecord>(cursor);
    // The offset is cut to an integer exactly as run does it, so both look at the same channel.
    return c.channel(r.position, V) && c.channel(particle_tools::truncate_bits(r.spawn), F) &&
           c.channel(r.velocity, V) && r.cloud >= 0 && u32(r.cloud) < c.cloud_count;
  }
  case TRAIL_SPAWN: {
    const TrailSpawnRecord r = take<TrailSpawnRecord>(cursor);
    // The spacing of a trail is the inverse of this number, so it has to be above 0 here as well
    // as in the text.
    return c.channel(r.position, V) && c.channel(r.last_position, V) && c.channel(r.velocity, V) &&
           r.particles_per_meter > 0.0f && r.cloud >= 0 && u32(r.cloud) < c.cloud_count;
  }
  case WIND: {
    const WindRecord r = take<WindRecord>(cursor);
    return c.channel(r.velocity, V) && c.channel(r.age, F) && c.channel(r.life, F);
  }
  case WARP_BOX: return c.channel(take<WarpBoxRecord>(cursor).position, V);
  case RATE_EMITTER: return take<RateEmitterRecord>(cursor).cloud < c.cloud_count;
  case BURST_EMITTER: return take<BurstEmitterRecord>(cursor).cloud < c.cloud_count;
  // The cell limits matter beyond this kind: state_size and run both derive the length of the
  // state from this number.
  case GRID_COLLISION: {
    const GridCollisionRecord r = take<GridCollisionRecord>(cursor);
    return c.channel(r.position, V) && c.channel(r.velocity, V) && c.channel(r.bounces, F) &&
           r.grid_cells >= i32(MIN_GRID_CELLS) && r.grid_cells <= i32(MAX_GRID_CELLS);
  }
  case FAST_FORWARD_STATIC: {
    const FastForwardStaticRecord r = take<FastForwardStaticRecord>(cursor);
    return c.channel(r.age, F) && c.channel(r.life, F) && c.channel(r.velocity, V);
  }
  case DEBUG_DRAW: {
    const DebugDrawRecord r = take<DebugDrawRecord>(cursor);
    return c.channel(r.position, V) && c.channel(r.last_position, V);
  }
  default: return false;
  }
}

// Runs one simulator over all live particles of a cloud. The caller repeats this for each record
// in order, and the order counts, because a later simulator sees the channels as earlier ones left
// them.
void run(const u8*& cursor, u8*& state, ChannelView& view, f32 dt, f32 t, const Matrix4x4& world,
         const Vector3& velocity, Vector<u8>& events) {
  u32 kind;
  memcpy(&kind, cursor, sizeof kind);
  // The translation row of the world matrix, which is the system's position.
  const Float4 T = row(world, 3);
  // The particles the kind visits; only age_age, which kills, follows the view's count.
  const u32 count = view.count;
  switch (kind) {
  case AGE_AGE: {
    const AgeAgeRecord r = take<AgeAgeRecord>(cursor);
    f32* age = view.floats(r.age);
    const f32* life = view.floats(r.life);
    u32 i = 0;
    // Reads the count afresh at each step because a kill lowers it. The index stays put after a
    // kill, so the particle moved into the slot is aged as well and none is skipped. A particle
    // whose age equals its life still lives.
    while (i < view.count) {
      age[i] += dt;
      if (age[i] > life[i])
        view.kill(i);  // slot i now holds the former last particle, not yet aged
      else
        ++i;
    }
    break;
  }
  case POSITION_INTEGRATE: {
    const PositionIntegrateRecord r = take<PositionIntegrateRecord>(cursor);
    Float4* p = view.vectors(r.position);
    const Float4* v = view.vectors(r.velocity);
    for (u32 i = 0; i < count; ++i)
      p[i] = {p[i].x + v[i].x * dt, p[i].y + v[i].y * dt, p[i].z + v[i].z * dt, p[i].w + v[i].w * dt};
    break;
  }
  case POSITION_INTEGRATE_SCALED: {
    const PositionIntegrateScaledRecord r = take<PositionIntegrateScaledRecord>(cursor);
    Float4* p = view.vectors(r.position);
    const Float4* v = view.vectors(r.velocity);
    const f32* age = view.floats(r.age);
    const f32* life = view.floats(r.life);
    // Does not depend on the particle, so it is evaluated once before the loop.
    const f32 system_k = FloatCurve::evaluate(r.points, t);
    for (u32 i = 0; i < count; ++i) {
      // Without the system flag the curve is read at the share of its life that the particle has
      // used, from 0 at birth to 1 at its end.
      const f32 k = (r.over_system_lifetime ? system_k : FloatCurve::evaluate(r.points, age[i] / life[i])) * dt;
      p[i] = {p[i].x + v[i].x * k, p[i].y + v[i].y * k, p[i].z + v[i].z * k, p[i].w + v[i].w * k};
    }
    break;
  }
  case VELOCITY_ACCELERATE: {
    const VelocityAccelerateRecord r = take<VelocityAccelerateRecord>(cursor);
    Float4* v = view.vectors(r.velocity);
    const f32 ax = r.acceleration[0] * dt, ay = r.acceleration[1] * dt, az = r.acceleration[2] * dt;
    for (u32 i = 0; i < count; ++i)
      v[i] = {v[i].x + ax, v[i].y + ay, v[i].z + az, v[i].w};
    break;
  }
  case ADVANCE_FRAME: {
    const AdvanceFrameRecord r = take<AdvanceFrameRecord>(cursor);
    f32* frame = view.floats(r.channel);
    // Computed in double precision, since the difference of two extreme integers plus 1 would not
    // fit in 32 bits.
    const f32 loop_length = f32(f64(r.last) - f64(r.first) + 1.0);
    for (u32 i = 0; i < count; ++i) {
      frame[i] += r.fps * dt;
      // Compares whole frames, so a range ending at 7 shows frame 7 until the value reaches 8.
      // With the range 4 to 7, a value of 8.2 loops back to 4.2, or stops at 7 without looping. At
      // most one loop length is taken off per update.
      if (particle_tools::truncate_bits(frame[i]) > u32(r.last)) {
        if (r.loop)
          frame[i] -= loop_length;
        else
          frame[i] = f32(r.last);
      }
    }
    break;
  }
  case INTEGRATE_FLOAT_SCALED: {
    const IntegrateFloatScaledRecord r = take<IntegrateFloatScaledRecord>(cursor);
    f32* value = view.floats(r.value);
    const f32* rate = view.floats(r.rate);
    const f32* age = view.floats(r.age);
    const f32* life = view.floats(r.life);
    for (u32 i = 0; i < count; ++i)
      value[i] += FloatCurve::evaluate(r.scale, age[i] / life[i]) * rate[i] * dt;
    break;
  }
  case PLANE_COLLISION: {
    const PlaneCollisionRecord r = take<PlaneCollisionRecord>(cursor);
    const Float4* p = view.vectors(r.position);
    Float4* v = view.vectors(r.velocity);
    const f32 height = T.z + r.offset;
    const f32 keep = 1.0f - r.friction;
    for (u32 i = 0; i < count; ++i) {
      // A flat version of the grid's bounce, in which friction also weakens the rebound: with
      // friction 0.25 and restitution 0.5, (2, 0, -4) becomes (1.5, 0, 1.5). A particle already
      // moving up is left alone, so it does not bounce twice.
      if (height > p[i].z && v[i].z < 0.0f)
        v[i] = {v[i].x * keep, v[i].y * keep, -r.restitution * v[i].z * keep, v[i].w * keep};
    }
    break;
  }
  case RATE_SPAWN: {
    const RateSpawnRecord r = take<RateSpawnRecord>(cursor);
    const Float4* p = view.vectors(r.position);
    const Float4* v = view.vectors(r.velocity);
    f32* credit = view.floats(particle_tools::truncate_bits(r.spawn));
    for (u32 i = 0; i < count; ++i) {
      // Each particle saves up fractions in its own channel. At 10 per second and a step of 0.25
      // seconds it earns 2.5, spawns 2 and keeps 0.5. A credit of exactly 1 waits for the next
      // update.
      credit[i] += r.particles_per_second * dt;
      if (credit[i] > 1.0f) {
        const u32 n = particle_tools::truncate_bits(credit[i]);
        spawn(events, u32(r.cloud), p[i], scaled(v[i], r.inherit_velocity), n);
        credit[i] -= f32(n);
      }
    }
    break;
  }
  case TRAIL_SPAWN: {
    const TrailSpawnRecord r = take<TrailSpawnRecord>(cursor);
    const Float4* p = view.vectors(r.position);
    Float4* last = view.vectors(r.last_position);
    const Float4* v = view.vectors(r.velocity);
    // At 4 particles per metre the spacing is 0.25. A particle that is 1.1 ahead of its trail lays
    // four, and the remaining 0.1 carries over to the next update.
    const f32 spacing = 1.0f / r.particles_per_meter;
    // However fast its particles go, a trail lays at most MAX_TRAIL_SPAWNS particles an update;
    // a particle it did not catch up with goes on from where its trail stopped.
    u32 budget = MAX_TRAIL_SPAWNS;
    // The budget is shared by all particles of this simulator, so once it is spent the later ones
    // lay nothing in this update and keep their last positions.
    for (u32 i = 0; i < count && budget > 0; ++i) {
      const Float4 inherited = scaled(v[i], r.inherit_velocity);
      const Float4 d4 = {p[i].x - last[i].x, p[i].y - last[i].y, p[i].z - last[i].z, p[i].w - last[i].w};
      f32 d = length4(d4);
      while (d > spacing && budget > 0) {
        // Moves the trail's end one spacing along the straight line to the particle, and the new
        // particle is placed there.
        const f32 k = spacing / d;
        last[i] = {last[i].x + (p[i].x - last[i].x) * k, last[i].y + (p[i].y - last[i].y) * k,
                   last[i].z + (p[i].z - last[i].z) * k, last[i].w + (p[i].w - last[i].w) * k};
        spawn(events, u32(r.cloud), last[i], inherited, 1);
        --budget;
        // Far beyond the spacing a step no longer shortens the distance: stop rather than loop.
        const f32 rest = d - spacing;
        if (!(rest < d))
          break;
        d = rest;
      }
    }
    break;
  }
  case WIND: {
    const WindRecord r = take<WindRecord>(cursor);
    run_wind(r, state, view, dt, world);
    // The state pointer has to move by exactly what state_size reports, or the next simulator with
    // state would read the wrong bytes.
    state += sizeof(WindState);
    break;
  }
  case WARP_BOX: {
    const WarpBoxRecord r = take<WarpBoxRecord>(cursor);
    Float4* p = view.vectors(r.position);
    // The box moves with the system's position but is not turned with it.
    const f32 lo[3] = {T.x + r.min[0], T.y + r.min[1], T.z + r.min[2]};
    const f32 hi[3] = {T.x + r.max[0], T.y + r.max[1], T.z + r.max[2]};
    for (u32 i = 0; i < count; ++i) {
      f32* c = &p[i].x;
      for (u32 a = 0; a < 3; ++a) {
        // Each axis wraps on its own. The particle is put exactly on the opposite face, so the
        // distance by which it overshot is lost.
        if (c[a] < lo[a])
          c[a] = hi[a];
        if (c[a] > hi[a])
          c[a] = lo[a];
      }
      p[i].w = 0.0f;
    }
    break;
  }
  case RATE_EMITTER: {
    const RateEmitterRecord r = take<RateEmitterRecord>(cursor);
    RateEmitterState s = load_state<RateEmitterState>(state);
    // At a rate of 10 and steps of 0.25 seconds the total goes to 2.5 and then 5, so the first
    // update spawns 2 particles and the second 3.
    s.accumulated += r.rate * FloatCurve::evaluate(r.scale, t) * dt;
    // Only whole particles ahead of those spawned: a curve that turns negative takes nothing back
    // and never spawns a negative count.
    const f64 ahead = std::trunc(f64(s.accumulated) - f64(s.spawned));
    if (ahead >= 1.0) {
      // Limited before the conversion, because converting a double that does not fit in 32 bits is
      // undefined.
      const u32 n = ahead >= 4294967295.0 ? 0xFFFFFFFFu : u32(ahead);
      s.spawned += n;
      // Emitted particles start from the system's position and carry the system's own velocity.
      spawn(events, r.cloud, T, {velocity.x, velocity.y, velocity.z, 0.0f}, n);
    }
    memcpy(state, &s, sizeof s);
    state += sizeof s;
    break;
  }
  case BURST_EMITTER: {
    const BurstEmitterRecord r = take<BurstEmitterRecord>(cursor);
    BurstEmitterState s = load_state<BurstEmitterState>(state);
    s.elapsed += dt;
    // At most one burst fires per update, and strictly in the order of the table. Two bursts due
    // at the same time therefore come in successive updates, and one listed after a later burst
    // waits for it.
    if (s.next < MAX_BURSTS && s.elapsed > r.bursts[s.next].time) {
      spawn(events, r.cloud, T, {velocity.x, velocity.y, velocity.z, 0.0f}, r.bursts[s.next].count);
      ++s.next;
    }
    memcpy(state, &s, sizeof s);
    state += sizeof s;
    break;
  }
  case GRID_COLLISION: {
    const GridCollisionRecord r = take<GridCollisionRecord>(cursor);
    run_grid_collision(r, state, view, world, events);
    // The same formula as in compile_grid_collision and state_size; all three have to change
    // together.
    state += 24 + 16 * u32(r.grid_cells) * u32(r.grid_cells);
    break;
  }
  case FAST_FORWARD_STATIC: {
    const FastForwardStaticRecord r = take<FastForwardStaticRecord>(cursor);
    f32* age = view.floats(r.age);
    const f32* life = view.floats(r.life);
    const Float4* v = view.vectors(r.velocity);
    for (u32 i = 0; i < count; ++i) {
      const f32 speed2 = v[i].x * v[i].x + v[i].y * v[i].y + v[i].z * v[i].z + v[i].w * v[i].w;
      // The speed-up ends this far before death. With a life of 10 and an end time of 2 a particle
      // is hurried no further than age 8, so its last two seconds pass at normal speed.
      const f32 end = life[i] - r.end_time;
      if (r.threshold_squared > speed2 && r.start_time < age[i] && age[i] < end) {
        // Adds only the extra ageing, because age_age already adds the step itself: a speed of 3
        // adds two more steps here.
        age[i] += (r.speed - 1.0f) * dt;
        if (age[i] > end)
          age[i] = end;
      }
    }
    break;
  }
  case DEBUG_DRAW: {
    const DebugDrawRecord r = take<DebugDrawRecord>(cursor);
    const Float4* p = view.vectors(r.position);
    Float4* last = view.vectors(r.last_position);
    // Without particles no event is written at all. The cursor has already moved past the record,
    // so leaving here is fine.
    if (view.count == 0)
      break;
    // The event is followed by one segment of six floats for each particle, and its count tells
    // the reader how many to expect.
    append_value(events, DebugLineEvent{DEBUG_LINE_EVENT, view.count});
    for (u32 i = 0; i < count; ++i) {
      const f32 segment[6] = {last[i].x, last[i].y, last[i].z, p[i].x, p[i].y, p[i].z};
      append(events, segment, sizeof segment);
    }
    // Done after the segments are written, as they need the old positions. trail_spawn uses the
    // same channel, so if it comes later in the list it finds no distance left to cover.
    for (u32 i = 0; i < count; ++i)
      last[i] = p[i];
    break;
  }
  default:
    // No record size is known for such a kind, so only the kind word is stepped over. check
    // refuses these records, so a checked effect does not get here.
    XERROR("Unhandled simulation type");
    cursor += 4;
    break;
  }
}

}  // namespace simulators
}  // namespace tundra
