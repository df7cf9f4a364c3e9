/*
 * Runs a particle effect: makes the clouds' storage from the compiled records, simulates them,
 * carries out the events they raise and draws them. The effect is read in place by cursors that
 * walk from cloud to cloud and through each cloud's lists, so it must outlive its systems. An
 * update simulates the clouds first and only then handles the gathered events, which spawn
 * particles or go out as requests; sampled grid heights are written back through fill_grid. Living
 * systems share a byte total and a linked list, which are kept up by the constructor and
 * destructor.
 */
#include "application/particle/particle_system.h"

#include <atomic>
#include <cstring>

#include "application/particle/billboard_visualizer.h"
#include "application/particle/initializers.h"
#include "application/particle/particle_world.h"
#include "application/particle/simulators.h"
#include "application/world/collision_grid.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/line_object.h"
#include "engine/renderer/variable_binders.h"
#include "foundation/error/error.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/thread/job_manager.h"

namespace tundra {

namespace {

// Particle data begins after the instance, rounded up to 16 because Float4 needs that alignment:
// an instance of 40 bytes would give (40 + 15) & ~15 = 48.
constexpr u32 DATA_OFFSET = (sizeof(CloudInstance) + 15) & ~15u;
constexpr u32 BILLBOARD = 0;
constexpr u32 DEBUG_CROSS_COLOR = 0xFFFFFF00u;
constexpr f32 DEBUG_CROSS_HALF_LENGTH = 0.1f;

const CloudRecord& cloud_at(const u8* cursor) { return *reinterpret_cast<const CloudRecord*>(cursor); }
// List offsets count from the first byte of the cloud's own record, not from the start of the
// effect.
const u8* list(const CloudRecord& c, u32 offset) { return reinterpret_cast<const u8*>(&c) + offset; }

// Combines the cloud's own transform with the given pose. The argument order matters, as a matrix
// product does not commute.
Matrix4x4 cloud_world(const CloudRecord& c, const Matrix4x4& pose) {
  Matrix4x4 transform;
  memcpy(transform.v, c.transform, sizeof transform.v);
  return binder_math::multiply(transform, pose);
}

}  // namespace

namespace cloud {

// Lays out one block as instance, channel arrays, then simulator state, so a single deallocate
// frees a cloud. With a stride of 36 and a capacity of 100, the state begins 3600 bytes after
// DATA_OFFSET. The record is kept by pointer, not copied.
CloudInstance* create_instance(const CloudRecord& record, Allocator& a) {
  // The load check keeps particles and state below 2^31 bytes.
  const u64 bytes = DATA_OFFSET + u64(record.channels.stride) * record.capacity + record.simulator_state_size;
  void* block = a.allocate(u32(bytes), 16);
  // The zeros are relied on: the cloud starts with no particles, and a grid simulator's address
  // reads as null until its first update.
  memset(block, 0, bytes);
  CloudInstance* c = static_cast<CloudInstance*>(block);
  c->cloud = &record;
  c->data_offset = DATA_OFFSET;
  c->state_offset = u32(DATA_OFFSET + u64(record.channels.stride) * record.capacity);
  return c;
}

void spawn(CloudInstance& c, const Matrix4x4& pose, const Vector3& velocity, u32 n, u32& random) {
  const CloudRecord& r = *c.cloud;
  // Clamps the request to the free slots: with a capacity of 100 and 95 alive, a request for 10
  // makes 5. Comparing with the difference avoids an overflow of count + n, and needs count never
  // to exceed the capacity.
  const u32 made = n < r.capacity - c.count ? n : r.capacity - c.count;
  if (made == 0)
    return;
  // The count goes up before the initializers run, because they find the new particles as the last
  // ones below view.count.
  c.count += made;
  const Matrix4x4 world = cloud_world(r, pose);
  const ChannelView view = c.view();
  const u8* cursor = list(r, r.initializer_offset);
  for (u32 i = 0; i < r.initializer_count; ++i)
    initializers::run(cursor, view, made, world, velocity, random);
}

void update(CloudInstance& c, f32 dt, f32 t, const Matrix4x4& pose, const Vector3& velocity, Vector<u8>& events) {
  const CloudRecord& r = *c.cloud;
  const Matrix4x4 world = cloud_world(r, pose);
  // The view is a copy, so particles killed by a simulator lower only view.count. Later simulators
  // in the list see the lowered count, and the cloud gets it after the loop.
  ChannelView view = c.view();
  const u8* cursor = list(r, r.simulator_offset);
  u8* state = c.state();
  for (u32 i = 0; i < r.simulator_count; ++i)
    simulators::run(cursor, state, view, dt, t, world, velocity, events);
  c.count = view.count;
}

}  // namespace cloud

namespace particle_world_job {

namespace {

enum Stream : i32 { SYSTEMS = 0, DELTA_TIME = 1 };

// Updates the systems of one chunk of the workload. The time step is one value shared by every
// item, so it is read once from the start of its stream.
void kernel(WorkloadStreams streams) {
  const WorkloadStream& systems = streams.input(SYSTEMS);
  f32 dt;
  memcpy(&dt, streams.input(DELTA_TIME).data, sizeof dt);
  for (u32 i = 0; i < streams.count(); ++i) {
    ParticleSystem* s;
    memcpy(&s, static_cast<const u8*>(systems.data) + i * systems.stride, sizeof s);
    s->update(dt);
  }
}

}  // namespace

// Updates the systems, in the calling thread when there is no job manager. A system must be listed
// once only, since two items could update it at the same time.
void run(JobManager* jobs, ParticleSystem* const* systems, u32 count, f32 dt) {
  if (count == 0)
    return;
  if (!jobs) {
    for (u32 i = 0; i < count; ++i)
      systems[i]->update(dt);
    return;
  }
  Workload w("particle_world_job", 0);
  w.set_kernel(kernel);
  w.set_count(count);
  // The const_cast only fits the stream's pointer type: the kernel reads the array and does not
  // write to it.
  w.streams().set_input(SYSTEMS, {const_cast<ParticleSystem**>(systems), count, sizeof(ParticleSystem*)});
  w.streams().set_input(DELTA_TIME, {&dt, 1, 0});
  // Systems differ widely in cost: small chunks let idle threads take the rest.
  const WorkloadSplit split(w, 1);
  // Waiting here is required, because the workload, the split and dt live on this stack frame and
  // the job reads them.
  jobs->wait(jobs->run(w, &split));
}

}  // namespace particle_world_job

namespace {
std::atomic<u64> g_live_storage_bytes{0};
// The systems alive, linked through themselves: made and freed on render threads, counted by the
// main thread when a reload asks what its new data would be made for.
CriticalSection g_alive_lock;
ParticleSystem* g_first_alive = nullptr;
}  // namespace

// Adds up what the constructor would allocate for clouds and staging vertices, without making
// anything. The cloud term repeats the sum in create_instance, so the two must change together. A
// billboard with a 24-byte vertex in a cloud of 100 adds 2400 bytes.
u64 ParticleSystem::storage_bytes(const void* effect) {
  const u8* e = static_cast<const u8*>(effect);
  u32 cloud_count;
  memcpy(&cloud_count, e + 4, 4);
  u64 bytes = 0;
  const u8* cursor = e + particles_resource::EFFECT_HEADER_SIZE;
  for (u32 i = 0; i < cloud_count; ++i) {
    const CloudRecord& r = cloud_at(cursor);
    bytes += DATA_OFFSET + u64(r.channels.stride) * r.capacity + r.simulator_state_size;
    const u8* v = list(r, r.visualizer_offset);
    for (u32 k = 0; k < r.visualizer_count; ++k) {
      u32 kind;
      memcpy(&kind, v, 4);
      const BillboardRecord& record = *reinterpret_cast<const BillboardRecord*>(v + 4);
      if (kind == BILLBOARD)
        bytes += u64(record.stride) * r.capacity;
      // end counts from the record, which begins after the 4-byte kind word, so both are needed to
      // reach the next visualizer.
      v += 4 + record.end;
    }
    cursor += r.size;
  }
  return bytes;
}

// Relaxed order is enough because the total is a plain figure that no other data depends on.
u64 ParticleSystem::live_storage_bytes() { return g_live_storage_bytes.load(std::memory_order_relaxed); }

// Counts by address, so an equal effect loaded elsewhere does not match. The lock keeps systems
// from being linked or unlinked during the walk.
u32 ParticleSystem::live_systems_of(const void* effect) {
  ScopedLock lock(&g_alive_lock);
  u32 n = 0;
  for (const ParticleSystem* s = g_first_alive; s; s = s->_next_alive)
    n += s->_effect == effect ? 1 : 0;
  return n;
}

// Builds the clouds and billboards in the order of the records; the index in _clouds is the cloud
// number that events and grid requests use. The material bindings are copied, but the effect is
// only pointed to.
ParticleSystem::ParticleSystem(Allocator& a, const void* effect, const Matrix4x4& pose, u32 effect_id,
                               RenderResourceContext* rc, const MaterialBinding* materials, u32 material_count,
                               RenderWorld* world, ParticleRequests* requests)
    : _allocator(a),
      _effect(static_cast<const u8*>(effect)),
      _pose(pose),
      _effect_id(effect_id),
      _clouds(a),
      _visualizers(a),
      _random(particle_tools::next_random()),
      _materials(a),
      _requests(requests),
      _storage_bytes(storage_bytes(effect)) {
  g_live_storage_bytes.fetch_add(_storage_bytes, std::memory_order_relaxed);
  {
    // The system is linked in at the head once _effect is set, because live_systems_of may read it
    // as soon as the lock is released.
    ScopedLock lock(&g_alive_lock);
    _next_alive = g_first_alive;
    if (_next_alive)
      _next_alive->_previous_alive = this;
    g_first_alive = this;
  }
  _materials.resize(material_count);
  if (material_count)
    memcpy(_materials.data(), materials, material_count * sizeof(MaterialBinding));
  u32 cloud_count;
  memcpy(&cloud_count, _effect + 4, 4);
  _clouds.set_capacity(cloud_count);
  const u8* cursor = _effect + particles_resource::EFFECT_HEADER_SIZE;
  for (u32 i = 0; i < cloud_count; ++i) {
    const CloudRecord& r = cloud_at(cursor);
    CloudInstance* instance = cloud::create_instance(r, a);
    _clouds.push_back(instance);
    const u8* v = list(r, r.visualizer_offset);
    for (u32 k = 0; k < r.visualizer_count; ++k) {
      u32 kind;
      memcpy(&kind, v, 4);
      const BillboardRecord& record = *reinterpret_cast<const BillboardRecord*>(v + 4);
      if (kind == BILLBOARD) {
        BillboardVisualizer* b = a.make_new<BillboardVisualizer>(record, a);
        _visualizers.push_back(b);
        // Without a world or a resource context, the billboard gets only the part of its setup
        // that needs no renderer.
        if (world && rc)
          b->setup(*instance, *rc, _materials, *world);
        else
          b->attach(*instance);
      }
      v += 4 + record.end;
    }
    cursor += r.size;
  }
}

// Takes off the same stored byte count that the constructor added, so the total balances.
// Release_resources must have been called before, as the billboards require it.
ParticleSystem::~ParticleSystem() {
  g_live_storage_bytes.fetch_sub(_storage_bytes, std::memory_order_relaxed);
  {
    // A system with no previous one is the head, so its removal moves g_first_alive instead of a
    // neighbour's link.
    ScopedLock lock(&g_alive_lock);
    (_previous_alive ? _previous_alive->_next_alive : g_first_alive) = _next_alive;
    if (_next_alive)
      _next_alive->_previous_alive = _previous_alive;
  }
  // The instances are raw blocks and are just deallocated, while the visualizers came from
  // make_new and need make_delete to run their destructors.
  for (CloudInstance* c : _clouds)
    _allocator.deallocate(c);
  for (BillboardVisualizer* v : _visualizers)
    _allocator.make_delete(v);
}

f32 ParticleSystem::life_time() const {
  f32 life;
  memcpy(&life, _effect, 4);
  return life;
}

f32 ParticleSystem::normalized_time() const {
  const f32 life = life_time();
  // A life time of 0, below or NaN would give no meaningful age (and NaN to the curves).
  if (!(life > 0.f))
    return 1.f;
  // With a life of 4, an elapsed time of 3 gives 0.75, and 5 is held at 1.
  const f32 t = _elapsed / life;
  return t < 0.f ? 0.f : t > 1.f ? 1.f : t;
}

// A system without a positive life time expires after its first update, so it still gets one.
// Otherwise the test is strict: when the elapsed time equals the life, the normalised age is 1 but
// the system is not yet expired.
bool ParticleSystem::is_expired() const {
  const f32 life = life_time();
  if (!(life > 0.f))
    return _updated;
  return _elapsed > life;
}

// Advances the age first, so the simulators see the time at the end of this step. Events wait
// until all clouds are done: a spawn made during the loop could be lost when cloud::update writes
// back its own count. Particles spawned here are therefore first simulated in the next update.
void ParticleSystem::update(f32 dt) {
  _elapsed += dt;
  _updated = true;
  const f32 t = normalized_time();
  TempAllocator ta;
  Vector<u8> events(ta);
  for (CloudInstance* c : _clouds)
    cloud::update(*c, dt, t, _pose, _velocity, events);
  forward_events(events);
}

// Walks a buffer of records of differing sizes, each starting with its u32 type. Each known case
// must move `at` past its whole record, or the next type would be read from the wrong place.
void ParticleSystem::forward_events(const Vector<u8>& events) {
  using namespace simulators;
  u32 at = 0;
  while (at < events.size()) {
    const u8* e = events.data() + at;
    u32 type;
    memcpy(&type, e, 4);
    switch (type) {
      case SPAWN_EVENT: {
        SpawnEvent s;
        memcpy(&s, e, sizeof s);
        // The step comes before the test below, so that a dropped spawn is still passed over.
        at += sizeof s;
        // A spawn into no cloud of this effect is dropped, never read past the cloud list.
        if (!_spawning || s.cloud >= _clouds.size())
          break;
        // Keeps the system's axes and replaces only the translation with the event's position.
        // cloud::spawn still applies the cloud's own transform on top of this pose.
        Matrix4x4 pose = _pose;
        pose.v[12] = s.position[0];
        pose.v[13] = s.position[1];
        pose.v[14] = s.position[2];
        pose.v[15] = 1.f;
        cloud::spawn(*_clouds[s.cloud], pose, {s.velocity[0], s.velocity[1], s.velocity[2]}, s.count, _random);
        break;
      }
      case GRID_SAMPLE_EVENT: {
        GridSampleEvent g;
        memcpy(&g, e, sizeof g);
        at += sizeof g;
        request_grid_sample(g.grid, g.height);
        break;
      }
      case DEBUG_LINE_EVENT: {
        DebugLineEvent d;
        memcpy(&d, e, sizeof d);
        // The line data follows the fixed part, 24 bytes for each of d.n, so 3 of them take 72
        // bytes. They are stepped over even when there is nowhere to send them.
        const u32 segments = 24 * d.n;
        if (_requests)
          _requests->append(particle_request::DEBUG_LINES, &d.n, 4, e + sizeof d, segments);
        at += sizeof d + segments;
        break;
      }
      default:
        // The rest of the buffer cannot be walked without the record's size.
        XERROR("Bad event");
        return;
    }
  }
}

// Finds which simulator owns the grid at this address and posts a request that names it by cloud
// and record index, the same indices that fill_grid takes. If no simulator matches, nothing is
// posted.
void ParticleSystem::request_grid_sample(const u8* grid_address, f32 height) {
  const u8* grid;
  memcpy(&grid, grid_address, sizeof grid);
  for (u32 c = 0; c < _clouds.size(); ++c) {
    CloudInstance& instance = *_clouds[c];
    const CloudRecord& r = *instance.cloud;
    const u8* cursor = list(r, r.simulator_offset);
    const u8* state = instance.state();
    for (u32 k = 0; k < r.simulator_count; ++k) {
      u32 kind;
      memcpy(&kind, cursor, 4);
      // The start of this simulator's state is kept before moving on. state_size reads the record
      // at the cursor, so the state has to advance before the cursor does.
      const u8* grid_state = state;
      state += simulators::state_size(cursor);
      cursor += simulators::record_size(kind);
      if (kind == simulators::GRID_COLLISION && grid_state + simulators::GRID_ADDRESS_BYTES == grid) {
        const CollisionGrid& g = *reinterpret_cast<const CollisionGrid*>(grid);
        GridSampleRequest request = {_effect_id, c, k, g.x0, g.y0, g.cell, g.n, height};
        if (_requests)
          _requests->append(particle_request::GRID_SAMPLE, &request, sizeof request);
        return;
      }
    }
  }
}

// Writes sampled heights into the grid of one simulator and returns whether it did. An index out
// of range, a simulator of another kind, a grid not yet made or a different n leaves everything
// unchanged.
bool ParticleSystem::fill_grid(u32 cloud, u32 record, u32 n, const f32* heights) {
  if (cloud >= _clouds.size())
    return false;
  CloudInstance& instance = *_clouds[cloud];
  const CloudRecord& r = *instance.cloud;
  if (record >= r.simulator_count)
    return false;
  const u8* cursor = list(r, r.simulator_offset);
  u8* state = instance.state();
  u32 kind;
  // State sizes vary by record, so the simulator's state is found by stepping over all those
  // before it.
  for (u32 k = 0; k < record; ++k) {
    memcpy(&kind, cursor, 4);
    state += simulators::state_size(cursor);
    cursor += simulators::record_size(kind);
  }
  memcpy(&kind, cursor, 4);
  if (kind != simulators::GRID_COLLISION)
    return false;
  u8* grid_address;
  memcpy(&grid_address, state, sizeof grid_address);
  // The grid is made at the simulator's first update; until then there is nothing to fill.
  if (!grid_address)
    return false;
  CollisionGrid& grid = *reinterpret_cast<CollisionGrid*>(state + simulators::GRID_ADDRESS_BYTES);
  if (grid.n != n)
    return false;
  // heights must hold n * n floats: 1024 bytes for an n of 16. The u64 keeps the product from
  // wrapping at 32 bits.
  memcpy(grid.heights(), heights, 4 * u64(n) * n);
  return true;
}

// Draws without advancing the age. Each billboard refills its vertices for this camera just before
// its draw, since the depth order depends on the view.
void ParticleSystem::render(RenderContext& context, const RenderCamera& camera, RenderDevice& device,
                            const RenderResourceSet& resources) {
  const f32 t = normalized_time();
  for (BillboardVisualizer* v : _visualizers) {
    v->update(context, t, camera.world);
    v->render(context, camera, device, resources);
  }
}

void ParticleSystem::debug_draw(LineObject& lines) {
  for (CloudInstance* c : _clouds) {
    const CloudRecord& r = *c->cloud;
    // Vector3 channels come first: without one, channel 0 is a float channel.
    if (r.channels.count == 0 || r.channels.sizes[0] != VECTOR3_CHANNEL)
      continue;
    // Offset 0 is the first channel, so the crosses show the first vector3 channel, whatever its
    // name.
    const Float4* p = c->view().vectors(0);
    for (u32 i = 0; i < c->count; ++i)
      lines.add_cross(DEBUG_CROSS_COLOR, {p[i].x, p[i].y, p[i].z}, DEBUG_CROSS_HALF_LENGTH);
  }
}

void ParticleSystem::release_resources(RenderResourceContext& rc) {
  for (BillboardVisualizer* v : _visualizers)
    v->release_resources(rc);
}

}  // namespace tundra
