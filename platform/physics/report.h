#pragma once

#include "foundation/math/math_types.h"
#include "foundation/utility/types.h"

namespace tundra::physics {

class Actor;
class Controller;

// Which contacts of an actor are reported (ActorDescriptor::contact_report). A pair reports what
// either of its actors asks for.
enum ContactReport : u32 {
  CONTACT_START_TOUCH = 0x2,
  CONTACT_END_TOUCH = 0x4,
  CONTACT_FORCES = 0x80,
};

// Which transitions of an actor's trigger shapes are reported (ActorDescriptor::trigger_report),
// also the status handed to Report::on_trigger.
enum TriggerReport : u32 {
  TRIGGER_ENTER = 0x1,
  TRIGGER_LEAVE = 0x2,
  TRIGGER_STAY = 0x4,
};

// Two actors starting or ending to touch. Actor 0 is the one made first. Two actors touch while
// some point of their contact is at most CONTACT_DISTANCE apart, judged after every sub-step.
struct ContactPair {
  static constexpr f32 CONTACT_DISTANCE = 0.001f;

  Actor* actors[2] = {nullptr, nullptr};
  // Where they touch; when they part, where they touched last.
  Vector3 point = {0, 0, 0};
  // The force on actor 0 along the contact normals and across them (friction), averaged over the
  // simulate that reports the start; zero when they part.
  Vector3 normal_force = {0, 0, 0};
  Vector3 friction_force = {0, 0, 0};
};

// What a controller met while moving: an actor (static, kinematic or moving), or another
// controller.
struct ControllerHit {
  Controller* controller = nullptr;
  Actor* actor = nullptr;            // null when a controller was met
  Controller* other = nullptr;       // null when an actor was met
  f64 position[3] = {0.0, 0.0, 0.0};  // the point of contact
  Vector3 normal = {0, 0, 0};
  Vector3 direction = {0, 0, 0};  // of the motion that met it
  f32 length = 0.0f;              // of that motion
};

// What a scene tells its owner. Wake and sleep, lost actors, contact and trigger reports all come
// at the end of Scene::simulate, in that order, each kind in the order of the sub-steps and within a
// sub-step in the order the actors were made; controller hits come at the end of
// Controller::move, one for each actor or controller it met. An actor or controller released while
// inside a trigger leaves it: that leave comes during the release, with a null other. Called on the
// scene's thread; a report must not release actors or controllers of the scene.
class Report {
public:
  virtual ~Report() = default;
  // Actors with a body that started or stopped sleeping during the simulate (kinematic ones
  // included).
  virtual void on_wake(Actor* const* actors, u32 count) = 0;
  virtual void on_sleep(Actor* const* actors, u32 count) = 0;
  // Actors with a body that the simulation dropped during the simulate: Bullet takes out a body
  // whose bounds, swept over a sub-step, reach 1e6 m across (a body that large, or one moving at
  // some 2.4e8 m/s), and the scene one that a sub-step takes beyond Scene::RANGE or whose motion
  // stops being a number (put back where that sub-step found it). Such an actor stays where it was
  // dropped, simulated no more, until it is released; each is reported once, after the wake and
  // sleep reports.
  virtual void on_lost(Actor* const* actors, u32 count) = 0;
  // `events`: CONTACT_START_TOUCH or CONTACT_END_TOUCH.
  virtual void on_contact(const ContactPair& pair, u32 events) = 0;
  // The actor of the trigger shape and the actor with the other shape, or null for a
  // controller; `status` one of TRIGGER_ENTER, TRIGGER_LEAVE, TRIGGER_STAY.
  virtual void on_trigger(Actor* trigger, Actor* other, u32 status) = 0;
  virtual void on_controller_hit(const ControllerHit& hit) = 0;
};

}  // namespace tundra::physics
