/*
 * Carries a world's render-state changes to the render side as messages in recyclable stream sets.
 * StateReflection gives objects their handles and writes create and destroy records into the
 * current set, while RenderStateObject::post adds state messages to it. exchange_set hands the
 * filled set out, and StateStreamPool empties it on release and lends it again. Handles are reused
 * as well, so the order of these calls decides which object a record reaches.
 */
#include "engine/renderer/state_reflection.h"

#include <cstring>

#include "engine/scene/mesh_object.h"

namespace tundra {

StateStreamSet::StateStreamSet(Allocator& streams, Allocator* object_allocator)
    : _allocator(streams), _object_allocator(object_allocator), _used(0), _streams(streams), _peaks(streams) {
  // Stream 0 has to exist from the start, since records are written to it without a check.
  use_streams(1);
}

StateStreamSet::~StateStreamSet() {
  for (CommandStream* s : _streams)
    _allocator.make_delete(s);
}

void StateStreamSet::use_streams(u32 count) {
  while (_streams.size() < count) {
    _streams.push_back(_allocator.make_new<CommandStream>(_allocator, INITIAL_CAPACITY));
    _peaks.push_back(0);
  }
  if (count > _used)
    _used = count;
}

void StateStreamSet::reset() {
  for (u32 i = 0; i < _used; ++i) {
    CommandStream& s = *_streams[i];
    // Measured before rewind() drops the write position.
    const u32 filled = s.write_position() - s.start();
    if (filled > _peaks[i])
      _peaks[i] = filled;
    s.rewind();
  }
  _used = 1;
  ++_resets;
  if (++_window_resets < TRIM_WINDOW)
    return;
  _window_resets = 0;
  for (u32 i = 0; i < _streams.size(); ++i) {
    CommandStream& s = *_streams[i];
    const u32 peak = _peaks[i];
    _peaks[i] = 0;
    // With a capacity of 4 MiB and a peak of 100000, an eighth is 524288, above the peak, so
    // rewind_to gets 200000. A peak of 1000 would give 2000, so INITIAL_CAPACITY is used.
    if (s.capacity() > TRIM_FLOOR && s.capacity() / 8 > peak)
      s.rewind_to(2 * peak > INITIAL_CAPACITY ? 2 * peak : INITIAL_CAPACITY);
  }
}

void RenderStateObject::post(u32 receiver_type, u32 message_type, const void* fields, u32 size) const {
  if (void* p = post(receiver_type, message_type, size); p && size)
    memcpy(p, fields, size);
}

void RenderObjectManager::assign_type_ids() {
  for (u32 expected = render_object_type::WORLD; expected <= render_object_type::VIEWPORT; ++expected) {
    // Called outside the assertion so that the id is used up whatever XASSERT does with its
    // argument.
    const u32 id = next_type_id();
    XASSERT(id == expected);
  }
}

StateStreamPool::StateStreamPool(Allocator& sets, Allocator& streams)
    : _sets(sets), _streams(streams), _all(sets), _free(sets) {}

StateStreamPool::~StateStreamPool() {
  for (StateStreamSet* s : _all)
    _sets.make_delete(s);
}

StateStreamSet* StateStreamPool::acquire() {
  ScopedLock lock(&_lock);
  if (!_free.empty()) {
    StateStreamSet* s = _free.back();
    _free.pop_back();
    return s;
  }
  StateStreamSet* s = _sets.make_new<StateStreamSet>(_streams, &_sets);
  _all.push_back(s);
  return s;
}

void StateStreamPool::release(StateStreamSet* set) {
  // Emptied before the lock is taken: until the push below, acquire() cannot hand this set to
  // anyone.
  set->reset();
  ScopedLock lock(&_lock);
  _free.push_back(set);
}

u32 StateStreamPool::size() {
  ScopedLock lock(&_lock);
  return _all.size();
}

u32 StateStreamPool::in_use() {
  ScopedLock lock(&_lock);
  return _all.size() - _free.size();
}

StateReflection::StateReflection(Allocator& a, StateStreamSet* current, void* shader_manager)
    : _current(current), _shader_manager(shader_manager), _free_handles(a), _pending_free(a) {}

StateStreamSet* StateReflection::exchange_set(StateStreamSet* next) {
  StateStreamSet* filled = _current;
  _current = next;
  _updates_in_set = 0;
  // Say handle 7 was destroyed in `filled`: it joins the free list only now, so a create in `next`
  // may take it but none in `filled` could.
  for (u32 h : _pending_free)
    _free_handles.push_back(h);
  _pending_free.clear();
  return filled;
}

u32 StateReflection::take_handle() {
  if (_free_handles.empty())
    return _next_handle++;
  const u32 h = _free_handles.back();
  _free_handles.pop_back();
  return h;
}

void StateReflection::write_create(u32 handle, RenderObject* object) {
  const CreateRecord r = {{render_object_type::WORLD, handle}, handle, object->type_id(), object};
  _current->stream(0).write_message(render_world_message::CREATE, &r, sizeof r);
}

void StateReflection::destroy(RenderStateObject& o) {
  if (!_current || o.handle == RenderStateObject::NOT_INITIALIZED)
    return;
  const DestroyRecord r = {{render_object_type::WORLD, o.handle}, o.handle, RenderStateObject::NOT_INITIALIZED, 0};
  _current->stream(0).write_message(render_world_message::DESTROY, &r, sizeof r);
  _pending_free.push_back(o.handle);
  o.handle = RenderStateObject::NOT_INITIALIZED;
}

void StateReflection::destroy_unit_objects(MeshObject& mesh) {
  for (Material& m : mesh.materials)
    destroy(m.state);
  destroy(mesh.state);
}

}  // namespace tundra
