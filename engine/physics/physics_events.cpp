/*
 * Hands out pending events and lost actors, emptying each queue, and blanks a record in both event
 * buffers.
 */
#include "engine/physics/physics_report.h"
#include "engine/physics/physics_world.h"

#include <cstring>

namespace tundra {

// The result holds until the next call overwrites it; forget_events may still blank entries in it.
const Vector<u8>& PhysicsWorld::take_events() {
  _taken_events.resize(_events.size());
  if (!_events.empty())
    std::memcpy(_taken_events.data(), _events.data(), _events.size());
  _events.clear();
  return _taken_events;
}

void PhysicsWorld::take_lost_actors(Vector<Actor*>& out) {
  for (Actor* a : _lost_actors)
    out.push_back(a);
  _lost_actors.clear();
}

void PhysicsWorld::forget_events(const void* record) {
  blank_physics_events(_events, record);
  blank_physics_events(_taken_events, record);
}

}  // namespace tundra
