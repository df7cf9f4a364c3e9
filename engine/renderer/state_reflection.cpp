#include "engine/renderer/state_reflection.h"

#include <cstring>

namespace tundra {

StateStreamSet::StateStreamSet(Allocator& streams, Allocator* object_allocator)
    : _allocator(streams), _object_allocator(object_allocator), _used(0), _streams(streams) {
  use_streams(1);
}

StateStreamSet::~StateStreamSet() {
  for (CommandStream* s : _streams)
    _allocator.make_delete(s);
}

void StateStreamSet::use_streams(u32 count) {
  while (_streams.size() < count)
    _streams.push_back(_allocator.make_new<CommandStream>(_allocator, INITIAL_CAPACITY));
  if (count > _used)
    _used = count;
}

void StateStreamSet::reset() {
  for (u32 i = 0; i < _used; ++i)
    _streams[i]->rewind();
  _used = 1;
}

void* RenderStateObject::post(u32 receiver_type, u32 message_type, u32 size) const {
  if (!bound())
    return nullptr;
  u8* p = static_cast<u8*>((*current_set)->stream(0).write_message(message_type, sizeof(StateMessageHead) + size));
  const StateMessageHead head = {receiver_type, handle};
  memcpy(p, &head, sizeof head);
  return p + sizeof head;
}

void RenderStateObject::post(u32 receiver_type, u32 message_type, const void* fields, u32 size) const {
  if (void* p = post(receiver_type, message_type, size); p && size)
    memcpy(p, fields, size);
}

}  // namespace tundra
