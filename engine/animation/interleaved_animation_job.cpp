/*
 * Decodes an interleaved key stream forward in time and samples it. Each track has a sliding
 * window of four position keys and four rotation keys; a sync item fills the windows, later items
 * push newer keys in, and evaluation interpolates inside them at the time of the last advance. So
 * the order is init_from_sync, then advance_key_stream from the cursor it returned, then the
 * evaluate functions. Windows only move forward: going back in time means starting again from the
 * sync item.
 */
#include "engine/animation/interleaved_animation_job.h"

#include <cmath>
#include <cstring>

#include "engine/animation/catmull_rom.h"

namespace tundra::interleaved_animation {

namespace {

// Stream fields sit on 2-byte boundaries: every read is an unaligned load.
template <class T> T load(const unsigned char* p) {
  T value;
  memcpy(&value, p, sizeof(T));
  return value;
}

// The top two bits alone tell a packed key, as the rest of its type word holds track and time
// bits. Word 0x8012 followed by 0x0001 is track 1 at 0x20001 = 131073 ms, 131.073 s.
constexpr u16 KIND_MASK = 0xC000;

// A packed key's time: whole milliseconds in the low four bits of the type word and the word
// after it.
f32 packed_time(u16 w0, u16 w1) { return f32((u32(w0 & 0xF) << 16) | w1) * 0.001f; }
u32 packed_track(u16 w0) { return (w0 >> 4) & 0x3FF; }

// Four equal keys at time 0 make the pose constant until real keys arrive, and let the first two
// keys of a channel in at once, since window[2].time stays 0 until then.
void fill(TrackKeys& keys, const Vector3& p, const Quaternion& q) {
  for (TrackKeys::PositionKey& k : keys.positions)
    k = {0.0f, p.x, p.y, p.z};
  for (TrackKeys::RotationKey& k : keys.rotations)
    k = {0.0f, q.x, q.y, q.z, q.w};
}

void push(TrackKeys::PositionKey (&window)[4], const TrackKeys::PositionKey& key) {
  window[0] = window[1];
  window[1] = window[2];
  window[2] = window[3];
  window[3] = key;
}

void push(TrackKeys::RotationKey (&window)[4], TrackKeys::RotationKey key) {
  window[0] = window[1];
  window[1] = window[2];
  window[2] = window[3];
  // The packing drops a quaternion's sign: keep neighbours in one hemisphere.
  const TrackKeys::RotationKey& before = window[2];
  if (key.x * before.x + key.y * before.y + key.z * before.z + key.w * before.w < 0.0f)
    key = {key.time, -key.x, -key.y, -key.z, -key.w};
  window[3] = key;
}

// The window's value at t: past the newest key that key, between the two newest the last segment
// (the newest key its own neighbour), otherwise the segment of keys 1 and 2.
template <int N, class Key> void evaluate(const Key (&w)[4], f32 t, f32* out) {
  const f32* k[4] = {&w[0].x, &w[1].x, &w[2].x, &w[3].x};
  if (t >= w[3].time) {
    memcpy(out, k[3], N * sizeof(f32));
  } else if (t >= w[2].time) {
    // Here t lies below w[3].time and not below w[2].time, so the divisor is above zero even when
    // other keys share a time.
    catmull_rom<N>(k[1], k[2], k[3], k[3], (t - w[2].time) / (w[3].time - w[2].time), out);
  } else {
    catmull_rom<N>(k[0], k[1], k[2], k[3], (t - w[1].time) / (w[2].time - w[1].time), out);
  }
}

}  // namespace

// Maps 0 to -10, 32767 to about 0 and 65534 to 10.
f32 unpack_position(u16 q) { return f32(q) * f32(1.0 / 65534.0) * 20.0f - 10.0f; }

Quaternion unpack_rotation(u32 packed) {
  f32 c[4];
  const u32 largest = packed & 3;
  f32 sum = 0.0f;
  for (u32 j = 1; j <= 3; ++j) {
    // One step is 1.5 / 1024, so 0 gives -0.75 and 512 gives 0.
    const f32 v = f32((packed >> (2 + 10 * (j - 1))) & 0x3FF) * 0.00146484375f - 0.75f;
    // Fields follow the largest component cyclically: with largest = 2 they hold components 3, 0
    // and 1.
    c[(largest + j) & 3] = v;
    sum += v * v;
  }
  // A unit quaternion keeps 1 - sum at 0.247 or more; damaged data must not make it NaN.
  const f32 rest = 1.0f - sum;
  c[largest] = std::sqrt(rest > 0.0f ? rest : 0.0f);
  return {c[0], c[1], c[2], c[3]};
}

// Returns the first item after the sync item, or the item itself with the state untouched when it
// is of another type.
const void* init_from_sync(UnpackState& state, const void* item) {
  const unsigned char* p = static_cast<const unsigned char*>(item);
  const u16 type = load<u16>(p);
  if (type != SYNC_ITEM && type != UNPACKED_SYNC_ITEM)
    return item;
  p += 2;
  for (u32 i = 0; i < state.track_count; ++i) {
    if (type == SYNC_ITEM) {
      const Vector3 v = {unpack_position(load<u16>(p)), unpack_position(load<u16>(p + 2)),
                         unpack_position(load<u16>(p + 4))};
      fill(state.keys[i], v, unpack_rotation(load<u32>(p + 6)));
      p += SYNC_TRACK_SIZE;
    } else {
      const Vector3 v = {load<f32>(p), load<f32>(p + 4), load<f32>(p + 8)};
      const Quaternion q = {load<f32>(p + 12), load<f32>(p + 16), load<f32>(p + 20), load<f32>(p + 24)};
      fill(state.keys[i], v, q);
      p += UNPACKED_SYNC_TRACK_SIZE;
    }
  }
  state.time = 0.0f;
  state.ended = 0;
  return p;
}

// Stops at the first item not yet due and returns it as the next call's cursor. Items behind it
// wait too, which works because the stream is ordered by when keys are needed, not by their own
// times.
const void* advance_key_stream(UnpackState& state, const void* cursor, f32 time) {
  state.time = time;
  const unsigned char* p = static_cast<const unsigned char*>(cursor);
  for (;;) {
    const u16 type = load<u16>(p);
    if ((type & KIND_MASK) == PACKED_POSITION_ITEM) {
      TrackKeys::PositionKey (&w)[4] = state.keys[packed_track(type)].positions;
      // The new key pushes out window[0], so it must wait until time reaches window[2]. With keys
      // at 0, 1, 2 and 3 s, the one at 3 s enters at 1 s, and the segment from 1 to 2 s then has
      // both its neighbours.
      if (w[2].time > time)
        return p;
      push(w, {packed_time(type, load<u16>(p + 2)), unpack_position(load<u16>(p + 4)),
               unpack_position(load<u16>(p + 6)), unpack_position(load<u16>(p + 8))});
      p += PACKED_POSITION_ITEM_SIZE;
    } else if ((type & KIND_MASK) == PACKED_ROTATION_ITEM) {
      TrackKeys::RotationKey (&w)[4] = state.keys[packed_track(type)].rotations;
      if (w[2].time > time)
        return p;
      const Quaternion q = unpack_rotation(load<u32>(p + 4));
      push(w, {packed_time(type, load<u16>(p + 2)), q.x, q.y, q.z, q.w});
      p += PACKED_ROTATION_ITEM_SIZE;
    } else if (type == POSITION_ITEM) {
      TrackKeys::PositionKey (&w)[4] = state.keys[load<u16>(p + 2)].positions;
      if (w[2].time > time)
        return p;
      push(w, {load<f32>(p + 4), load<f32>(p + 8), load<f32>(p + 12), load<f32>(p + 16)});
      p += POSITION_ITEM_SIZE;
    } else if (type == ROTATION_ITEM) {
      TrackKeys::RotationKey (&w)[4] = state.keys[load<u16>(p + 2)].rotations;
      if (w[2].time > time)
        return p;
      push(w, {load<f32>(p + 4), load<f32>(p + 8), load<f32>(p + 12), load<f32>(p + 16), load<f32>(p + 20)});
      p += ROTATION_ITEM_SIZE;
    } else if (type == TIME_ITEM) {
      if (load<f32>(p + 4) > time)
        return p;
      p += TIME_ITEM_SIZE;
    } else if (type == END_ITEM) {
      state.ended = 1;
      // The cursor stays on the end item, so further calls only update the time.
      return p;
    } else {
      p += 2;
    }
  }
}

Vector3 evaluate_track_position(const UnpackState& state, u32 track) {
  Vector3 v;
  evaluate<3>(state.keys[track].positions, state.time, &v.x);
  return v;
}

// The four components are interpolated separately and the result is not normalised here.
Quaternion evaluate_track_rotation(const UnpackState& state, u32 track) {
  Quaternion q;
  evaluate<4>(state.keys[track].rotations, state.time, &q.x);
  return q;
}

}  // namespace tundra::interleaved_animation
