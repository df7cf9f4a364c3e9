#pragma once

#include "application/particle/channel_view.h"
#include "application/particle/particle_tools.h"
#include "foundation/math/math_types.h"

namespace tundra {

// The steps that give new particles their first channel values. Each is a kind record: a u32
// kind id and a fixed block of parameters, compiled from a source object whose "type" names the
// kind and run by a switch on the id.
namespace initializers {

enum Kind : u32 {
  ZERO = 0,
  RANDOM_FLOAT = 1,
  VELOCITY_CONE = 2,
  POSITION_SPHERE = 3,
  POSITION_BOX = 4,
  RANDOM_INT = 5,
  ZERO_VELOCITY = 6,
  COPY = 7,
  KIND_COUNT = 8
};

// The size of a kind's record in bytes (0 for an unknown id).
u32 record_size(u32 kind);

// The members of an initializer: the table of each type, in the order of the kinds.
const key_table::Table& keys();

// Appends the record of one source entry. The context's channel registry must be sorted; the
// channels a kind reads or writes must be declared with the size it uses ("velocity" and
// "position" vector3, "random_float" and "random_int" float channels, "copy" two of one size).
// An unknown "type" is "Unknown initializer type %s".
void compile(const DynamicConfigValue& entry, Vector<u8>& out, KindCompileContext& c);

// Whether a compiled record of a known kind holds what its compiler would have written: every
// channel field the start of a channel of the size the kind uses.
bool check(const u8* record, const RecordCheck& c);

// Runs the record at the cursor (then past it) over the n newest particles, elements
// view.count - n to view.count - 1: the caller has raised the count already. The spawn transform
// places and orients them; velocity is the spawn request's; every draw advances the random state.
void run(const u8*& cursor, const ChannelView& view, u32 n, const Matrix4x4& transform, const Vector3& velocity,
         u32& random);

}  // namespace initializers
}  // namespace tundra
