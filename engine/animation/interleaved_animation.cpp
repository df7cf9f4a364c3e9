#include "engine/animation/interleaved_animation.h"

#include <cfloat>
#include <cstring>
#include <new>

#include "foundation/error/error.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra::interleaved_animation {

namespace {

// Component i of a quaternion in the order x, y, z, w.
f32 component(const Quaternion& q, u32 i) { return (&q.x)[i]; }

// A key time in whole milliseconds, scaled by the largest float below 1000 so that times on a
// whole millisecond never round up into the next one.
f32 milliseconds(f32 t) { return t * 999.99994f; }

bool in_pack_range(const Vector3& v) {
  return v.x >= PACK_MIN && v.x <= PACK_MAX && v.y >= PACK_MIN && v.y <= PACK_MAX && v.z >= PACK_MIN &&
         v.z <= PACK_MAX;
}

u16 pack_component(f32 v) {
  f32 q = (v - PACK_MIN) * 65534.0f / (PACK_MAX - PACK_MIN);
  q = q < 0.0f ? 0.0f : (q > 65534.0f ? 65534.0f : q);
  return u16(q);
}

// The stream as it is written, on scratch memory.
class Writer {
public:
  explicit Writer(Allocator& a) : _bytes(a) {}
  template <class T> void put(const T& value) {
    const u32 at = _bytes.size();
    _bytes.resize(at + sizeof(T));
    memcpy(_bytes.data() + at, &value, sizeof(T));
  }
  void put_vector(const Vector3& v) {
    put(v.x);
    put(v.y);
    put(v.z);
  }
  void put_quaternion(const Quaternion& q) {
    put(q.x);
    put(q.y);
    put(q.z);
    put(q.w);
  }
  void put_packed(const Vector3& v) {
    const PackedPosition p = pack_position(v);
    put(p.x);
    put(p.y);
    put(p.z);
  }
  // The packed key word K, high half first.
  void put_key_word(u32 k) {
    put(u16(k >> 16));
    put(u16(k & 0xFFFF));
  }
  const Vector<unsigned char>& bytes() const { return _bytes; }

private:
  Vector<unsigned char> _bytes;
};

// A packed rotation of a track's key; fatal, naming both, when the rotation cannot be packed.
u32 packed_rotation_of(const Quaternion& q, const String& track, f32 t) {
  u32 packed = 0;
  if (!try_pack_rotation(q, packed))
    XERROR("Rotation (%g, %g, %g, %g) of track %s at %g s cannot be packed: a component other than the largest "
           "lies outside [-0.75, 0.75) (not a unit quaternion)",
           q.x, q.y, q.z, q.w, track.c_str(), t);
  return packed;
}

// Where a channel stands in the interleaving: the next key to write and the look-ahead time at
// which the decoder needs it.
struct ChannelCursor {
  u32 next;
  f32 sort_time;
  f32 last_time;
};
struct TrackCursors {
  ChannelCursor position;
  ChannelCursor rotation;
};

void advance(ChannelCursor& c, f32 key_time) {
  c.sort_time = c.last_time;
  c.last_time = key_time;
  ++c.next;
}

// The channel of a kind that has the earliest look-ahead time among those with keys left, the
// lowest track among equals; -1 when none has.
template <class Channels>
i32 earliest(const Vector<TrackCursors>& cursors, ChannelCursor TrackCursors::*member, const Channels& channels) {
  i32 best = -1;
  for (u32 i = 0; i < cursors.size(); ++i) {
    const ChannelCursor& c = cursors[i].*member;
    if (c.next < channels[i].size() && (best < 0 || c.sort_time < (cursors[u32(best)].*member).sort_time))
      best = i32(i);
  }
  return best;
}

}  // namespace

PackedPosition pack_position(const Vector3& v) {
  XASSERT(v.x >= PACK_MIN && v.x <= PACK_MAX);
  XASSERT(v.y >= PACK_MIN && v.y <= PACK_MAX);
  XASSERT(v.z >= PACK_MIN && v.z <= PACK_MAX);
  return {pack_component(v.x), pack_component(v.y), pack_component(v.z)};
}

bool try_pack_rotation(const Quaternion& q, u32& packed) {
  u32 largest = 0;
  for (u32 i = 1; i < 4; ++i)
    if (component(q, i) * component(q, i) > component(q, largest) * component(q, largest))
      largest = i;
  const f32 sign = component(q, largest) < 0.0f ? -1.0f : 1.0f;
  packed = largest;
  for (u32 j = 1; j <= 3; ++j) {
    // Checked as a float: a value outside the range (or NaN) has no defined conversion.
    const f32 f = (sign * component(q, (largest + j) & 3) + 0.75f) * 0.6666667f * 1024.0f;
    if (!(f >= 0.0f && f < 1024.0f))
      return false;
    packed |= u32(f) << (2 + 10 * (j - 1));
  }
  return true;
}

u32 pack_rotation(const Quaternion& q) {
  u32 packed = 0;
  XASSERT_MSG(try_pack_rotation(q, packed), "Rotation (%g, %g, %g, %g) cannot be packed", q.x, q.y, q.z, q.w);
  return packed;
}

void* build_stream(const AnimationCurves& curves, Allocator& allocator, u32& size, const Tolerances& tolerances) {
  TempAllocator ta;
  const u32 tracks = curves._names.size();
  Vector<u32> flags(ta);
  flags.resize(tracks);
  bool packed_sync = true;
  for (u32 i = 0; i < tracks; ++i) {
    const Tolerance& t = animation_processing::tolerance_of(tolerances, curves._names[i]);
    flags[i] = (t.pack_positions ? 1 : 0) | (t.pack_rotations ? 2 : 0);
    XASSERT_MSG(curves._positions[i].size() > 0 && curves._rotations[i].size() > 0,
                "Track %s has no position or no rotation keys", curves._names[i].c_str());
    if (curves._positions[i].size() == 0 || curves._rotations[i].size() == 0)
      return nullptr;
    packed_sync = packed_sync && flags[i] == 3 && in_pack_range(curves._positions[i].entry(0).value);
  }
  // Marker names numbered by first appearance in time order.
  Vector<const String*> marker_names(ta);
  Vector<u16> marker_index(ta);
  for (const auto& m : curves._markers) {
    u32 n = 0;
    while (n < marker_names.size() && *marker_names[n] != m.value)
      ++n;
    if (n == marker_names.size())
      marker_names.push_back(&m.value);
    marker_index.push_back(u16(n));
  }

  f32 start, end;
  animation_processing::time_range(curves, start, end);
  Writer w(ta);
  w.put(u16(HEADER_ITEM));
  w.put(tracks);
  // Without tracks the range is empty (start FLT_MAX, end -FLT_MAX): the length is 0.
  w.put(tracks > 0 ? end : 0.0f);

  w.put(u16(packed_sync ? SYNC_ITEM : UNPACKED_SYNC_ITEM));
  for (u32 i = 0; i < tracks; ++i) {
    const Vector3& p = curves._positions[i].entry(0).value;
    const Quaternion& q = curves._rotations[i].entry(0).value;
    if (packed_sync) {
      w.put_packed(p);
      w.put(packed_rotation_of(q, curves._names[i], curves._rotations[i].entry(0).key));
    } else {
      w.put_vector(p);
      w.put_quaternion(q);
    }
  }

  // A key at time 0 travels in the sync item; the decoder takes key c of a channel when its time
  // reaches key c - 2 (keys 0 and 1 at once).
  Vector<TrackCursors> cursors(ta);
  cursors.resize(tracks);
  for (u32 i = 0; i < tracks; ++i) {
    cursors[i].position = {curves._positions[i].entry(0).key == 0.0f ? 1u : 0u, 0.0f, 0.0f};
    cursors[i].rotation = {curves._rotations[i].entry(0).key == 0.0f ? 1u : 0u, 0.0f, 0.0f};
  }
  u32 marker = 0;
  for (;;) {
    const i32 p = earliest(cursors, &TrackCursors::position, curves._positions);
    const i32 r = earliest(cursors, &TrackCursors::rotation, curves._rotations);
    const bool has_marker = marker < curves._markers.size();
    const f32 pt = p >= 0 ? cursors[u32(p)].position.sort_time : FLT_MAX;
    const f32 rt = r >= 0 ? cursors[u32(r)].rotation.sort_time : FLT_MAX;
    const f32 mt = has_marker ? curves._markers.entry(marker).key : FLT_MAX;
    if (p < 0 && r < 0 && !has_marker)
      break;
    // At equal times a marker goes first, then a rotation, then a position.
    if (p >= 0 && (r < 0 || pt < rt) && (!has_marker || pt < mt)) {
      const u32 bone = u32(p);
      XASSERT(bone < 1024);
      ChannelCursor& c = cursors[bone].position;
      const auto& key = curves._positions[bone].entry(c.next);
      if ((flags[bone] & 1) && in_pack_range(key.value)) {
        const f32 ti = milliseconds(key.key);
        XASSERT(ti >= 0.0f && ti < 1024 * 1024);
        w.put_key_word((2u << 30) | (bone << 20) | u32(ti));
        w.put_packed(key.value);
      } else {
        w.put(u16(POSITION_ITEM));
        w.put(u16(bone));
        w.put(key.key);
        w.put_vector(key.value);
      }
      advance(c, key.key);
    } else if (r >= 0 && (!has_marker || rt < mt)) {
      const u32 bone = u32(r);
      XASSERT(bone < 1024);
      ChannelCursor& c = cursors[bone].rotation;
      const auto& key = curves._rotations[bone].entry(c.next);
      if (flags[bone] & 2) {
        const f32 ti = milliseconds(key.key);
        XASSERT_MSG(ti >= 0.0f && ti < 1024 * 1024, "t too big %f", key.key);
        w.put_key_word((3u << 30) | (bone << 20) | u32(ti));
        w.put(packed_rotation_of(key.value, curves._names[bone], key.key));
      } else {
        w.put(u16(ROTATION_ITEM));
        w.put(u16(bone));
        w.put(key.key);
        w.put_quaternion(key.value);
      }
      advance(c, key.key);
    } else {
      w.put(u16(TIME_ITEM));
      w.put(marker_index[marker]);
      w.put(mt);
      ++marker;
    }
  }
  w.put(u16(END_ITEM));

  size = w.bytes().size();
  void* block = allocator.allocate(size, 4);
  memcpy(block, w.bytes().data(), size);
  return block;
}

const void* read_header(const void* stream, f32& length, u32& track_count) {
  const unsigned char* p = static_cast<const unsigned char*>(stream);
  u16 type;
  memcpy(&type, p, 2);
  XASSERT(type == HEADER_ITEM);
  memcpy(&track_count, p + 2, 4);
  memcpy(&length, p + 6, 4);
  return p + HEADER_ITEM_SIZE;
}

UnpackState* create_unpack_state(Allocator& allocator, u32 track_count) {
  void* block = allocator.allocate(u32(sizeof(UnpackState) + u64(track_count) * sizeof(TrackKeys)), 8);
  TrackKeys* windows = reinterpret_cast<TrackKeys*>(static_cast<unsigned char*>(block) + sizeof(UnpackState));
  for (u32 i = 0; i < track_count; ++i)
    new (windows + i) TrackKeys{};
  return new (block) UnpackState(track_count, windows);
}

const void* unpack_sync(UnpackState& state, const void* item) {
  u16 type;
  memcpy(&type, item, 2);
  XASSERT(type == interleaved_animation::SYNC_ITEM || type == interleaved_animation::UNPACKED_SYNC_ITEM);
  return init_from_sync(state, item);
}

}  // namespace tundra::interleaved_animation
