#pragma once

#include "application/particle/channel_view.h"
#include "application/particle/particle_tools.h"
#include "foundation/math/math_types.h"

namespace tundra {

// The steps that fill a billboard's per-particle vertices from the particle channels, constants
// and the camera: one vertex element each. Kind records like the initializers'; they keep no
// state and touch only the vertex buffer (opacity_kill may shorten the vertex list; the particles
// stay as they are).
namespace vertex_writers {

enum Kind : u32 {
  COPY_VECTOR3 = 0,
  WRITE_FLOAT = 1,
  WRITE_INT = 2,
  SIZE = 3,
  COLOR = 4,
  COPY_FLOAT = 5,
  ROTATE_BY_VELOCITY = 6,
  COPY_FLOAT_AND_FLOOR = 7,
  DISTANCE_FADE = 8,
  OPACITY_KILL = 9,
  STRETCH_BY_VELOCITY = 10,
  KIND_COUNT = 11
};

// The size of a kind's record in bytes (0 for an unknown id).
u32 record_size(u32 kind);

// The members of a vertex writer: the table of each type, in the order of the kinds.
const key_table::Table& keys();

// Appends the record of one source entry; the context holds the cloud's channels and the
// billboard's vertex elements. Channels must be declared with the size the kind reads ("position"
// and "velocity" vector3, "age", "life", "luminance" and copied or scaled floats float), and each
// element must hold what the kind writes into it (12 bytes for copy_vector3, 8 for both size
// components and for stretch_by_velocity, 4 + 4 x index for write_float, 4 otherwise). Equal
// "velocity_range" ends are refused. An unknown "type" is "Unknown vertex writer %s".
void compile(const DynamicConfigValue& entry, Vector<u8>& out, KindCompileContext& c);

// Whether a compiled record of a known kind holds what its compiler would have written: its
// channels of the sizes it reads, its elements with room for what it writes, distinct
// "velocity_range" ends.
bool check(const u8* record, const RecordCheck& c);

// Runs the record at the cursor (then past it) over vertices 0 to view.count - 1, vertex i at
// vertices + i x stride filled from particle i. t is the system's normalised time; camera the
// camera's world pose (rows: axes, then position; row 1 is the view direction).
void run(const u8*& cursor, ChannelView& view, u8* vertices, u32 stride, f32 t, const Matrix4x4& camera);

}  // namespace vertex_writers
}  // namespace tundra
