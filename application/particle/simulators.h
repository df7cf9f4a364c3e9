#pragma once

#include "application/particle/channel_view.h"
#include "application/particle/particle_tools.h"
#include "foundation/math/math_types.h"

namespace tundra {

// The steps that move a cloud's particles forward in time: ageing and killing, integration,
// wind, collision, bounds, spawning and debug lines. Kind records like the initializers'; the
// stateful kinds (wind, the two emitters, grid_collision) take their pieces of the cloud
// instance's zeroed state block in record order. Spawns, grid samples and debug lines leave as
// events in the system's event buffer.
namespace simulators {

enum Kind : u32 {
  AGE_AGE = 0,
  POSITION_INTEGRATE = 1,
  POSITION_INTEGRATE_SCALED = 2,
  VELOCITY_ACCELERATE = 3,
  ADVANCE_FRAME = 4,
  INTEGRATE_FLOAT_SCALED = 5,
  PLANE_COLLISION = 6,
  RATE_SPAWN = 7,
  TRAIL_SPAWN = 8,
  WIND = 9,
  WARP_BOX = 10,
  RATE_EMITTER = 11,
  BURST_EMITTER = 12,
  GRID_COLLISION = 13,
  FAST_FORWARD_STATIC = 14,
  DEBUG_DRAW = 15,
  KIND_COUNT = 16
};

constexpr u32 MAX_BURSTS = 10;
// Burst slots beyond the listed ones fire at this time with no particles.
constexpr f32 UNUSED_BURST_TIME = 100.0f;
// The most particles one trail_spawn lays in an update, all its particles together.
constexpr u32 MAX_TRAIL_SPAWNS = 4096;
// Bounds of "grid_cells": a grid needs two points per side; 256 keeps its state near a megabyte.
constexpr u32 MIN_GRID_CELLS = 2;
constexpr u32 MAX_GRID_CELLS = 256;

// Event records, back to back in the event buffer.
enum EventType : u32 { SPAWN_EVENT = 0, GRID_SAMPLE_EVENT = 1, DEBUG_LINE_EVENT = 2 };

struct SpawnEvent {
  u32 type;   // SPAWN_EVENT
  u32 cloud;  // index of the target cloud in the effect
  f32 position[3];
  f32 velocity[3];  // handed to the new particles' initializers
  u32 count;
};
static_assert(sizeof(SpawnEvent) == 36);

// Asks the world to fill a collision grid: rays straight down from `height` at every point.
struct GridSampleEvent {
  u32 type;     // GRID_SAMPLE_EVENT
  u8 grid[8];   // the CollisionGrid's address
  f32 height;
};
static_assert(sizeof(GridSampleEvent) == 16);

// Followed by n segments of six f32: start x, y, z, then end x, y, z.
struct DebugLineEvent {
  u32 type;  // DEBUG_LINE_EVENT
  u32 n;
};

// The size of a kind's record in bytes (0 for an unknown id).
u32 record_size(u32 kind);

// The members of a simulator: the table of each type, in the order of the kinds.
const key_table::Table& keys();
// The bytes of state the record of a known kind takes in its cloud's state block (0 for the
// kinds without state).
u64 state_size(const u8* record);
// The "grid_cells" of a grid_collision record.
i32 grid_cells(const u8* record);
// A grid_collision state begins with the address of its grid (null until its first update); the
// grid follows.
constexpr u32 GRID_ADDRESS_BYTES = 8;

// Appends the record of one source entry and returns the bytes of state it needs. The channels a
// kind uses must be declared with the size it uses: "position", "velocity" and "last_position"
// vector3; "age", "life", "bounces", "spawn" and the frame and integrated channels float. Refused
// besides: "grid_cells" outside 2 to 256, "particles_per_meter" not above 0, an advance_frame
// range whose last frame is below its first, and a spawn "cloud" that names no cloud of the
// effect. An unknown "type" is "Unknown simulator %s". A kind given as `as` is compiled whatever
// the entry's type (a cloud's emitter, which has none, is the two emitter kinds).
u32 compile(const DynamicConfigValue& entry, Vector<u8>& out, KindCompileContext& c, u32 as = KIND_COUNT);

// Whether a compiled record of a known kind holds what its compiler would have written: its
// channel fields name channels of the sizes the kind uses, its spawn targets clouds of the effect
// and its parameters keep to the compiler's bounds (grid_cells, particles_per_meter, the frame
// range).
bool check(const u8* record, const RecordCheck& c);

// Runs the record at the cursor (then past it; the state cursor past the kind's state) over the
// view's particles. t is the system's age over its life time (0 to 1); world the cloud's world
// transform; velocity the system's. Kills lower the view's count.
void run(const u8*& cursor, u8*& state, ChannelView& view, f32 dt, f32 t, const Matrix4x4& world,
         const Vector3& velocity, Vector<u8>& events);

// The wind's noise: a hash of two integers to a vector with x, y in [-1, 1) and z 0, and its
// smooth blend between the whole numbers around s.
Vector3 wind_hash(u32 a, u32 b);
Vector3 wind_noise(f32 s, u32 key);

}  // namespace simulators
}  // namespace tundra
