#pragma once

#include <cstddef>

#include "foundation/math/math_types.h"
#include "foundation/utility/types.h"

// The records that the animation player shares with the key-stream decoder and the animation job
// module's kernel, which the module compiles too: their layouts are fixed.
namespace tundra::interleaved_animation {

// Item types of an interleaved key stream (the 16-bit word that begins each item). Packed keys
// carry their kind in the top two bits of the word instead.
enum : u16 {
  HEADER_ITEM = 0,
  SYNC_ITEM = 1,
  TIME_ITEM = 2,
  END_ITEM = 3,
  POSITION_ITEM = 4,
  ROTATION_ITEM = 5,
  UNPACKED_SYNC_ITEM = 6,
  PACKED_POSITION_ITEM = 0x8000,
  PACKED_ROTATION_ITEM = 0xC000,
};

// Sizes of the items in bytes; the sync items add a payload per track.
enum : u32 {
  HEADER_ITEM_SIZE = 10,
  TIME_ITEM_SIZE = 8,
  END_ITEM_SIZE = 2,
  POSITION_ITEM_SIZE = 20,
  ROTATION_ITEM_SIZE = 24,
  PACKED_POSITION_ITEM_SIZE = 10,
  PACKED_ROTATION_ITEM_SIZE = 8,
  SYNC_TRACK_SIZE = 10,
  UNPACKED_SYNC_TRACK_SIZE = 28,
};

// The four newest keys of each channel of a track, oldest first.
struct TrackKeys {
  struct PositionKey {
    f32 time, x, y, z;
  };
  struct RotationKey {
    f32 time, x, y, z, w;
  };
  PositionKey positions[4];
  RotationKey rotations[4];
};

// The decode state of one playing animation: the time its windows were advanced to, and one
// window per track. Made with its windows in one block (create_unpack_state).
struct UnpackState {
  UnpackState(u32 tracks, TrackKeys* windows) : time(0.0f), ended(0), track_count(tracks), keys(windows) {}

  f32 time;
  u32 ended;  // non-zero once the reader met the end item
  u32 track_count;
  TrackKeys* keys;
};

static_assert(sizeof(TrackKeys) == 144);
static_assert(offsetof(TrackKeys, positions) == 0);
static_assert(offsetof(TrackKeys, rotations) == 64);
static_assert(sizeof(TrackKeys::RotationKey) == 20);
static_assert(offsetof(UnpackState, time) == 0);
static_assert(offsetof(UnpackState, ended) == 4);
static_assert(offsetof(UnpackState, track_count) == 8);
static_assert(offsetof(UnpackState, keys) == 16);
static_assert(sizeof(UnpackState) == 24);

}  // namespace tundra::interleaved_animation

namespace tundra {

// One playing animation as the player hands it to the job module's kernel (input stream uid 0):
// the time to reach, the animation's length and looping, and where its stream, decode state and
// pose live.
struct AnimationPlayerJobInput {
  f32 time;
  f32 length;
  u8 loop;  // 1 when the animation loops
  u8 padding[3];
  i32 loops;
  u32 track_count;
  const void* cursor;        // the next unread stream item
  const void* stream_start;  // the sync item, where a loop starts again
  Quaternion* rotations;     // the pose, track_count of each
  Vector3* positions;
  interleaved_animation::UnpackState* state;
};

// What the kernel hands back for each input record (output stream uid 1).
struct AnimationPlayerJobOutput {
  f32 time;  // the input time, or 0 after a loop wrapped
  const void* cursor;
  i32 loops;  // the input count, one more after a wrap
};

enum AnimationPlayerStream : i32 { ANIMATION_PLAYER_INPUT = 0, ANIMATION_PLAYER_OUTPUT = 1 };

// Pointers are 8 bytes at 8-byte alignment.
static_assert(offsetof(AnimationPlayerJobInput, time) == 0);
static_assert(offsetof(AnimationPlayerJobInput, length) == 4);
static_assert(offsetof(AnimationPlayerJobInput, loop) == 8);
static_assert(offsetof(AnimationPlayerJobInput, loops) == 12);
static_assert(offsetof(AnimationPlayerJobInput, track_count) == 16);
static_assert(offsetof(AnimationPlayerJobInput, cursor) == 24);
static_assert(offsetof(AnimationPlayerJobInput, stream_start) == 32);
static_assert(offsetof(AnimationPlayerJobInput, rotations) == 40);
static_assert(offsetof(AnimationPlayerJobInput, positions) == 48);
static_assert(offsetof(AnimationPlayerJobInput, state) == 56);
static_assert(sizeof(AnimationPlayerJobInput) == 64);
static_assert(offsetof(AnimationPlayerJobOutput, time) == 0);
static_assert(offsetof(AnimationPlayerJobOutput, cursor) == 8);
static_assert(offsetof(AnimationPlayerJobOutput, loops) == 16);
static_assert(sizeof(AnimationPlayerJobOutput) == 24);

}  // namespace tundra
