#pragma once

#include "engine/renderer/culling_list.h"
#include "engine/renderer/state_reflection.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class JobManager;
class LayerManager;
class LineObject;
class RenderContext;
class RenderDevice;
class RenderLineObjectDrawer;
class RenderResourceContext;
class RenderResourceSet;
class ResourceGenerator;
class ShaderManager;

// The render thread's side of one world: the render objects its state records made, the culling
// lists they are drawn from and the pool of stream sets its state reflection fills.
//
// Objects are kept by index, in registration order; a destroyed object's slot stays empty and is
// never handed to another object, so the indices the culling lists hold can never name a
// newcomer. A handle, in contrast, is reused by the world side once its destroy record is out.
// The colour a light's debug gizmo is drawn in: the light's colour brought to full brightness,
// 0xAARRGGBB with alpha 0xFF.
u32 debug_light_color(const Vector3& color);

class RenderWorld : public RenderObject {
public:
  RenderWorld(Allocator& backing, ShaderManager* shaders, JobManager* jobs);
  // Objects still registered are deleted without releasing their resources.
  ~RenderWorld() override;
  RenderWorld(const RenderWorld&) = delete;
  RenderWorld& operator=(const RenderWorld&) = delete;

  // The pool: acquire on the main thread, release on the render thread.
  StateStreamSet* acquire_state_stream() { return _pool.acquire(); }
  void release_state_stream(StateStreamSet* set) { _pool.release(set); }
  u32 state_stream_sets() { return _pool.size(); }
  u32 state_stream_sets_in_use() { return _pool.in_use(); }

  // The drawer the render thread's own debug lines go through, and its line object.
  void init_debug_drawer(RenderResourceContext& context);
  void release_debug_drawer(RenderResourceContext& context);

  // Applies the set's records: the serial stream first, with the context, then the other streams
  // in parallel chunks ("update_state_job") without one, so those may hold no record that makes,
  // destroys or otherwise needs render resources. Records for a handle that has no object (its
  // create was never applied, or it was destroyed) are skipped; a record whose object is of
  // another type than the record names is fatal.
  void update_state(StateStreamSet& set, RenderResourceContext& context);
  // Applies one stream's records; `context` may be null for streams of plain state changes.
  void apply_state_changes(const CommandStream& stream, RenderResourceContext* context);

  // Stores the frame's times; with a context, the particle world (if any) then updates.
  void set_time(f32 time, f32 delta_time, RenderResourceContext* context = nullptr);
  f32 time() const { return _time; }
  f32 delta_time() const { return _delta_time; }

  // What one render of the world draws with.
  struct RenderParameters {
    RenderDevice* device = nullptr;
    u32 camera = RenderStateObject::NOT_INITIALIZED;    // handle
    u32 viewport = RenderStateObject::NOT_INITIALIZED;  // handle, -1 for none
    RenderResourceSet* global_resources = nullptr;
    const LayerManager* layers = nullptr;
    ResourceGenerator* resource_generator = nullptr;
    ShaderManager* shaders = nullptr;
  };
  // Culls, records and dispatches one frame of the world through the camera (and viewport).
  void render(const RenderParameters& parameters);

  // The object of a handle, null when none is registered under it.
  RenderObject* find(u32 handle) const;
  // The object at an index, null for a destroyed one.
  RenderObject* object_at(u32 index) const { return index < _objects.size() ? _objects[index] : nullptr; }
  // Indices handed out so far, the destroyed ones included.
  u32 object_slots() const { return _objects.size(); }
  // Objects registered now.
  u32 object_count() const { return _live_objects; }

  // Meshes drawn by the camera (visibility bit 0), meshes that cast shadows (bit 1), lights.
  CullingList& view_list() { return _view_list; }
  CullingList& shadow_caster_list() { return _shadow_caster_list; }
  CullingList& light_list() { return _light_list; }
  // The lights of the current render that are enabled and touch the frustum, in drawing order.
  const Vector<CullEntry>& visible_lights() const { return _visible_lights; }
  // The records of the current render that are drawn, in drawing order.
  const Vector<CullEntry>& visible_records() const { return _visible; }
  // Records drawn every frame without culling: line-object drawers and guis.
  const Vector<CullEntry>& always_drawn() const { return _always_drawn; }
  RenderObject* particle_world() const { return _particle_world; }
  const Vector<RenderObject*>& guis() const { return _guis; }
  RenderLineObjectDrawer* debug_drawer() const { return _debug_drawer; }
  LineObject* debug_lines() const { return _debug_lines; }

  class ObjectLookup : public RenderObjectLookup {
  public:
    explicit ObjectLookup(const RenderWorld& world) : _world(world) {}
    RenderObject* lookup(u32 handle) override;

  private:
    const RenderWorld& _world;
  };
  ObjectLookup& object_lookup() { return _lookup; }

  TraceAllocator& allocator() { return *_allocator.allocator; }
  ShaderManager* shader_manager() const { return _shaders; }
  JobManager* job_manager() const { return _jobs; }

private:
  void apply(u32 message_type, u8* payload, RenderResourceContext* context);
  void add(u32 handle, RenderObject* object, RenderResourceContext& context);
  void remove(u32 handle, RenderResourceContext& context);
  void remove_record(Vector<CullEntry>& records, u32 index);
  // Keeps the records that are enabled and inside the frustum, in order, then puts them in
  // drawing order: by type, then by index, both from the highest.
  void keep_drawn(Vector<CullEntry>& records);
  void draw_light_gizmos();

  // A kept record's place in the drawing order, (type, index) in one number, and its position:
  // what keep_drawn sorts instead of the records themselves.
  struct DrawOrder {
    u64 key;
    u32 position;
  };

  // A trace allocator held apart, so that the render world's destructor stays non-throwing as its
  // base requires; declared first, it goes last, after everything that returns memory to it.
  struct OwnedAllocator {
    OwnedAllocator(const char* name, Allocator& backing)
        : backing(backing), allocator(backing.make_new<TraceAllocator>(name, backing)) {}
    ~OwnedAllocator() { backing.make_delete(allocator); }
    Allocator& backing;
    TraceAllocator* allocator;
  };

  OwnedAllocator _allocator;
  OwnedAllocator _stream_allocator;
  ObjectLookup _lookup;
  ShaderManager* _shaders;
  JobManager* _jobs;
  StateStreamPool _pool;
  Vector<RenderObject*> _objects;  // by index
  Vector<u32> _handle_to_index;    // -1 where no object
  u32 _live_objects = 0;
  CullingList _view_list;
  CullingList _shadow_caster_list;
  CullingList _light_list;
  Vector<CullEntry> _always_drawn;
  Vector<CullEntry> _visible;
  Vector<CullEntry> _visible_lights;
  Vector<RenderContext*> _contexts;  // of the render under way
  // keep_drawn's room, kept from frame to frame.
  Vector<DrawOrder> _draw_order;
  Vector<CullEntry> _drawn_copy;
  RenderLineObjectDrawer* _debug_drawer = nullptr;
  LineObject* _debug_lines = nullptr;
  RenderObject* _particle_world = nullptr;
  Vector<RenderObject*> _guis;
  // The scene graphs among the objects, whose changes every render clears.
  Vector<RenderSceneGraph*> _scene_graphs;
  f32 _time = 0.f;
  f32 _delta_time = 0.f;
};

}  // namespace tundra
