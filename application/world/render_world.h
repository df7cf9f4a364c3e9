#pragma once

#include "engine/renderer/state_reflection.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class JobManager;
class RenderDevice;
class RenderResourceContext;
class ShaderManager;

// The render thread's side of one world: the render objects its state records made, found by
// state handle, and the pool of stream sets its state reflection fills.
class RenderWorld : public RenderObject {
public:
  RenderWorld(Allocator& backing, ShaderManager* shaders, JobManager* jobs);
  // Objects still registered are deleted without releasing their resources.
  ~RenderWorld() override;

  // The pool: acquire on the main thread, release on the render thread.
  StateStreamSet* acquire_state_stream() { return _pool.acquire(); }
  void release_state_stream(StateStreamSet* set) { _pool.release(set); }
  u32 state_stream_sets() { return _pool.size(); }

  // Applies the set's records, the serial stream first, then the others in order. Records for a
  // handle that has no object (its create was never applied, or it was destroyed) are skipped; a
  // record whose object is of another type than the record names is fatal.
  void update_state(StateStreamSet& set, RenderResourceContext& context);
  void set_time(f32 time, f32 delta_time);
  f32 time() const { return _time; }
  f32 delta_time() const { return _delta_time; }

  // The object of a handle, null when none is registered under it.
  RenderObject* find(u32 handle) const;
  u32 object_count() const { return _objects.size(); }

  class ObjectLookup : public RenderObjectLookup {
  public:
    explicit ObjectLookup(const RenderWorld& world) : _world(world) {}
    RenderObject* lookup(u32 handle) override;

  private:
    const RenderWorld& _world;
  };

  TraceAllocator& allocator() { return *_allocator.allocator; }
  ShaderManager* shader_manager() const { return _shaders; }
  JobManager* job_manager() const { return _jobs; }

private:
  void apply(u32 message_type, const u8* payload, RenderResourceContext& context);
  void add(u32 handle, RenderObject* object, RenderResourceContext& context);
  void remove(u32 handle, RenderResourceContext& context);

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
  ShaderManager* _shaders;
  JobManager* _jobs;
  StateStreamPool _pool;
  Vector<RenderObject*> _objects;
  Vector<u32> _object_handles;    // by object index
  Vector<u32> _handle_to_index;  // -1 where no object
  f32 _time = 0.f;
  f32 _delta_time = 0.f;
};

}  // namespace tundra
