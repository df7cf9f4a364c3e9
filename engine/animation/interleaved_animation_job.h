#pragma once

#include "engine/animation/animation_job_records.h"
#include "foundation/math/math_types.h"

// The decoder of interleaved key streams. Its source depends on nothing but the C library, so the
// animation job module compiles the same file; it reports nothing and trusts the stream (the
// resource load checks streams before anything decodes them).
namespace tundra::interleaved_animation {

// A packed position component: 0 is -10, 32767 is 0, 65534 is +10.
f32 unpack_position(u16 q);
// A rotation packed as its three smallest components and the index of the largest.
Quaternion unpack_rotation(u32 packed);

// Fills every window from the sync item at `item` (all four keys of each channel at time 0),
// sets the time to 0 and clears ended; returns the address after the item. Any other item leaves
// the state as it was and returns `item`.
const void* init_from_sync(UnpackState& state, const void* item);

// Sets the state's time and takes the items from `cursor` on that have become due: a key joins
// its channel's window once the time has reached the window's third key, a time item waits for
// its own time, and the end item sets ended. Returns the first item not taken.
const void* advance_key_stream(UnpackState& state, const void* cursor, f32 time);

// A track's channel at the state's time, by Catmull-Rom interpolation of its window (rotations
// component by component, not normalised).
Vector3 evaluate_track_position(const UnpackState& state, u32 track);
Quaternion evaluate_track_rotation(const UnpackState& state, u32 track);

}  // namespace tundra::interleaved_animation
