/*
 * Mixes playing animations into one pose per blender and writes that pose to scene graph nodes. A
 * crossfade takes an instance from the player and files it under a layer; each update then
 * advances the fades, blends the poses from the highest layer down and releases what has faded
 * out. A link object turns the blended pose into local node transforms, so it has to run after its
 * blender. The manager owns blenders and links as parallel arrays and updates them pair by pair in
 * a job, which it waits for.
 */
#include "engine/animation/animation_blender.h"

#include <cmath>
#include <cstring>

#include "engine/animation/interleaved_animation.h"
#include "engine/renderer/variable_binders.h"
#include "engine/scene/scene_graph.h"
#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/job_manager.h"
#include "foundation/utility/id_string.h"

namespace tundra {

namespace {

// A time (blend time, speed factor) that the blender can count down or multiply with.
bool usable(f32 v) { return std::isfinite(v) && v >= 0.0f; }

// Moves a weight towards 1 over the time left; a completed fade ends at exactly 1.
void fade(f32& weight, f32& time_left, f32 dt) {
  // NO_FADE marks a weight that is at rest; the negated test leaves a NaN time alone as well.
  if (!(time_left < AnimationBlender::NO_FADE))
    return;
  // Dividing what is left by the time left gives a straight ramp: from weight 0 with 0.5 left,
  // steps of 0.1 give 0.2, then 0.2 + 0.8 / 0.4 * 0.1 = 0.4.
  weight += (1.0f - weight) / time_left * dt;
  time_left -= dt;
  // A step longer than the time left overshoots 1. The exact value matters: update releases on an
  // out weight equal to 1, and is_crossfading compares with 1.
  if (time_left <= 0.0f) {
    time_left = AnimationBlender::NO_FADE;
    weight = 1.0f;
  }
}

// The transform of a rotation and a position (row vectors; row 3 the translation). A rotation of
// length 0 counts as unscaled.
Matrix4x4 bone_transform(const Quaternion& q, const Vector3& p) {
  const f32 x = q.x, y = q.y, z = q.z, w = q.w;
  const f32 n = x * x + y * y + z * z + w * w;
  // Dividing by the squared length makes a quaternion of any scale give a pure rotation without a
  // square root: (0, 0, 1, 1) has n = 2 and s = 1, a quarter turn about z.
  const f32 s = n > 0.0f ? 2.0f / n : 1.0f;
  return {{1.0f - s * (y * y + z * z), s * (x * y + w * z), s * (x * z - w * y), 0.0f,  //
           s * (x * y - w * z), 1.0f - s * (x * x + z * z), s * (y * z + w * x), 0.0f,  //
           s * (x * z + w * y), s * (y * z - w * x), 1.0f - s * (x * x + y * y), 0.0f,  //
           p.x, p.y, p.z, 1.0f}};
}

}  // namespace

// Folds one more source into a running average: pose already holds sources of summed weight total,
// and w is the newcomer's weight. The caller adds w to its total afterwards.
void blend_pose(AnimationPose& pose, f32 total, const AnimationPose& source, f32 w) {
  const u32 n = pose.p.size();
  XASSERT(source.p.size() == n && source.q.size() == n && pose.q.size() == n);
  if (!(source.p.size() == n && source.q.size() == n && pose.q.size() == n))
    return;
  // Nothing is blended yet, so whatever pose holds is stale and is overwritten rather than mixed
  // in.
  if (total == 0.0f) {
    for (u32 i = 0; i < n; ++i) {
      pose.q[i] = source.q[i];
      pose.p[i] = source.p[i];
    }
    return;
  }
  // Weights 0.5, 0.3 and 0.2 give t = 0.3 / 0.8 = 0.375, then 0.2 / 1.0 = 0.2; the first source
  // keeps 0.625 * 0.8 = 0.5, its own weight.
  const f32 t = w / (total + w);
  const f32 u = 1.0f - t;
  for (u32 i = 0; i < n; ++i) {
    Vector3& p = pose.p[i];
    const Vector3& sp = source.p[i];
    p = {p.x * u + sp.x * t, p.y * u + sp.y * t, p.z * u + sp.z * t};
    Quaternion a = pose.q[i];
    const Quaternion& b = source.q[i];
    // A quaternion and its negative are the same rotation. Flipping to the same side blends along
    // the shorter way and keeps nearly opposite values from cancelling out.
    if (a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0.0f)
      a = {-a.x, -a.y, -a.z, -a.w};
    Quaternion q = {a.x * u + b.x * t, a.y * u + b.y * t, a.z * u + b.z * t, a.w * u + b.w * t};
    const f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // A zero or NaN length falls through to the identity instead of being divided by.
    if (length > 0.0f)
      q = {q.x / length, q.y / length, q.z / length, q.w / length};
    else
      q = {0.0f, 0.0f, 0.0f, 1.0f};
    pose.q[i] = q;
  }
}

// --- AnimationBlender ------------------------------------------------------------------------

AnimationBlender::AnimationBlender(AnimationPlayer& player, u32 bone_count)
    : _allocator("animation_blender", *default_allocator()),
      _player(&player),
      _bone_count(bone_count),
      _layers(_allocator),
      _has_pose(false),
      _pose(_allocator),
      _root_mode(ROOT_IGNORE),
      _last_id(0) {
  _pose.q.resize(bone_count);
  _pose.p.resize(bone_count);
}

AnimationBlender::~AnimationBlender() {
  // Each entry holds one handle from play, given back here, so the player must outlive the
  // blender.
  for (const BlendLayer& layer : _layers) {
    for (const Crossfade& c : layer.crossfades)
      _player->release(u32(c.handle));
  }
  _layers.set_capacity(0);
  _pose.q.set_capacity(0);
  _pose.p.set_capacity(0);
}

// Starts an animation on a layer and fades out what plays there. Returns an id for the later
// calls, or 0 when the animation is refused; ids count up from 1. An unusable blend time is
// reported and becomes a hard cut.
u32 AnimationBlender::crossfade(const void* animation, u32 layer, f32 blend_time, bool loop) {
  // Blending poses of another size would read past one of them.
  u32 tracks = 0;
  if (animation) {
    f32 length;
    interleaved_animation::read_header(animation, length, tracks);
  }
  if (!animation || tracks != _bone_count) {
    XERROR("AnimationBlender::crossfade: an animation of %u tracks on a blender of %u bones", tracks, _bone_count);
    return 0;
  }
  if (!usable(blend_time)) {
    // A fade that never ends would never release what it fades out.
    XERROR("AnimationBlender::crossfade: the blend time %g is not a finite time of 0 or more", f64(blend_time));
    blend_time = 0.0f;
  }

  // Layers are kept in descending order, which update relies on. With layers 5 and 2, a request
  // for 3 stops at 2 and is inserted before it.
  BlendLayer* target = _layers.begin();
  while (target != _layers.end() && target->layer > layer)
    ++target;
  if (target == _layers.end() || target->layer != layer) {
    target = _layers.insert(target);
    target->layer = layer;
  }

  const i32 handle = i32(_player->play(animation, loop));
  const u32 id = ++_last_id;

  // A cut drops the layer's other animations at once; other layers are untouched.
  if (blend_time == 0.0f) {
    for (const Crossfade& c : target->crossfades)
      _player->release(u32(c.handle));
    target->crossfades.clear();
  } else {
    // Times are only ever shortened, so older entries are gone no later than the new one is fully
    // in. A finished fade-in is restarted harmlessly: its weight is 1 and the ramp adds 0.
    for (Crossfade& c : target->crossfades) {
      if (c.fade_out_time > blend_time)
        c.fade_out_time = blend_time;
      if (c.fade_in_time > blend_time)
        c.fade_in_time = blend_time;
    }
  }

  Crossfade c;
  if (blend_time != 0.0f) {
    c.fade_in_weight = 0.0f;
    c.fade_in_time = blend_time;
  }
  c.handle = handle;
  c.id = id;
  target->crossfades.push_back(c);
  return id;
}

void AnimationBlender::update(f32 dt) {
  for (BlendLayer& layer : _layers) {
    for (Crossfade& c : layer.crossfades) {
      fade(c.fade_in_weight, c.fade_in_time, dt);
      fade(c.fade_out_weight, c.fade_out_time, dt);
      _player->set_delta(u32(c.handle), c.speed * dt);
    }
  }

  // Each layer gets the share of the weight that the layers above it left.
  _has_pose = false;
  f32 remaining = 1.0f;
  f32 total = 0.0f;
  for (const BlendLayer& layer : _layers) {
    f32 layer_sum = 0.0f;
    for (const Crossfade& c : layer.crossfades) {
      // While A fades out for B, A at 1 - 0.2 and B at 0.2 sum to 1, leaving nothing for lower
      // layers. A lone entry at 0.25 leaves them 0.75.
      const f32 w = (c.fade_in_weight - c.fade_out_weight) * remaining;
      if (!(w > 0.0f))
        continue;
      // An instance without a pose is not counted in layer_sum, so its share passes to the layers
      // below.
      const AnimationPose* source = _player->pose(u32(c.handle));
      if (!source)
        continue;
      blend_pose(_pose, total, *source, w);
      layer_sum += w;
      total += w;
      _has_pose = true;
    }
    // Subtracted after the whole layer, so that entries of one layer are scaled by the same
    // remainder.
    remaining -= layer_sum;
  }

  // Releasing comes after blending. Neither index advances on an erase, because the next element
  // has moved into its place.
  for (u32 l = 0; l < _layers.size();) {
    Vector<Crossfade>& crossfades = _layers[l].crossfades;
    for (u32 i = 0; i < crossfades.size();) {
      if (crossfades[i].fade_out_weight == 1.0f) {
        _player->release(u32(crossfades[i].handle));
        crossfades.erase(crossfades.begin() + i);
      } else {
        ++i;
      }
    }
    if (crossfades.empty())
      _layers.erase(_layers.begin() + l);
    else
      ++l;
  }
}

namespace {
// Indexed by the RootMode value, so the order must match the enum; both functions below use 2 as
// the number of names.
const char* const ROOT_MODE_NAMES[] = {"ignore", "delta_update"};
}  // namespace

const char* AnimationBlender::root_mode_name(u32 mode) {
  return mode < 2 ? ROOT_MODE_NAMES[mode] : nullptr;
}

// Leaves mode unchanged when the name is unknown.
bool AnimationBlender::root_mode_of(const char* name, RootMode& mode) {
  for (u32 m = 0; m < 2; ++m) {
    if (strcmp(name, ROOT_MODE_NAMES[m]) == 0) {
      mode = RootMode(m);
      return true;
    }
  }
  return false;
}

bool AnimationBlender::is_crossfading() const {
  for (const BlendLayer& layer : _layers) {
    for (const Crossfade& c : layer.crossfades) {
      // Only an entry fully in and not fading out has a net weight of exactly 1. A new entry with
      // a blend time starts at 0 and so counts before the first update.
      if (c.fade_in_weight - c.fade_out_weight != 1.0f)
        return true;
    }
  }
  return false;
}

// The pointer is into a layer's vector and holds only until entries are added or erased.
AnimationBlender::Crossfade* AnimationBlender::find(u32 id) {
  for (BlendLayer& layer : _layers) {
    for (Crossfade& c : layer.crossfades) {
      if (c.id == id)
        return &c;
    }
  }
  return nullptr;
}

// An unknown id is ignored: an id goes stale when its animation has faded out or was cut.
void AnimationBlender::set_time(u32 id, f32 t) {
  Crossfade* c = find(id);
  if (!c)
    return;
  // A jump of one user must not move the others of a shared instance.
  c->handle = i32(_player->unshare(u32(c->handle)));
  _player->set_time(u32(c->handle), t);
}

// For an unknown id, t and loops keep the values the caller gave them.
void AnimationBlender::time(u32 id, f32& t, i32& loops) const {
  if (const Crossfade* c = find(id))
    _player->time(u32(c->handle), t, loops);
}

void AnimationBlender::set_speed(u32 id, f32 speed) {
  Crossfade* c = find(id);
  if (!c)
    return;
  if (!usable(speed)) {
    XERROR("AnimationBlender::set_speed of animation %u: the speed %g is not a finite factor of 0 or more", id,
           f64(speed));
    return;
  }
  // Users of a shared instance must all advance it by the same delta.
  c->handle = i32(_player->unshare(u32(c->handle)));
  c->speed = speed;
}

// --- AnimationBlenderToSceneGraph -------------------------------------------------------------

AnimationBlenderToSceneGraph::AnimationBlenderToSceneGraph(AnimationBlender& blender, SceneGraph& graph,
                                                           const Vector<String>& bones)
    : _allocator("animation_blender_to_scene_graph", *default_allocator()),
      _blender(&blender),
      _graph(&graph),
      _nodes(_allocator) {
  // Bones without a node are stored too, so that an index here stays equal to the track index in
  // the pose.
  _nodes.set_capacity(bones.size());
  for (const String& bone : bones)
    _nodes.push_back(graph.find(IdString32(bone)));
}

void AnimationBlenderToSceneGraph::update() {
  // With nothing blended, the nodes keep the local poses they had.
  if (!_blender->has_pose())
    return;
  const AnimationPose& pose = _blender->pose();
  const u32 n = _nodes.size() < pose.q.size() ? _nodes.size() : pose.q.size();
  for (u32 i = 0; i < n; ++i) {
    const i32 node = _nodes[i];
    if (node == SceneGraph::NOT_FOUND)
      continue;
    const Matrix4x4 m = bone_transform(pose.q[i], pose.p[i]);
    // Other nodes are overwritten, but the root accumulates: applying one pose twice would move it
    // twice. In the remaining root mode, node 0 is left alone.
    if (i != 0) {
      _graph->node(u32(node)).set_local_pose(m);
    } else if (_blender->root_mode() == AnimationBlender::ROOT_DELTA_UPDATE) {
      // Track 0 carries the root's motion since the last update.
      _graph->node(u32(node)).set_local_pose(binder_math::multiply(m, _graph->local[u32(node)]));
    }
  }
}

// --- AnimationBlenderManager ------------------------------------------------------------------

void animation_blender_job(WorkloadStreams streams) {
  AnimationBlender* const* blenders = static_cast<AnimationBlender* const*>(streams.input(ANIMATION_BLENDER_BLENDERS).data);
  AnimationBlenderToSceneGraph* const* links =
      static_cast<AnimationBlenderToSceneGraph* const*>(streams.input(ANIMATION_BLENDER_LINKS).data);
  const f32* dt = static_cast<const f32*>(streams.input(ANIMATION_BLENDER_DT).data);
  if (!blenders || !links || !dt)
    return;
  const u32 n = streams.count();
  for (u32 i = 0; i < n; ++i) {
    // The link reads the pose its blender has just made, so the order within a pair matters.
    blenders[i]->update(*dt);
    links[i]->update();
  }
}

AnimationBlenderManager::AnimationBlenderManager(AnimationPlayer& player, JobManager& jobs)
    : _allocator("animation_blenders", *default_allocator()),
      _player(&player),
      _blenders(_allocator),
      _links(_allocator),
      _jobs(&jobs),
      _workload("animation_blender_job", 0) {
  _workload.set_kernel(animation_blender_job);
}

AnimationBlenderManager::~AnimationBlenderManager() {
  while (!_blenders.empty())
    destroy(_blenders.back());
  _blenders.set_capacity(0);
  _links.set_capacity(0);
}

// The bone count fixes how many tracks an animation must have to be accepted by crossfade. The
// manager keeps ownership; the blender is given back through destroy.
AnimationBlender* AnimationBlenderManager::create(SceneGraph& graph, const Vector<String>& bones) {
  AnimationBlender* blender = _allocator.make_new<AnimationBlender>(*_player, bones.size());
  AnimationBlenderToSceneGraph* link = _allocator.make_new<AnimationBlenderToSceneGraph>(*blender, graph, bones);
  _blenders.push_back(blender);
  _links.push_back(link);
  return blender;
}

void AnimationBlenderManager::destroy(AnimationBlender* blender) {
  u32 i = 0;
  while (i < _blenders.size() && _blenders[i] != blender)
    ++i;
  if (i == _blenders.size()) {
    XERROR("AnimationBlenderManager::destroy of a blender it does not hold");
    return;
  }
  // The link points at the blender, so it goes first. Both arrays then lose the same index, which
  // keeps the pairs aligned for the job.
  _allocator.make_delete(_links[i]);
  _allocator.make_delete(_blenders[i]);
  _links.erase(_links.begin() + i);
  _blenders.erase(_blenders.begin() + i);
}

void AnimationBlenderManager::update(f32 dt) {
  ProfilerScope scope("animation_blenders");
  const u32 n = _blenders.size();
  if (n == 0)
    return;
  // The inputs are set anew each time because create and destroy can change the arrays' storage
  // and length.
  WorkloadStreams streams = _workload.streams();
  streams.set_input(ANIMATION_BLENDER_BLENDERS, {_blenders.data(), n, sizeof(AnimationBlender*)});
  streams.set_input(ANIMATION_BLENDER_LINKS, {_links.data(), n, sizeof(AnimationBlenderToSceneGraph*)});
  streams.set_input(ANIMATION_BLENDER_DT, {&dt, 1, 0});
  _workload.set_count(n);
  // The job reads dt through a pointer to this function's parameter, so returning before it ends
  // would leave that pointer dangling.
  _jobs->wait(_jobs->run(_workload));
}

}  // namespace tundra
