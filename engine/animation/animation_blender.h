#pragma once

#include <cfloat>

#include "engine/animation/animation_player.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/thread/workload.h"

namespace tundra {

class JobManager;
class SceneGraph;

// Mixes the animations of one unit. Animations play on the world's AnimationPlayer in numbered
// layers; starting one on a layer (crossfade) fades out what the layer played while the new one
// fades in. Each update advances every animation by its speed times the time step and blends the
// poses: the highest layer first, each layer getting only the weight the layers above it left.
// Animations whose fade-out completed are released on the player.
//
// Everything but `update` runs on the main thread outside the blender workload; `update` runs on
// one pool thread at a time and shares only the player (whose calls take its lock).
class AnimationBlender {
public:
  // What the link does with bone 0, the unit's root.
  enum RootMode : u32 {
    ROOT_IGNORE = 0,        // bone 0 is never written
    ROOT_DELTA_UPDATE = 1,  // the root's motion since the last update accumulates in node 0
  };

  // "Not fading": the time left of a fade that does not run.
  static constexpr f32 NO_FADE = FLT_MAX;

  // One animation of a layer. Its weight is fade_in_weight - fade_out_weight.
  struct Crossfade {
    f32 fade_in_weight = 1.0f;
    f32 fade_in_time = NO_FADE;  // seconds left
    f32 fade_out_weight = 0.0f;
    f32 fade_out_time = NO_FADE;
    i32 handle = -1;  // on the player
    u32 id = 0;
    f32 speed = 1.0f;  // factor on the time step
  };

  struct BlendLayer {
    explicit BlendLayer(Allocator& a) : crossfades(a) {}
    u32 layer = 0;
    Vector<Crossfade> crossfades;  // in the order started
  };

  AnimationBlender(AnimationPlayer& player, u32 bone_count);
  // Releases every animation on the player.
  ~AnimationBlender();
  AnimationBlender(const AnimationBlender&) = delete;
  AnimationBlender& operator=(const AnimationBlender&) = delete;

  // Starts the animation stream on the layer and returns its id (1, 2, ... per blender). With a
  // blend time of 0 the layer's other animations are released and the new one has full weight at
  // once; otherwise it fades in over the blend time while the others fade out within it. A
  // stream whose track count is not the bone count is refused, returning 0 and playing nothing; a
  // blend time that is negative or not finite is refused and counts as 0.
  u32 crossfade(const void* animation, u32 layer, f32 blend_time, bool loop);
  // Fades, advances every animation by speed x dt and blends the pose; then releases the animations
  // that faded out and drops empty layers.
  void update(f32 dt);
  // Whether any animation's weight differs from exactly 1.
  bool is_crossfading() const;
  // The player's time of the animation with that id (jumping it back decodes from its start);
  // an animation shared with other users is unshared first. Unknown ids change nothing.
  void set_time(u32 id, f32 t);
  // The player's time and loop count; unknown ids leave both outputs as they were.
  void time(u32 id, f32& t, i32& loops) const;
  // The animation's speed factor; it is unshared first. A speed that is negative or not finite is
  // refused and the speed stays. Unknown ids change nothing.
  void set_speed(u32 id, f32 speed);

  u32 bone_count() const { return _bone_count; }
  const Vector<BlendLayer>& layers() const { return _layers; }
  // Set by update when any animation contributed; the pose is then the blend of this update.
  bool has_pose() const { return _has_pose; }
  const AnimationPose& pose() const { return _pose; }
  u32 root_mode() const { return _root_mode; }
  void set_root_mode(RootMode mode) { _root_mode = mode; }
  // The names scripts give the root modes, "ignore" and "delta_update": the mode's name, or null
  // for a value that is no mode; the mode of a name, false for a name that is none.
  static const char* root_mode_name(u32 mode);
  static bool root_mode_of(const char* name, RootMode& mode);

private:
  Crossfade* find(u32 id);
  const Crossfade* find(u32 id) const { return const_cast<AnimationBlender*>(this)->find(id); }

  TraceAllocator _allocator;
  AnimationPlayer* _player;
  u32 _bone_count;
  Vector<BlendLayer> _layers;  // in descending order of layer number
  bool _has_pose;
  AnimationPose _pose;
  u32 _root_mode;
  u32 _last_id;
};

// Blends `source` into `pose`, `total` being the weight already in the pose and `w` the source's:
// the first contribution (total 0) is copied, each further one mixed in by w / (total + w),
// positions linearly and rotations by normalised linear interpolation in one hemisphere (a zero
// result is the identity). Poses of different sizes are fatal and leave the pose as it was.
void blend_pose(AnimationPose& pose, f32 total, const AnimationPose& source, f32 w);

// Writes a blender's pose into a unit's scene graph as the local transforms of its bones' nodes.
class AnimationBlenderToSceneGraph {
public:
  // Each bone's node is the graph's first node of that name; a bone the graph lacks is skipped.
  AnimationBlenderToSceneGraph(AnimationBlender& blender, SceneGraph& graph, const Vector<String>& bones);
  AnimationBlenderToSceneGraph(const AnimationBlenderToSceneGraph&) = delete;
  AnimationBlenderToSceneGraph& operator=(const AnimationBlenderToSceneGraph&) = delete;

  // Nothing while the blender has no pose. Bone 0 follows the root mode: not written, or its
  // node's local transform is multiplied by the bone's transform (root motion accumulates).
  void update();

  const Vector<i32>& nodes() const { return _nodes; }
  AnimationBlender& blender() const { return *_blender; }

private:
  TraceAllocator _allocator;
  AnimationBlender* _blender;
  SceneGraph* _graph;
  Vector<i32> _nodes;  // per bone, or SceneGraph::NOT_FOUND
};

// Uids of the blender workload's streams.
enum AnimationBlenderStream : i32 {
  ANIMATION_BLENDER_BLENDERS = 0,  // AnimationBlender* per item
  ANIMATION_BLENDER_LINKS = 1,     // AnimationBlenderToSceneGraph* per item
  ANIMATION_BLENDER_DT = 2,        // one f32 for every item (stride 0)
};

// The workload kernel: blender i of the chunk updates, then its link.
void animation_blender_job(WorkloadStreams streams);

// A world's blenders with their links to the units' graphs, all updated once a frame as one
// workload ("animation_blender_job").
class AnimationBlenderManager {
public:
  AnimationBlenderManager(AnimationPlayer& player, JobManager& jobs);
  // Destroys the blenders still held.
  ~AnimationBlenderManager();
  AnimationBlenderManager(const AnimationBlenderManager&) = delete;
  AnimationBlenderManager& operator=(const AnimationBlenderManager&) = delete;

  // A blender of one bone per name (the unit's "bones" resource) linked to the graph.
  AnimationBlender* create(SceneGraph& graph, const Vector<String>& bones);
  // Destroys the blender and its link; the others keep their order. A blender this manager does
  // not hold is fatal and nothing is removed.
  void destroy(AnimationBlender* blender);
  // Updates every blender and then its link, in parallel, and waits.
  void update(f32 dt);

  u32 size() const { return _blenders.size(); }

private:
  TraceAllocator _allocator;
  AnimationPlayer* _player;
  Vector<AnimationBlender*> _blenders;
  Vector<AnimationBlenderToSceneGraph*> _links;  // link i belongs to blender i
  JobManager* _jobs;
  Workload _workload;
};

}  // namespace tundra
