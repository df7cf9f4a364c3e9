#pragma once

#include "engine/renderer/command_stream.h"
#include "engine/renderer/render_object.h"

namespace tundra {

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
  // Empties the used streams (their buffers stay) and leaves one in use.
  void reset();

  Allocator* object_allocator() const { return _object_allocator; }

private:
  Allocator& _allocator;
  Allocator* _object_allocator;
  u32 _used;
  Vector<CommandStream*> _streams;
};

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
  // have no object to give the record to.
  void* post(u32 receiver_type, u32 message_type, u32 size) const;
  // The same with the message's own fields copied from `fields`.
  void post(u32 receiver_type, u32 message_type, const void* fields, u32 size) const;
};

// The render world's table from state handle to render object.
class RenderObjectLookup {
public:
  virtual ~RenderObjectLookup() = default;
  // Fatal for the handle -1.
  virtual RenderObject* lookup(u32 handle) = 0;
};

// The head of every state message's payload.
struct StateMessageHead {
  u32 receiver_type;
  u32 handle;
};
static_assert(sizeof(StateMessageHead) == 8);

}  // namespace tundra
