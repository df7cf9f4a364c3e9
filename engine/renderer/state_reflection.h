#pragma once

#include "engine/renderer/command_stream.h"
#include "engine/renderer/render_object.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/error/error.h"
#include "platform/os/critical_section.h"

namespace tundra {

class MeshObject;

// The fixed type ids of the render-side objects, in the order the render interface's registry
// hands them out at start-up. State records name their receiver by these ids.
namespace render_object_type {
enum : u32 {
  WORLD = 0,
  SCENE_GRAPH = 1,
  MESH_OBJECT = 2,
  CAMERA = 3,
  LINE_OBJECT_DRAWER = 4,
  MATERIAL = 5,
  LIGHT = 6,
  PARTICLE_WORLD = 7,
  GUI = 8,
  VIEWPORT = 9,
};
}  // namespace render_object_type

// The command streams a world fills with state records during one frame, handed to the render
// thread as a whole. Stream 0 is the serial stream: every record the main thread writes goes
// there; the later streams belong to the chunks of the world's parallel reflection work.
class StateStreamSet {
public:
  static constexpr u32 INITIAL_CAPACITY = 10240;

  // `object_allocator`: where the main thread constructs new render objects.
  StateStreamSet(Allocator& streams, Allocator* object_allocator);
  ~StateStreamSet();
  StateStreamSet(const StateStreamSet&) = delete;
  StateStreamSet& operator=(const StateStreamSet&) = delete;

  CommandStream& stream(u32 i) { return *_streams[i]; }
  const CommandStream& stream(u32 i) const { return *_streams[i]; }
  u32 used_streams() const { return _used; }
  // Raises the used count to `count`, making the missing streams.
  void use_streams(u32 count);
  // Empties the used streams and leaves one in use. Their buffers stay, but for what a stream
  // holds beyond eight times the most it was filled with in the last TRIM_WINDOW resets (and
  // beyond TRIM_FLOOR), given back at the window's end: a frame that wrote far more than the
  // frames after it (a large gui text, many spawns) does not keep its memory for the life of the
  // world. Judged over a window, not one frame: sets go round frames of every size (a world
  // updated and then delivered again in one frame), and a set given back its room after a small
  // frame would grow it again, copying and clearing it, in the next large one.
  void reset();
  static constexpr u32 TRIM_FLOOR = 1u << 20;
  static constexpr u32 TRIM_WINDOW = 64;
  // How many times the set was emptied: with the set's address, which frame it holds.
  u32 resets() const { return _resets; }

  Allocator* object_allocator() const { return _object_allocator; }

private:
  Allocator& _allocator;
  Allocator* _object_allocator;
  u32 _used;
  u32 _resets = 0;
  Vector<CommandStream*> _streams;
  // By stream: the most it was filled with since the window began; and the window's resets.
  Vector<u32> _peaks;
  u32 _window_resets = 0;
};

// The head of every state message's payload.
struct StateMessageHead {
  u32 receiver_type;
  u32 handle;
};
static_assert(sizeof(StateMessageHead) == 8);

// The world-side half of a reflected object: the handle of its render-side twin and the place
// where its state reflection keeps the current stream set, so its records always go into the set
// of the frame being filled.
struct RenderStateObject {
  static constexpr u32 NOT_INITIALIZED = 0xFFFFFFFFu;

  u32 handle = NOT_INITIALIZED;
  StateStreamSet* const* current_set = nullptr;

  bool bound() const { return handle != NOT_INITIALIZED && current_set && *current_set; }

  // Appends state message `message_type` to stream 0 of the current set: the payload starts with
  // the receiver's type id and this handle, followed by `size` bytes the caller fills at the
  // returned place (valid until the next write). While the object has no render twin, or its
  // reflection no current set, nothing is written and null is returned: the render thread would
  // have no object to give the record to. Inline: a gui writes one per primitive.
  void* post(u32 receiver_type, u32 message_type, u32 size) const {
    if (!bound())
      return nullptr;
    u8* p = static_cast<u8*>((*current_set)->stream(0).write_message(message_type, sizeof(StateMessageHead) + size));
    const StateMessageHead head = {receiver_type, handle};
    memcpy(p, &head, sizeof head);
    return p + sizeof head;
  }
  // The same with the message's own fields copied from `fields`.
  void post(u32 receiver_type, u32 message_type, const void* fields, u32 size) const;
};

// The render-object type registry: hands out consecutive type ids, which must come out as the
// fixed ids above because records written by one run's objects are read by the same run's
// render world by number.
class RenderObjectManager : public TraceAllocator {
public:
  explicit RenderObjectManager(Allocator& backing) : TraceAllocator("RenderObjectManager", backing) {}
  u32 next_type_id() { return _next_type_id++; }
  // Hands out the ids of every render-object class, in their fixed order.
  void assign_type_ids();
  u32 type_count() const { return _next_type_id; }

private:
  u32 _next_type_id = 0;
};

// The recycled sets of one world: one is held by its state reflection, one or two travel to the
// render thread, so a running world stops allocating once as many exist as were ever in flight.
// Acquire runs on the main thread and release on the render thread.
class StateStreamPool {
public:
  // `sets`: where sets live and new render objects are made; `streams`: the streams' bytes.
  StateStreamPool(Allocator& sets, Allocator& streams);
  ~StateStreamPool();
  StateStreamPool(const StateStreamPool&) = delete;
  StateStreamPool& operator=(const StateStreamPool&) = delete;

  StateStreamSet* acquire();
  // Empties the set and takes it back.
  void release(StateStreamSet* set);
  // Sets ever made.
  u32 size();
  // Sets acquired and not yet released.
  u32 in_use();

private:
  Allocator& _sets;
  Allocator& _streams;
  CriticalSection _lock;
  Vector<StateStreamSet*> _all;
  Vector<StateStreamSet*> _free;
};

// The writer of one world's state records. World-side objects get a handle here when their
// render twin is made; the handle of a destroyed object becomes free for reuse only once the set
// its destroy record went into has been handed over, because records of the parallel reflection
// streams of that same set are applied after the serial stream and would otherwise reach the
// object that took the handle over.
class StateReflection {
public:
  StateReflection(Allocator& a, StateStreamSet* current, void* shader_manager = nullptr);
  StateReflection(const StateReflection&) = delete;
  StateReflection& operator=(const StateReflection&) = delete;

  StateStreamSet* current_set() const { return _current; }
  StateStreamSet* const* current_set_member() const { return &_current; }
  // Returns the filled set and makes `next` current; the handles freed while the returned set was
  // filled become reusable.
  StateStreamSet* exchange_set(StateStreamSet* next);
  void* shader_manager() const { return _shader_manager; }
  // World updates written into the current set since it became current: a world updated again
  // before its set was handed over hands it over first, so sets never pile up updates.
  u32 updates_in_set() const { return _updates_in_set; }
  void count_update() { ++_updates_in_set; }

  // Makes the render twin of `o` as T(args...) on the current set's object allocator and writes
  // its create record; nothing when `o` has its twin already. Returns the new object or null.
  template <class T, class... Args> T* create(RenderStateObject& o, Args&&... args) {
    if (o.handle != RenderStateObject::NOT_INITIALIZED)
      return nullptr;
    XASSERT(_current);
    Allocator* _object_allocator = _current->object_allocator();
    XASSERT(_object_allocator);
    o.handle = take_handle();
    o.current_set = &_current;
    T* object = _object_allocator->make_new<T>(static_cast<Args&&>(args)...);
    write_create(o.handle, object);
    return object;
  }
  // Writes the destroy record of `o`'s twin and resets `o`'s handle, so a second destroy or a
  // later update writes nothing. Without a current set or a twin nothing happens.
  void destroy(RenderStateObject& o);
  // Destroys the render twins of a unit's mesh: its materials' first, then the mesh's.
  void destroy_unit_objects(MeshObject& mesh);

  u32 next_handle() const { return _next_handle; }

private:
  u32 take_handle();
  void write_create(u32 handle, RenderObject* object);

  StateStreamSet* _current;
  void* _shader_manager;
  u32 _next_handle = 0;
  u32 _updates_in_set = 0;
  Vector<u32> _free_handles;
  Vector<u32> _pending_free;  // freed into the current set
};

// The render world's own messages (receiver type id 0, payload after the state head).
namespace render_world_message {
enum : u32 { CREATE = 0, DESTROY = 1 };
}
struct CreateRecord {
  StateMessageHead head;
  u32 handle;
  u32 type_id;
  RenderObject* object;
};
struct DestroyRecord {
  StateMessageHead head;
  u32 handle;
  u32 unused_type;
  u32 unused;
};

// The render world's table from state handle to render object.
class RenderObjectLookup {
public:
  virtual ~RenderObjectLookup() = default;
  // Fatal for the handle -1.
  virtual RenderObject* lookup(u32 handle) = 0;
};

}  // namespace tundra
