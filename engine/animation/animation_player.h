#pragma once

#include "engine/animation/animation_job_records.h"
#include "foundation/collection/handle_vector.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/thread/workload.h"
#include "platform/os/critical_section.h"

namespace tundra {

class JobManager;

// A pose of every track of an animation: rotations and positions, one per track (bone).
struct AnimationPose {
  explicit AnimationPose(Allocator& a) : q(a), p(a) {}
  Vector<Quaternion> q;
  Vector<Vector3> p;
};

// One playing animation, possibly shared by several users.
struct AnimationInstance {
  const void* resource;      // the stream; also what sharing compares
  const void* cursor;        // the next unread stream item
  const void* stream_start;  // the sync item, where a loop starts again
  f32 time;
  f32 loops;  // a whole number
  f32 dt;     // the time the next update adds
  u32 track_count;
  Allocator* allocator;
  interleaved_animation::UnpackState* state;
  AnimationPose* pose;
  f32 length;
  bool loop;
  i32 references;
  u32 handle;  // the player's handle of the instance
  // A user steers it apart from the time step (speed, jumps, pause): it is never shared again.
  bool steered;
  // Users disagreed on its delta in one frame; reported once.
  bool disagreed;
};

// Plays compiled animations (interleaved key streams) for a world: users start, steer and release
// them by handle, and once a frame `update` advances every one by the delta its users set and
// evaluates all of them in parallel through the "job_pose_driver" job module's kernel. Every
// operation but `update` takes the player's lock, so users may call from pool threads; `update`
// runs on the main thread while no user does.
class AnimationPlayer {
public:
  explicit AnimationPlayer(JobManager& jobs);
  ~AnimationPlayer();
  AnimationPlayer(const AnimationPlayer&) = delete;
  AnimationPlayer& operator=(const AnimationPlayer&) = delete;

  // Plays the stream: an instance of the same stream and loop flag that is at most 0.2 s in and
  // that no user steers is shared (one more reference), otherwise a new one starts, its pose the
  // stream's first keys (the root as no motion).
  u32 play(const void* resource, bool loop);
  // The handle itself when the instance has one user, otherwise a new instance of its own at the
  // same time, loop count, stream position, decode state and pose (the shared one loses a
  // reference). Users call it before steering an instance apart from the time step (its speed, a
  // jump, a pause): the instance it returns is the caller's alone and is never shared again.
  u32 unshare(u32 handle);
  // Drops one reference; the last one ends the instance.
  void release(u32 handle);
  // The time the next update adds: at least 0, finite, and the same for every user of a shared
  // instance within one frame; a refused delta leaves the pending one. A user whose delta differs
  // from the one another user set this frame gets a warning (once per instance) and the instance
  // keeps the first delta.
  void set_delta(u32 handle, f32 delta);
  // Jumps to t (finite, at least 0); an earlier time starts decoding over from the first keys. A
  // refused time leaves the instance as it was.
  void set_time(u32 handle, f32 t);
  // The instance's time and how often it looped.
  void time(u32 handle, f32& t, i32& loops);
  // The pose the last update wrote (before the first update: the first keys, the root still).
  const AnimationPose* pose(u32 handle);
  // Advances and evaluates every instance. Without its job module the player changes nothing.
  void update();

  u32 size() const { return _animations.size(); }

private:
  // The instance of a live handle, or null after reporting the operation and the handle.
  AnimationInstance* find(u32 handle, const char* operation);
  // find, and null after reporting a time or delta t that is negative or not finite.
  AnimationInstance* find_with_time(u32 handle, const char* operation, const char* what, f32 t);
  // A new instance with its decode state and pose, not started, and its handle.
  AnimationInstance* create(const void* resource, bool loop, u32& handle);
  // Drops one reference to the instance; the last one frees it and its handle.
  void release_instance(AnimationInstance* instance);

  TraceAllocator _allocator;
  HandleVector<AnimationInstance*> _animations;
  JobManager* _jobs;
  Workload _workload;
  u32 _job;
  CriticalSection _lock;
};

}  // namespace tundra
