/*
 * Reference-counted instances stand behind the handles users hold: play hands one out, unshare
 * splits a copy off a shared one, and release ends it with the last reference. Between updates,
 * set_delta and set_time only record where an instance should go, while the pose stays as it was.
 * Once a frame, update adds the pending deltas, gives the kernel one input record per instance and
 * copies time, loop count and cursor back from the outputs. The kernel writes poses and decode
 * state in place through pointers in those records, so instances must not come or go while it
 * runs.
 */
#include "engine/animation/animation_player.h"

#include <cmath>
#include <cstring>

#include "engine/animation/interleaved_animation.h"
#include "foundation/error/log.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/dll_repository.h"
#include "foundation/thread/job_manager.h"

namespace tundra {

namespace {

namespace ia = interleaved_animation;

// Instances started this close to each other share one evaluation.
constexpr f32 SHARE_TIME = 0.2f;

// Holds the critical section until the end of the scope, so each early return leaves it. The
// private helpers do not lock by themselves; the public operations that call them already hold it.
class Lock {
public:
  explicit Lock(CriticalSection& cs) : _cs(cs) { _cs.enter(); }
  ~Lock() { _cs.leave(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

private:
  CriticalSection& _cs;
};

// The first keys of every track, with the root as the kernel writes a root that did not move.
void first_pose(const ia::UnpackState& state, AnimationPose& pose) {
  for (u32 i = 0; i < state.track_count; ++i) {
    pose.p[i] = ia::evaluate_track_position(state, i);
    pose.q[i] = ia::evaluate_track_rotation(state, i);
  }
  if (state.track_count > 0) {
    // Track 0 was evaluated with the others and is overwritten here. The rotation goes through
    // quaternion_from_matrix instead of being spelled out, so its components are exactly what that
    // function makes of the identity.
    Matrix4x4 identity = {};
    identity.v[0] = identity.v[5] = identity.v[10] = identity.v[15] = 1.0f;
    pose.p[0] = {0.0f, 0.0f, 0.0f};
    quaternion_from_matrix(pose.q[0], identity);
  }
}

}  // namespace

AnimationPlayer::AnimationPlayer(JobManager& jobs)
    : _allocator("animation_player", *default_allocator()),
      _animations(_allocator),
      _jobs(&jobs),
      _workload("animation_player_job", 0),
      _job(dll_repository().index("job_pose_driver")) {}

AnimationPlayer::~AnimationPlayer() {
  while (_animations.size() > 0) {
    // Handles are not needed any more: drop every instance whatever its references.
    AnimationInstance* instance = *(_animations.end() - 1);
    // With the count at 1, release_instance reaches 0 and removes the entry. A shared instance
    // would otherwise stay in the vector and the loop would not end.
    instance->references = 1;
    release_instance(instance);
  }
}

AnimationInstance* AnimationPlayer::find(u32 handle, const char* operation) {
  if (!_animations.has(handle)) {
    XERROR("AnimationPlayer::%s of handle %u, which plays nothing", operation, handle);
    return nullptr;
  }
  return _animations[handle];
}

AnimationInstance* AnimationPlayer::find_with_time(u32 handle, const char* operation, const char* what, f32 t) {
  AnimationInstance* a = find(handle, operation);
  if (a && !(std::isfinite(t) && t >= 0.0f)) {
    XERROR("AnimationPlayer::%s of handle %u: the %s %g is not a finite time of 0 or more", operation, handle, what,
           f64(t));
    return nullptr;
  }
  return a;
}

// The cursor and the key windows are left unset: play fills them from the sync item, unshare from
// the instance it copies.
AnimationInstance* AnimationPlayer::create(const void* resource, bool loop, u32& handle) {
  AnimationInstance* a = _allocator.make_new<AnimationInstance>();
  a->resource = resource;
  a->stream_start = ia::read_header(resource, a->length, a->track_count);
  a->time = 0.0f;
  a->loops = 0.0f;
  a->dt = 0.0f;
  a->allocator = &_allocator;
  a->state = ia::create_unpack_state(_allocator, a->track_count);
  a->pose = _allocator.make_new<AnimationPose>(_allocator);
  a->pose->q.resize(a->track_count);
  a->pose->p.resize(a->track_count);
  a->loop = loop;
  a->references = 1;
  a->steered = false;
  a->disagreed = false;
  // The slot is taken first and filled after. The instance also keeps its handle, so that
  // release_instance can remove it without a search.
  handle = _animations.add();
  _animations[handle] = a;
  a->handle = handle;
  return a;
}

void AnimationPlayer::release_instance(AnimationInstance* a) {
  if (--a->references > 0)
    return;
  _animations.remove(a->handle);
  // The pose is an object with vectors of its own and needs its destructor, whereas the state and
  // its windows are one plain block.
  _allocator.make_delete(a->pose);
  _allocator.deallocate(a->state);
  _allocator.make_delete(a);
}

u32 AnimationPlayer::play(const void* resource, bool loop) {
  Lock lock(_lock);
  for (AnimationInstance* a : _animations) {
    // An instance at 0.15 s is joined, one at 0.25 s is not. Steered ones are passed over because
    // a newcomer would inherit a foreign speed or pause.
    if (a->resource == resource && a->loop == loop && a->time <= SHARE_TIME && !a->steered) {
      ++a->references;
      return a->handle;
    }
  }
  u32 handle;
  AnimationInstance* a = create(resource, loop, handle);
  a->cursor = ia::unpack_sync(*a->state, a->stream_start);
  first_pose(*a->state, *a->pose);
  return handle;
}

u32 AnimationPlayer::unshare(u32 handle) {
  Lock lock(_lock);
  AnimationInstance* shared = find(handle, "unshare");
  if (!shared)
    return handle;
  if (shared->references == 1) {
    shared->steered = true;
    return handle;
  }
  u32 own;
  // Creating an instance may move the vector's entries, but shared points to the instance itself
  // and stays valid.
  AnimationInstance* a = create(shared->resource, shared->loop, own);
  a->cursor = shared->cursor;
  a->time = shared->time;
  a->loops = shared->loops;
  a->dt = shared->dt;  // the delta already set this frame still moves the copy
  // The windows follow the state's header in its block: both are copied as one.
  memcpy(static_cast<void*>(a->state), shared->state,
         sizeof(ia::UnpackState) + size_t(a->track_count) * sizeof(ia::TrackKeys));
  // The copy brought along the pointer to the other instance's windows. Without this line both
  // would decode into the same keys.
  a->state->keys = reinterpret_cast<ia::TrackKeys*>(a->state + 1);
  a->pose->q = shared->pose->q;
  a->pose->p = shared->pose->p;
  a->steered = true;
  // The count was at least 2 here, so it cannot reach 0 and nothing has to be freed.
  --shared->references;
  return own;
}

void AnimationPlayer::release(u32 handle) {
  Lock lock(_lock);
  if (AnimationInstance* a = find(handle, "release"))
    release_instance(a);
}

void AnimationPlayer::set_delta(u32 handle, f32 delta) {
  Lock lock(_lock);
  AnimationInstance* a = find_with_time(handle, "set_delta", "delta", delta);
  if (!a)
    return;
  // A pending 0 counts as not set: after 0 a delta of 0.016 is taken, but after 0.016 a delta of 0
  // is a disagreement.
  if (a->dt != 0.0f && a->dt != delta) {
    // Users of a shared instance advance it together: the first delta of the frame holds.
    if (!a->disagreed)
      log_warning("AnimationPlayer",
                  "set_delta of handle %u: %g differs from the delta %g another user of the instance set this "
                  "frame; the instance keeps %g (unshare it before steering it)",
                  handle, f64(delta), f64(a->dt), f64(a->dt));
    a->disagreed = true;
    return;
  }
  a->dt = delta;
}

void AnimationPlayer::set_time(u32 handle, f32 t) {
  Lock lock(_lock);
  AnimationInstance* a = find_with_time(handle, "set_time", "time", t);
  if (!a)
    return;
  // The windows hold only the newest keys and cannot go back, so an earlier time decodes again
  // from the sync item. For a later time the cursor stays and the next update reads on from it.
  if (t < a->time)
    a->cursor = ia::unpack_sync(*a->state, a->stream_start);
  a->time = t;
}

void AnimationPlayer::time(u32 handle, f32& t, i32& loops) {
  Lock lock(_lock);
  const AnimationInstance* a = find(handle, "time");
  t = a ? a->time : 0.0f;
  loops = a ? i32(a->loops) : 0;
}

// The lock covers the lookup only. The pointer lasts as long as the instance, and update writes
// into the pose behind it.
const AnimationPose* AnimationPlayer::pose(u32 handle) {
  Lock lock(_lock);
  const AnimationInstance* a = find(handle, "pose");
  return a ? a->pose : nullptr;
}

void AnimationPlayer::update() {
  ProfilerScope scope("AnimationPlayer::update");
  // A missing module was reported when the player was made.
  DllRepository& modules = dll_repository();
  if (!modules.loaded(_job))
    return;
  const u32 n = _animations.size();
  if (n == 0)
    return;
  TempAllocator ta;
  Vector<AnimationPlayerJobInput> inputs(ta);
  Vector<AnimationPlayerJobOutput> outputs(ta);
  inputs.resize(n);
  outputs.resize(n);
  u32 i = 0;
  for (AnimationInstance* a : _animations) {
    a->time += a->dt;
    // Clearing the delta opens the next frame: the first set_delta after this holds again, and an
    // instance nobody advances stands still.
    a->dt = 0.0f;
    AnimationPlayerJobInput& r = inputs[i++];
    r.time = a->time;
    r.length = a->length;
    r.loop = a->loop ? 1 : 0;
    r.loops = i32(a->loops);
    r.track_count = a->track_count;
    r.cursor = a->cursor;
    r.stream_start = a->stream_start;
    r.rotations = a->pose->q.data();
    r.positions = a->pose->p.data();
    r.state = a->state;
  }
  _workload.set_kernel(modules.kernel(_job));
  _workload.set_count(n);
  _workload.streams().set_input(ANIMATION_PLAYER_INPUT, {inputs.data(), n, sizeof(AnimationPlayerJobInput)});
  _workload.streams().set_output(ANIMATION_PLAYER_OUTPUT, {outputs.data(), n, sizeof(AnimationPlayerJobOutput)});
  // The wait must come before the records are read, and before the temporary allocator that holds
  // them goes out of scope.
  _jobs->wait(_jobs->run(_workload));
  i = 0;
  // Output i belongs to instance i because both loops walk the same unchanged vector.
  for (AnimationInstance* a : _animations) {
    const AnimationPlayerJobOutput& o = outputs[i++];
    a->time = o.time;
    a->loops = f32(o.loops);
    a->cursor = o.cursor;
  }
}

}  // namespace tundra
