#pragma once

#include <atomic>

#include "engine/renderer/render_object.h"
#include "engine/renderer/state_reflection.h"
#include "foundation/collection/hash_set.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"
#include "platform/os/critical_section.h"

namespace tundra {

class DynamicConfigValue;
class JobManager;
class LineObject;
class ParticleSystem;
class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderResourceContext;
class RenderResourceSet;
class RenderSceneGraph;
class RenderWorld;
class ResourceManager;
class SceneGraph;

// The tags of the records the particle systems leave for their world.
namespace particle_request {
enum : u32 {
  GRID_SAMPLE = 0x6b47e191,  // a GridSampleRequest
  DEBUG_LINES = 0x15bff7ef,  // u32 n, then n segments of two Vector3
};
}

// Asks the world to fill a collision grid: n x n rays straight down from `height`, at
// (x0 + j cell, y0 + i cell) for row i and column j. The grid is named by the system's effect
// id, its cloud and the index of its grid_collision simulator in that cloud, never by address: the
// system may be gone by the time the world answers (ParticleWorld::answer_grid_sample).
struct GridSampleRequest {
  u32 effect_id;
  u32 cloud;
  u32 record;
  f32 x0;
  f32 y0;
  f32 cell;
  u32 n;
  f32 height;
};
static_assert(sizeof(GridSampleRequest) == 32);

// The buffer through which particle systems, updating on pool threads, hand requests to their
// world's main thread: records of [u32 payload size][u32 tag][payload], back to back. Shared by
// the world and its render side, each holding a reference; the last release frees it.
class ParticleRequests {
public:
  // A world that renders but is not updated is not drained: past this many bytes new records
  // are dropped, with one warning until the buffer is taken again.
  static constexpr u32 MAX_BYTES = 4u << 20;

  explicit ParticleRequests(Allocator& a) : _allocator(a), _buffer(a), _pending_effects(a) {}
  static ParticleRequests* create(Allocator& a);
  void retain() { _references.fetch_add(1, std::memory_order_relaxed); }
  void release();

  // Appends one record whose payload is the two parts, under the lock. False when dropped.
  bool append(u32 tag, const void* first, u32 first_size, const void* second = nullptr, u32 second_size = 0);
  // Replaces `out` with every record appended since the last take, under the lock.
  void take(Vector<u8>& out);

  // Effects the world asked for and its render side has not made yet, by the bytes their systems
  // will hold (ParticleSystem::storage_bytes): counted from the request on, so that effects asked
  // for in one frame count before they run. What a world asked for and never saw made is
  // forgotten when the buffer goes.
  void creation_posted(const void* effect);
  void creation_made(const void* effect);
  // Those bytes over every world of the process.
  static u64 pending_creation_bytes();
  // The effects of that "particles" resource asked for and not made yet.
  u32 pending_creations_of(const void* effect);

private:
  Allocator& _allocator;
  std::atomic<u32> _references{1};
  std::atomic<u64> _pending_creation_bytes{0};
  CriticalSection _lock;
  Vector<u8> _buffer;
  Vector<const void*> _pending_effects;  // under the lock, one entry per creation asked for
  bool _warned = false;
};

// The messages of a ParticleWorld to its render side (after the state message head). Pointers
// take their machine's size, so readers copy the records out with memcpy.
namespace particle_world_message {
enum : u32 { CREATE = 0, RELOAD = 1, DESTROY = 2, LINK = 3, GRID_HEIGHTS = 4, UNLOAD = 5 };

// Followed by material_count MaterialBinding records: the render twins of the materials of the
// effect's "material" resource.
struct Create {
  const void* effect;  // the "particles" resource
  f32 pose[16];
  u32 effect_id;
  u32 material_count;
};
struct Reload {
  const void* old_effect;
  const void* new_effect;
};
struct Destroy {
  u32 effect_id;
};
struct Link {
  u32 effect_id;
  u32 node;
  // The scene graph's render handle as the world writes it; the render side puts the address of
  // its RenderSceneGraph in its place (null when the handle names none).
  union {
    u32 handle;
    const RenderSceneGraph* object;
  } scene_graph;
  f32 pose[16];  // local to the node
  u32 policy;    // LinkPolicy
  u32 padding;
};
// Followed by n x n f32 heights, rows of constant y.
struct GridHeights {
  u32 effect_id;
  u32 cloud;
  u32 record;
  u32 n;
};
// Every system running from this "particles" resource goes at once.
struct Unload {
  const void* resource;
  std::atomic<u32>* waiting;  // counted down once the systems are gone; may be null
};
}  // namespace particle_world_message

// What becomes of a linked effect when its unit's scene graph is destroyed.
enum class LinkPolicy : u32 {
  DESTROY = 0,  // the effect is destroyed with it
  STOP = 1,     // it makes no new particles; those alive live on at the last pose
  UNLINK = 2,   // it runs on at the last pose
};

// A world's particle effects on the main thread. Effects are created, destroyed, linked and
// reloaded here and answered at once with an id (1, 2, 3 ... per world); each request travels to
// the render side (RenderParticleWorld) as a state message, and the render side's requests come
// back through the request buffer, drained once per world update. Main thread only, except the
// request buffer.
class ParticleWorld {
public:
  // `reflection` is the world's; its render twin is made by create_render_object.
  ParticleWorld(ResourceManager* resources, JobManager* jobs, StateReflection* reflection, Allocator& backing);
  // Destroys the render twin (its systems go with it).
  ~ParticleWorld();
  ParticleWorld(const ParticleWorld&) = delete;
  ParticleWorld& operator=(const ParticleWorld&) = delete;

  // Makes the render side through the state reflection; once.
  void create_render_object();

  // Particle effects running at once, in every world together (those asked for and not yet
  // running included), hold at most this many bytes for their particles (ParticleSystem::
  // storage_bytes); a creation past it is refused (can_create).
  static constexpr u64 MAX_STORAGE_BYTES = u64(512) << 20;
  // The bytes counted against MAX_STORAGE_BYTES now.
  static u64 storage_bytes_in_use();
  // Whether an effect of the "particles" resource (online) fits; `needed` gets its bytes.
  bool can_create(IdString64 name, u64& needed) const;
  // The effects running from the "particles" resource in every world of the process, those asked
  // for and not yet running included (what a reload of it makes again). Main thread.
  static u32 effects_running(const void* resource);

  // Starts the effect of the "particles" resource of that name at the pose. When the resource
  // manager has a "material" resource of the same name online, each of its materials gets its
  // render twin first (one that has one keeps it) and the effect's billboards draw with them.
  u32 create_particles(IdString64 name, const Matrix4x4& pose);
  // An id that runs nothing changes nothing.
  void destroy_particles(u32 id);
  // From the next update on, the effect follows the node of the scene graph at `local` to it.
  void link_particles(u32 id, u32 node, const SceneGraph& scene_graph, const Matrix4x4& local, LinkPolicy policy);
  // Every effect running from `old_resource` starts again from `new_resource`, keeping its id and
  // pose (its particles are lost).
  void reload_resource(const void* old_resource, const void* new_resource);
  // Every effect running from the "particles" resource is destroyed on the render side when the
  // state stream of this frame is applied; then `waiting` (if given) counts down by one. False
  // when there is no render side to tell (nothing will count down).
  bool resource_unloaded(const void* resource, std::atomic<u32>* waiting = nullptr);
  // Replaces `out` with the requests of the render side since the last take.
  void take_requests(Vector<u8>& out);
  // Sends the heights sampled for a grid sample request back to its grid (n x n f32, rows of
  // constant y). A grid whose system is gone by then is not written.
  void answer_grid_sample(const GridSampleRequest& request, const f32* heights);

  RenderStateObject& render_state() { return _state; }
  JobManager* job_manager() const { return _jobs; }
  ParticleRequests* requests() const { return _requests; }
  Allocator& backing() const { return _backing; }

  // resource_unloaded on every live particle world of the process, `waiting` counting up by one
  // for each world told. Main thread.
  static void unloaded_everywhere(const void* resource, std::atomic<u32>* waiting = nullptr);

private:
  Allocator& _backing;
  RenderStateObject _state;
  ResourceManager* _resources;
  JobManager* _jobs;
  StateReflection* _reflection;
  u32 _next_id = 0;
  ParticleRequests* _requests;
  ParticleWorld* _next;  // in the list of live worlds
};

// A world's running particle systems on the render thread: it makes, reloads and destroys them
// as its ParticleWorld's messages say, follows links, updates every system once a frame in
// parallel ("particle_world_job"), draws them and their debug crosses. Systems found expired or
// destroyed release their render resources at once and are freed a frame later.
class RenderParticleWorld : public RenderObject {
public:
  struct Link {
    u32 effect_id;
    u32 node;
    const RenderSceneGraph* scene_graph;
    Matrix4x4 pose;
    LinkPolicy policy;
  };

  // Constructed on the main thread by the state reflection.
  explicit RenderParticleWorld(ParticleWorld& world);
  // Frees every active and retired system without releasing render resources.
  ~RenderParticleWorld() override;

  // Every active system releases its render resources.
  void release_resources(RenderResourceContext& rc) override;

  // One message of the ParticleWorld (particle_world_message), with the state head first; other
  // types are ignored. Creations and reloads need the resource context.
  void handle_message(u32 type, const void* payload, RenderResourceContext* rc);
  // The render object's message entry stays callable beside the frame update below.
  using RenderObject::update;
  // Links, the retired systems freed, expired and destroyed systems retired, then every active
  // system updated by dt.
  void update(f32 dt, RenderResourceContext& rc);
  void render(RenderContext& context, const RenderCamera& camera, RenderDevice& device, const RenderResourceSet& resources);
  // While debug drawing is on, each system's crosses.
  void debug_draw(LineObject& lines);
  // The render world destroys a scene graph: the links to it apply their policies now.
  void scene_graph_destroyed(const RenderSceneGraph* graph);
  void set_render_world(RenderWorld* world) { _render_world = world; }

  const Vector<ParticleSystem*>& active() const { return _active; }
  const Vector<ParticleSystem*>& retired() const { return _retired; }
  const Vector<Link>& links() const { return _links; }
  ParticleSystem* find(u32 effect_id) const;
  TraceAllocator& allocator() { return *_allocator; }

  // The console command "particles": "debug" switches the debug drawing of every particle world;
  // anything else prints the help line.
  static void console_command(void* context, DynamicConfigValue& message);
  static bool debug_drawing();
  static void set_debug_drawing(bool on);

private:
  void create(const void* payload, RenderResourceContext& rc);
  void reload(const void* payload, RenderResourceContext& rc);
  void unload(const void* payload, RenderResourceContext& rc);
  void apply_policy(const Link& link);
  void update_links();
  void destroy_system(ParticleSystem* s);

  Allocator& _backing;
  TraceAllocator* _allocator;  // "particle_world"; made apart, so the destructor cannot throw
  Vector<ParticleSystem*> _active;
  Vector<ParticleSystem*> _retired;
  HashSet<u32> _pending_destruction;  // on the backing allocator
  Vector<Link> _links;
  JobManager* _jobs;
  RenderWorld* _render_world = nullptr;
  ParticleRequests* _requests;
};

}  // namespace tundra
