#pragma once

#include "engine/animation/animation_job_records.h"
#include "engine/animation/animation_processing.h"
#include "engine/animation/interleaved_animation_job.h"

// The interleaved key stream of a compiled animation: a header, a sync item with every track's
// first keys, then the keys of all tracks in the order a forward decoder needs them, marker time
// items, and an end item. Little-endian, items on 2-byte boundaries.
namespace tundra::interleaved_animation {

constexpr f32 PACK_MIN = -10.0f;
constexpr f32 PACK_MAX = 10.0f;

struct PackedPosition {
  u16 x, y, z;
};

// Each component in [PACK_MIN, PACK_MAX] (fatal otherwise) as 65534 steps.
PackedPosition pack_position(const Vector3& v);
// The three smallest components (the largest made positive) in 10 bits each and the largest's
// index; fatal when a component lies outside [-0.75, 0.75) or is not a number (the quaternion is
// not a unit one).
u32 pack_rotation(const Quaternion& q);
// The packing of pack_rotation; false instead of the fatal error.
bool try_pack_rotation(const Quaternion& q, u32& packed);

// The stream of fitted, bone-ordered curves (every position and rotation channel with a key),
// packed as each track's tolerance says. A new block on allocator (alignment 4) that the caller
// owns; its byte count goes to size.
void* build_stream(const AnimationCurves& curves, Allocator& allocator, u32& size, const Tolerances& tolerances);

// The track count and length (seconds) of a stream; returns the sync item after the header.
const void* read_header(const void* stream, f32& length, u32& track_count);

// The decode state and its track_count windows in one block on allocator, freed as one.
UnpackState* create_unpack_state(Allocator& allocator, u32 track_count);

// init_from_sync of an item that must be a sync item (fatal otherwise).
const void* unpack_sync(UnpackState& state, const void* item);

}  // namespace tundra::interleaved_animation
