/*
 * Turns what the physics scene reports into a byte stream of tagged records, and reads that stream
 * back. The callbacks of MyReport append to the world's `_events`; a reader steps through with
 * `next_physics_event`, looks at the type and calls the matching read function, which takes the
 * fields in the order the callback wrote them. Records carry raw pointers, so once an actor or
 * mover goes away, `blank_physics_events` has to run over the stream before a reader follows them.
 */
#include "engine/physics/physics_report.h"

#include <cstring>

#include "engine/physics/physics_world.h"
#include "platform/physics/actor.h"
#include "platform/physics/controller.h"

namespace tundra {

namespace {

constexpr u32 HEADER_SIZE = 8;

// Appends a record of the fields, copied one after the other.
template <class... Fields> void append(Vector<u8>& stream, u32 type, const Fields&... fields) {
  // With 8-byte pointers a trigger record has 8 + 8 + 4 = 20 bytes of payload and the stream grows
  // by 28. The next record may then start off an 8-byte boundary, which is why fields are copied
  // and not read in place.
  const u32 size = (u32(sizeof(Fields)) + ...);
  static_assert(((sizeof(Fields) % 4 == 0) && ...), "records stay 4-byte aligned");
  const u32 at = stream.size();
  stream.resize(at + HEADER_SIZE + size);
  // Taken after the resize, which may move the storage.
  u8* p = stream.data() + at;
  std::memcpy(p, &size, 4);
  std::memcpy(p + 4, &type, 4);
  p += HEADER_SIZE;
  ((std::memcpy(p, &fields, sizeof(Fields)), p += sizeof(Fields)), ...);
}

// Reads the fields one after the other from a payload.
template <class... Fields> void read(const u8* p, Fields&... fields) {
  ((std::memcpy(&fields, p, sizeof(Fields)), p += sizeof(Fields)), ...);
}

// Null for a null physics actor as well as for one without user data, so callers need a single
// test.
Actor* record_of(physics::Actor* a) { return a ? static_cast<Actor*>(a->user_data()) : nullptr; }

}  // namespace

// The payload size a record of the type needs, 0 for a blank record or a type this stream does not
// know (only its header is read).
u32 payload_size(u32 type) {
  switch (type) {
    case PHYSICS_EVENT_WAKE: return WAKE_EVENT_SIZE;
    case PHYSICS_EVENT_CONTACT: return CONTACT_EVENT_SIZE;
    case PHYSICS_EVENT_TRIGGER: return TRIGGER_EVENT_SIZE;
    case PHYSICS_EVENT_MOVER_HIT_SHAPE: return MOVER_HIT_SHAPE_EVENT_SIZE;
    case PHYSICS_EVENT_MOVER_HIT_MOVER: return MOVER_HIT_MOVER_EVENT_SIZE;
    default: return 0;
  }
}

bool next_physics_event(const Vector<u8>& stream, u32& offset, PhysicsEvent& event) {
  // The offset is compared first: the sizes are unsigned, and the subtraction would wrap for an
  // offset past the end.
  if (offset > stream.size() || stream.size() - offset < HEADER_SIZE)
    return false;
  const u8* p = stream.data() + offset;
  PhysicsEvent e;
  std::memcpy(&e.size, p, 4);
  std::memcpy(&e.type, p + 4, 4);
  e.payload = p + HEADER_SIZE;
  // A payload past the stream's end, or shorter than its type reads, ends the stream there.
  if (e.size > stream.size() - offset - HEADER_SIZE || e.size < payload_size(e.type))
    return false;
  event = e;
  // Steps by the size the record states, not by what its type needs, so records of unknown types
  // are passed over whole.
  offset += HEADER_SIZE + e.size;
  return true;
}

// Like the other read functions it does not look at `e.type`: the caller picks the function by
// type, and `next_physics_event` has already checked that the payload is long enough for that
// type.
WakeEvent read_wake_event(const PhysicsEvent& e) {
  WakeEvent w;
  read(e.payload, w.actor);
  return w;
}

ContactEvent read_contact_event(const PhysicsEvent& e) {
  ContactEvent c;
  // The order has to match the `append` call in `on_contact`; nothing but the order tells the
  // fields apart.
  read(e.payload, c.actors[0], c.actors[1], c.point, c.normal_force, c.friction_force, c.kind);
  return c;
}

TriggerEvent read_trigger_event(const PhysicsEvent& e) {
  TriggerEvent t;
  read(e.payload, t.trigger, t.other, t.kind);
  return t;
}

MoverHitShapeEvent read_mover_hit_shape_event(const PhysicsEvent& e) {
  MoverHitShapeEvent h;
  read(e.payload, h.mover, h.actor, h.position, h.normal, h.direction, h.length);
  return h;
}

MoverHitMoverEvent read_mover_hit_mover_event(const PhysicsEvent& e) {
  MoverHitMoverEvent h;
  read(e.payload, h.mover, h.other);
  return h;
}

// Overwrites only the type and leaves the size and payload, so the records keep their places and
// offsets into the stream stay good.
void blank_physics_events(Vector<u8>& stream, const void* record) {
  u32 offset = 0;
  PhysicsEvent e;
  while (true) {
    // The start of this record, kept because the call below moves `offset` to the next one.
    const u32 at = offset;
    if (!next_physics_event(stream, offset, e))
      return;
    // Every kind names what it is about first; all but wake-ups name a second.
    u32 names = 0;
    switch (e.type) {
      case PHYSICS_EVENT_WAKE:
        names = 1;
        break;
      case PHYSICS_EVENT_CONTACT:
      case PHYSICS_EVENT_TRIGGER:
      case PHYSICS_EVENT_MOVER_HIT_SHAPE:
      case PHYSICS_EVENT_MOVER_HIT_MOVER:
        names = 2;
        break;
      default:
        // Goes on with the next record: a blank or unknown one has no names to compare.
        continue;
    }
    for (u32 i = 0; i < names; ++i) {
      const void* named;
      // With 8-byte pointers the names lie at payload bytes 0 and 8.
      std::memcpy(&named, e.payload + i * sizeof(void*), sizeof(void*));
      if (named == record) {
        const u32 blank = PHYSICS_EVENT_BLANK;
        std::memcpy(stream.data() + at + 4, &blank, 4);
        break;
      }
    }
  }
}

void MyReport::on_wake(physics::Actor* const* actors, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    Actor* a = record_of(actors[i]);
    // Kinematic actors are moved by their nodes, awake or not.
    if (!a || actors[i]->is_kinematic())
      continue;
    _world->wake(a);
    append(_world->_events, PHYSICS_EVENT_WAKE, a);
  }
}

// Sleep only updates the world; unlike waking it leaves no record in the stream.
void MyReport::on_sleep(physics::Actor* const* actors, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    Actor* a = record_of(actors[i]);
    if (a && !actors[i]->is_kinematic())
      _world->sleep(a);
  }
}

// Lost actors are gathered in the world's list without a record, kinematic ones included.
void MyReport::on_lost(physics::Actor* const* actors, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    if (Actor* a = record_of(actors[i]))
      _world->_lost_actors.push_back(a);
  }
}

void MyReport::on_contact(const physics::ContactPair& pair, u32 events) {
  Actor* a = record_of(pair.actors[0]);
  Actor* b = record_of(pair.actors[1]);
  if (!a || !b)
    return;
  // Whatever is not exactly the start of a touch is written as its end.
  const u32 kind = events == physics::CONTACT_START_TOUCH ? CONTACT_START : CONTACT_END;
  append(_world->_events, PHYSICS_EVENT_CONTACT, a, b, pair.point, pair.normal_force, pair.friction_force, kind);
}

void MyReport::on_trigger(physics::Actor* trigger, physics::Actor* other, u32 status) {
  Actor* t = record_of(trigger);
  if (!t)
    return;
  const u32 kind = status == physics::TRIGGER_ENTER ? TRIGGER_ENTERED
                   : status == physics::TRIGGER_LEAVE ? TRIGGER_LEFT
                                                      : TRIGGER_STAYED;
  // Unlike the trigger, the other actor may be without a record; null is then written in its
  // place, so the payload keeps its size.
  append(_world->_events, PHYSICS_EVENT_TRIGGER, t, record_of(other), kind);
}

void MyReport::on_controller_hit(const physics::ControllerHit& hit) {
  Mover* mover = static_cast<Mover*>(hit.controller->user_data());
  // A hit on another controller is settled first; `hit.actor` is read only when there is none.
  if (hit.other) {
    append(_world->_events, PHYSICS_EVENT_MOVER_HIT_MOVER, mover, static_cast<Mover*>(hit.other->user_data()));
    return;
  }
  // Movers report the dynamic actors they meet, kinematic ones included; what is static makes no
  // record.
  Actor* a = record_of(hit.actor);
  if (!a || !hit.actor->is_dynamic())
    return;
  const Vector3 position{f32(hit.position[0]), f32(hit.position[1]), f32(hit.position[2])};
  append(_world->_events, PHYSICS_EVENT_MOVER_HIT_SHAPE, mover, a, position, hit.normal, hit.direction, hit.length);
}

}  // namespace tundra
