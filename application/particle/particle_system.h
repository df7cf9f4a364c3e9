#pragma once

#include "application/particle/channel_view.h"
#include "application/particle/particles_resource.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"

namespace tundra {

class BillboardVisualizer;
class JobManager;
class ParticleSystem;
class LineObject;
class ParticleRequests;
class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderResourceContext;
class RenderResourceSet;
class RenderWorld;

// The particles of one cloud of a running system: this header, then (at data_offset) one array
// per channel, channel after channel, and (at state_offset) the simulators' state. The block is
// 16-byte aligned and zero-filled when made.
struct CloudInstance {
  const CloudRecord* cloud;
  u32 count;         // live particles
  u32 data_offset;   // bytes from the block's start
  u32 state_offset;  // bytes from the block's start
  u32 padding;

  u8* data() { return reinterpret_cast<u8*>(this) + data_offset; }
  u8* state() { return reinterpret_cast<u8*>(this) + state_offset; }
  ChannelView view() { return {data(), count, cloud->capacity, &cloud->channels}; }
};

namespace particle_world_job {
// Updates the systems by dt as the workload "particle_world_job", one or more systems a chunk,
// and waits for it; without a job manager, one after the other.
void run(JobManager* jobs, ParticleSystem* const* systems, u32 count, f32 dt);
}  // namespace particle_world_job

namespace cloud {

// Makes a cloud's instance from the allocator (16-byte aligned, zeroed).
CloudInstance* create_instance(const CloudRecord& record, Allocator& a);
// Makes up to n particles at the end (as many as the capacity leaves room for) and runs the
// cloud's initializers over them; `pose` places them together with the cloud's own transform.
void spawn(CloudInstance& c, const Matrix4x4& pose, const Vector3& velocity, u32 n, u32& random);
// Runs the cloud's simulators in list order; their events are appended to `events`.
void update(CloudInstance& c, f32 dt, f32 t, const Matrix4x4& pose, const Vector3& velocity, Vector<u8>& events);

}  // namespace cloud

// A material of the effect's "material" resource as the render side knows it: the name id and the
// handle of its render twin in the world.
struct MaterialBinding {
  u32 name;
  u32 handle;
};

// One running instance of a "particles" effect, on the render thread. It owns the particles of
// each cloud and a visualizer per visualizer record; every update ages it, runs the clouds'
// simulators, makes the particles their spawn events ask for (first simulated in the next
// update) and hands grid samples and debug lines to the world as requests. Its update may run on
// any pool thread; everything else runs on the render thread.
class ParticleSystem {
public:
  // `effect` is a checked "particles" resource; `materials` the render twins of its material
  // resource (copied); `requests` the world's request buffer (may be null). With a world and a
  // resource context, the visualizers make their render resources; without, they only write
  // vertices.
  ParticleSystem(Allocator& a, const void* effect, const Matrix4x4& pose, u32 effect_id, RenderResourceContext* rc,
                 const MaterialBinding* materials, u32 material_count, RenderWorld* world, ParticleRequests* requests);
  // The render resources must have been released (release_resources) before.
  ~ParticleSystem();
  ParticleSystem(const ParticleSystem&) = delete;
  ParticleSystem& operator=(const ParticleSystem&) = delete;

  void update(f32 dt);
  // Each visualizer fills its vertices through the camera and draws.
  void render(RenderContext& context, const RenderCamera& camera, RenderDevice& device, const RenderResourceSet& resources);
  // A cross at every live particle's first vector3 channel.
  void debug_draw(LineObject& lines);
  void release_resources(RenderResourceContext& rc);

  // Past its life time: elapsed > life time; an effect whose life time is not above 0 (or not a
  // number) lives for one update.
  bool is_expired() const;
  // The age over the life time, within [0, 1]; 1 for a life time that is not above 0.
  f32 normalized_time() const;

  // Copies a world's answer to a grid sample request into the grid it names: `record` is the
  // index of a grid_collision simulator in cloud `cloud`, and `n` must be its points per side.
  // False (nothing written) when the system has no such grid.
  bool fill_grid(u32 cloud, u32 record, u32 n, const f32* heights);

  // The bytes a system of the effect (a checked "particles" resource) holds for its particles:
  // each cloud's particles and simulator state, and each billboard's vertices.
  static u64 storage_bytes(const void* effect);
  // What the systems alive in the process hold so, all worlds together.
  static u64 live_storage_bytes();
  // The systems alive in the process, all worlds together, that run the effect.
  static u32 live_systems_of(const void* effect);

  const void* effect() const { return _effect; }
  f32 life_time() const;
  u32 effect_id() const { return _effect_id; }
  const Matrix4x4& pose() const { return _pose; }
  void set_pose(const Matrix4x4& pose) { _pose = pose; }
  bool spawning() const { return _spawning; }
  void set_spawning(bool spawning) { _spawning = spawning; }
  f32 elapsed() const { return _elapsed; }
  u32 random() const { return _random; }
  const Vector<MaterialBinding>& materials() const { return _materials; }
  const Vector<CloudInstance*>& clouds() const { return _clouds; }
  const Vector<BillboardVisualizer*>& visualizers() const { return _visualizers; }

private:
  void forward_events(const Vector<u8>& events);
  // The grid sample request of a grid event: which cloud and simulator record hold the grid.
  void request_grid_sample(const u8* grid_address, f32 height);

  Allocator& _allocator;
  const u8* _effect;
  Matrix4x4 _pose;
  Vector3 _velocity = {0.f, 0.f, 0.f};
  u32 _effect_id;
  Vector<CloudInstance*> _clouds;
  Vector<BillboardVisualizer*> _visualizers;
  f32 _elapsed = 0.f;
  u32 _random;
  bool _spawning = true;
  bool _updated = false;
  Vector<MaterialBinding> _materials;
  ParticleRequests* _requests;
  u64 _storage_bytes;
  // In the list of the systems alive in the process (live_systems_of).
  ParticleSystem* _previous_alive = nullptr;
  ParticleSystem* _next_alive = nullptr;
};

}  // namespace tundra
