#pragma once

#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"
#include "foundation/utility/types.h"
#include "platform/physics/report.h"

namespace tundra {

struct Actor;
struct Mover;
class PhysicsWorld;

// A physics world's event stream is a byte vector of records, each [u32 payload size][u32 type]
// [payload], 4-byte aligned, native byte order. Payloads hold pointers at their native size and
// are read field by field (with memcpy): they may sit at any 4-byte boundary.
enum PhysicsEventType : u32 {
  // A record whose actor or mover went away after it was written; readers skip it.
  PHYSICS_EVENT_BLANK = 0,
  // Actor*: a moving actor woke up.
  PHYSICS_EVENT_WAKE = 0x4F266880,
  // Actor* the older, Actor* the other, Vector3 point, Vector3 normal force and Vector3 friction
  // force on the older (averaged over the update; zero when they part), u32 ContactKind.
  PHYSICS_EVENT_CONTACT = 0x9E1F9EFD,
  // Actor* of the trigger shape, Actor* of the other shape (null for a mover), u32 TriggerKind.
  PHYSICS_EVENT_TRIGGER = 0x7DC7CFBA,
  // Mover* that moved, Actor* touched, Vector3 position, Vector3 normal, Vector3 motion
  // direction, f32 motion length.
  PHYSICS_EVENT_MOVER_HIT_SHAPE = 0x96723FA7,
  // Mover* that moved, Mover* touched.
  PHYSICS_EVENT_MOVER_HIT_MOVER = 0x76D70F80,
};

enum ContactKind : u32 { CONTACT_START = 0, CONTACT_END = 1 };
enum TriggerKind : u32 { TRIGGER_ENTERED = 0, TRIGGER_LEFT = 1, TRIGGER_STAYED = 2 };

// The payload sizes.
constexpr u32 WAKE_EVENT_SIZE = sizeof(void*);
constexpr u32 CONTACT_EVENT_SIZE = 2 * sizeof(void*) + 3 * sizeof(Vector3) + 4;
constexpr u32 TRIGGER_EVENT_SIZE = 2 * sizeof(void*) + 4;
constexpr u32 MOVER_HIT_SHAPE_EVENT_SIZE = 2 * sizeof(void*) + 3 * sizeof(Vector3) + 4;
constexpr u32 MOVER_HIT_MOVER_EVENT_SIZE = 2 * sizeof(void*);

// One record of a stream, pointing into it.
struct PhysicsEvent {
  u32 type = PHYSICS_EVENT_BLANK;
  u32 size = 0;
  const u8* payload = nullptr;
};

// The record at `offset` of the stream, moving `offset` past it; false at the end. Blank records
// are returned like the others: the reader skips them. A record whose payload runs past the end
// of the stream, or is shorter than its type's payload, ends the stream: false, `offset` and
// `event` as they were.
bool next_physics_event(const Vector<u8>& stream, u32& offset, PhysicsEvent& event);

// The payloads, decoded.
struct WakeEvent {
  Actor* actor;
};
struct ContactEvent {
  Actor* actors[2];
  Vector3 point;
  Vector3 normal_force;
  Vector3 friction_force;
  u32 kind;
};
struct TriggerEvent {
  Actor* trigger;
  Actor* other;
  u32 kind;
};
struct MoverHitShapeEvent {
  Mover* mover;
  Actor* actor;
  Vector3 position;
  Vector3 normal;
  Vector3 direction;
  f32 length;
};
struct MoverHitMoverEvent {
  Mover* mover;
  Mover* other;
};

WakeEvent read_wake_event(const PhysicsEvent& e);
ContactEvent read_contact_event(const PhysicsEvent& e);
TriggerEvent read_trigger_event(const PhysicsEvent& e);
MoverHitShapeEvent read_mover_hit_shape_event(const PhysicsEvent& e);
MoverHitMoverEvent read_mover_hit_mover_event(const PhysicsEvent& e);

// Blanks every record of the stream that names `record` (an actor or a mover).
void blank_physics_events(Vector<u8>& stream, const void* record);

// Receives what a physics world's scene reports and turns it into records of the world's event
// stream; wake-ups and sleep also keep the world's list of awake moving actors. Main thread.
class MyReport : public physics::Report {
public:
  explicit MyReport(PhysicsWorld& world) : _world(&world) {}

  void on_wake(physics::Actor* const* actors, u32 count) override;
  void on_sleep(physics::Actor* const* actors, u32 count) override;
  void on_lost(physics::Actor* const* actors, u32 count) override;
  void on_contact(const physics::ContactPair& pair, u32 events) override;
  void on_trigger(physics::Actor* trigger, physics::Actor* other, u32 status) override;
  void on_controller_hit(const physics::ControllerHit& hit) override;

private:
  PhysicsWorld* _world;
};

}  // namespace tundra
