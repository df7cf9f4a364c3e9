#pragma once

#include "foundation/math/math_types.h"
#include "platform/physics/actor.h"
#include "platform/physics/controller.h"
#include "platform/physics/joint.h"
#include "foundation/utility/types.h"

namespace tundra::physics {

class Report;
class Sdk;

// One simulated scene, made and released through its Sdk, on the thread that made the Sdk.
// Time advances in fixed sub-steps: each simulate adds its step to what earlier calls left over
// and runs as many whole sub-steps as fit, at most MAX_SUB_STEPS; time beyond those is dropped,
// the part of a sub-step left over is carried to the next call.
class Scene {
public:
  static constexpr f32 SUB_STEP = 1.0f / 240.0f;
  static constexpr u32 MAX_SUB_STEPS = 4;
  static constexpr f32 GRAVITY_Z = -9.82f;
  // The range the simulation holds: positions within RANGE m of the origin along each axis. A
  // moving actor that a sub-step takes beyond it, or whose motion stops being a number, is put
  // back where the sub-step found it, at rest, and dropped (see Report::on_lost).
  static constexpr f32 RANGE = 1e6f;
  // A speed that crosses the range in one sub-step: the most that velocities given to actors may
  // reach, in m/s, and in rad/s for turning.
  static constexpr f32 MAX_SPEED = 2.4e8f;
  static_assert(MAX_SPEED == RANGE * 240.0f, "the range in one sub-step");

  // Where the scene reports contacts, triggers, wake-ups and controller hits (none while null).
  void set_report(Report* report);

  // Returns the number of sub-steps run. A negative or non-finite step runs none and changes
  // nothing (reported as a warning).
  u32 simulate(f32 dt);
  // Time waiting for the next sub-step, less than SUB_STEP.
  f64 carried() const;
  Vector3 gravity() const;
  // Sub-steps run since the scene was made.
  u64 sub_steps() const;

  // A material of the scene, by the index shapes name it with; materials live as long as the
  // scene.
  u16 create_material(const Material& material);
  u32 material_count() const;

  // An actor as described, or null with what is wrong in *error (nothing is made then): finite
  // poses, positive sizes, non-negative finite masses, inertia, damping and densities, at least
  // one shape, materials of this scene. Triggers and shapes without collision do not weigh.
  Actor* create_actor(const ActorDescriptor& descriptor, const char** error);
  void release_actor(Actor* actor);
  u32 actor_count() const;
  // The two actors never collide with each other again.
  void disable_pair(Actor* a, Actor* b);
  // A trigger made anew in place of another (the data of its unit reloaded) takes over its pairs:
  // what was inside `from` is inside `to` without an enter, and leaves `to` as it would have left
  // `from`. Nothing is handed over to an actor that reports no trigger events.
  void hand_over_trigger(Actor* from, Actor* to);

  // A joint as described, or null with what is wrong in *error (nothing is made then): a known
  // kind, finite numbers, axes of non-zero length, ordered limits, non-negative springs and
  // maxima, at least one end a moving actor of this scene, two different actors. The jointed
  // actors no longer collide with each other.
  Joint* create_joint(const JointDescriptor& descriptor, const char** error);
  void release_joint(Joint* joint);
  u32 joint_count() const;

  // The scene's debug lines, drawn at the Sdk's visualization scale for the parts its
  // visualization parameters switch on, each handed to `line` (colours 0xAARRGGBB). Returns false,
  // drawing nothing, while the scale is 0.
  bool visualize(void (*line)(void* context, const Vector3& from, const Vector3& to, u32 colour), void* context);

  // A controller as described, or null with what is wrong in *error: finite numbers, a positive
  // radius and height, a non-negative slope limit, step offset and skin.
  Controller* create_controller(const ControllerDescriptor& descriptor, const char** error);
  void release_controller(Controller* controller);
  u32 controller_count() const;

protected:
  Scene() = default;
  ~Scene() = default;
};

}  // namespace tundra::physics
