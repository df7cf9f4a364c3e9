#include "application/world/render_world.h"

#include <cstring>

#include "foundation/error/error.h"

namespace tundra {

namespace {
constexpr u32 NO_INDEX = 0xFFFFFFFFu;
}

RenderWorld::RenderWorld(Allocator& backing, ShaderManager* shaders, JobManager* jobs)
    : RenderObject(render_object_type::WORLD),
      _allocator("RenderWorld", backing),
      _stream_allocator("state_reflection", backing),
      _shaders(shaders),
      _jobs(jobs),
      _pool(*_allocator.allocator, *_stream_allocator.allocator),
      _objects(*_allocator.allocator),
      _object_handles(*_allocator.allocator),
      _handle_to_index(*_allocator.allocator) {}

RenderWorld::~RenderWorld() {
  for (RenderObject* o : _objects)
    _allocator.allocator->make_delete(o);
}

void RenderWorld::update_state(StateStreamSet& set, RenderResourceContext& context) {
  for (u32 i = 0; i < set.used_streams(); ++i) {
    const CommandStream& s = set.stream(i);
    s.for_each_message(s.start(), s.write_position(), [&](const CommandStream::Header& h, const u8* payload) {
      apply(h.type, payload, context);
    });
  }
}

void RenderWorld::apply(u32 message_type, const u8* payload, RenderResourceContext& context) {
  StateMessageHead head;
  memcpy(&head, payload, sizeof head);
  if (head.receiver_type == render_object_type::WORLD) {
    if (message_type == render_world_message::CREATE) {
      CreateRecord r;
      memcpy(static_cast<void*>(&r), payload, sizeof r);
      add(r.handle, r.object, context);
    } else if (message_type == render_world_message::DESTROY) {
      DestroyRecord r;
      memcpy(&r, payload, sizeof r);
      remove(r.handle, context);
    }
    return;
  }
  RenderObject* object = find(head.handle);
  if (!object)
    return;
  XASSERT_MSG(object->type_id() == head.receiver_type, "A state record for render-object type %u reached one of type %u",
              head.receiver_type, object->type_id());
  object->update(message_type, payload);
}

void RenderWorld::add(u32 handle, RenderObject* object, RenderResourceContext& context) {
  XASSERT_MSG(!find(handle), "Handle %u is registered twice", handle);
  while (_handle_to_index.size() <= handle)
    _handle_to_index.push_back(NO_INDEX);
  _handle_to_index[handle] = _objects.size();
  _objects.push_back(object);
  _object_handles.push_back(handle);
  object->create_resources(context);
}

void RenderWorld::remove(u32 handle, RenderResourceContext& context) {
  RenderObject* object = find(handle);
  if (!object)
    return;
  const u32 index = _handle_to_index[handle];
  object->release_resources(context);
  _allocator.allocator->make_delete(object);
  const u32 last = _objects.size() - 1;
  _objects[index] = _objects[last];
  _object_handles[index] = _object_handles[last];
  _handle_to_index[_object_handles[index]] = index;
  _objects.pop_back();
  _object_handles.pop_back();
  _handle_to_index[handle] = NO_INDEX;
}

RenderObject* RenderWorld::find(u32 handle) const {
  if (handle >= _handle_to_index.size() || _handle_to_index[handle] == NO_INDEX)
    return nullptr;
  return _objects[_handle_to_index[handle]];
}

void RenderWorld::set_time(f32 time, f32 delta_time) {
  _time = time;
  _delta_time = delta_time;
}

RenderObject* RenderWorld::ObjectLookup::lookup(u32 h) {
  XASSERT_MSG(h != RenderStateObject::NOT_INITIALIZED, "Handle not initialized");
  RenderObject* object = _world.find(h);
  XASSERT_MSG(object, "No render object has handle %u", h);
  return object;
}

}  // namespace tundra
