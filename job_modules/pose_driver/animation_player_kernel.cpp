#include "job_modules/pose_driver/animation_player_kernel.h"

#include <cstring>

#include "engine/animation/animation_job_records.h"
#include "engine/animation/interleaved_animation_job.h"
#include "foundation/math/matrix.h"

// This source is compiled into the job module, which links nothing of the engine: it may use
// only the decoder, the matrix helpers and inline code.

namespace tundra {

namespace {

namespace ia = interleaved_animation;

const WorkloadStream* find_stream(const JobChunk::StreamList& list, i32 uid) {
  for (u32 i = 0; i < list.size; ++i) {
    if (list.streams[i].uid == uid)
      return &list.streams[i];
  }
  return nullptr;
}

// The transform of a rotation (not necessarily of unit length) and a translation, row vectors.
Matrix4x4 root_transform(const Quaternion& q, const Vector3& p) {
  const f32 x = q.x, y = q.y, z = q.z, w = q.w;
  const f32 n = x * x + y * y + z * z + w * w;
  const f32 s = n > 0.0f ? 2.0f / n : 1.0f;
  return {{1.0f - s * (y * y + z * z), s * (x * y + w * z), s * (x * z - w * y), 0.0f,
           s * (x * y - w * z), 1.0f - s * (x * x + z * z), s * (y * z + w * x), 0.0f,
           s * (x * z + w * y), s * (y * z - w * x), 1.0f - s * (x * x + y * y), 0.0f,
           p.x, p.y, p.z, 1.0f}};
}

Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
  Matrix4x4 m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      m.v[4 * r + c] = a.v[4 * r] * b.v[c] + a.v[4 * r + 1] * b.v[4 + c] + a.v[4 * r + 2] * b.v[8 + c] +
                       a.v[4 * r + 3] * b.v[12 + c];
    }
  }
  return m;
}

void update(const AnimationPlayerJobInput& r, AnimationPlayerJobOutput& o) {
  ia::UnpackState& state = *r.state;
  // Without tracks there is no root and no pose; time, loops and the stream still go on.
  const bool posed = r.track_count > 0;
  Matrix4x4 old_root = {};
  if (posed)
    old_root = root_transform(ia::evaluate_track_rotation(state, 0), ia::evaluate_track_position(state, 0));
  const void* cursor = ia::advance_key_stream(state, r.cursor, r.time);
  for (u32 i = 0; i < r.track_count; ++i) {
    r.positions[i] = ia::evaluate_track_position(state, i);
    r.rotations[i] = ia::evaluate_track_rotation(state, i);
  }
  if (posed) {
    // The root's motion D of this step: D x old = new.
    Matrix4x4 old_inverse;
    inverse(old_inverse, old_root);
    const Matrix4x4 delta = multiply(root_transform(r.rotations[0], r.positions[0]), old_inverse);
    r.positions[0] = {delta.v[12], delta.v[13], delta.v[14]};
    quaternion_from_matrix(r.rotations[0], delta);
  }
  if (r.time > r.length && r.loop) {
    cursor = ia::init_from_sync(state, r.stream_start);
    o.time = 0.0f;
    o.loops = r.loops + 1;
  } else {
    o.time = r.time;
    o.loops = r.loops;
  }
  o.cursor = cursor;
}

}  // namespace

void animation_player_kernel(const JobChunk& chunk) {
  const WorkloadStream* in = find_stream(chunk.inputs, ANIMATION_PLAYER_INPUT);
  const WorkloadStream* out = find_stream(chunk.outputs, ANIMATION_PLAYER_OUTPUT);
  if (!in || !out)
    return;
  const unsigned char* inputs = static_cast<const unsigned char*>(in->data);
  unsigned char* outputs = static_cast<unsigned char*>(out->data);
  for (u32 i = 0; i < chunk.count; ++i) {
    AnimationPlayerJobInput r;
    memcpy(&r, inputs + size_t(i) * sizeof r, sizeof r);
    AnimationPlayerJobOutput o;
    memset(&o, 0, sizeof o);
    update(r, o);
    memcpy(outputs + size_t(i) * sizeof o, &o, sizeof o);
  }
}

}  // namespace tundra
