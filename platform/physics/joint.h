#pragma once

#include <cfloat>

#include "foundation/math/math_types.h"
#include "foundation/utility/types.h"

namespace tundra::physics {

class Actor;

// Joint kinds, numbered as the joint records number them.
enum JointKind : u32 {
  JOINT_SPHERICAL = 0,
  JOINT_REVOLUTE = 1,
  JOINT_PRISMATIC = 2,
  JOINT_CYLINDRICAL = 3,
  JOINT_FIXED = 4,
  JOINT_DISTANCE = 5,
  JOINT_POINT_IN_PLANE = 6,
  JOINT_POINT_ON_LINE = 7,
};

// Pulls towards `target` (an angle, or a distance) with `spring` per unit off it and `damper` per
// unit of speed.
struct Spring {
  bool enabled = false;
  f32 spring = 0.0f;
  f32 damper = 0.0f;
  f32 target = 0.0f;
};

struct Limit {
  bool enabled = false;
  f32 low = 0.0f;
  f32 high = 0.0f;
};

// A joint between two actors, or an actor and the world (a null actor). Each end has a frame in
// its actor's (in the world's for a missing actor): the anchor, the joint's axis and a normal
// across it from which angles about the axis are measured. Joints at rest have the two frames
// together.
//
// What each kind leaves free: spherical, the rotations; revolute, the rotation about the axis;
// prismatic, the motion along it; cylindrical, the motion along and the rotation about it; fixed,
// nothing; distance, everything but the anchors' distance within its limits; point in plane, the
// rotations and the motion across the axis; point on line, the rotations and the motion along it.
struct JointDescriptor {
  u32 kind = JOINT_SPHERICAL;
  Actor* actors[2] = {nullptr, nullptr};
  Vector3 anchor[2] = {{0, 0, 0}, {0, 0, 0}};
  Vector3 axis[2] = {{0, 0, 1}, {0, 0, 1}};
  Vector3 normal[2] = {{1, 0, 0}, {1, 0, 0}};
  // Beyond either (measured each sub-step on the first end) the joint breaks.
  f32 max_force = FLT_MAX;
  f32 max_torque = FLT_MAX;

  // Spherical: the twist about the axis, the swing of the axis off its rest (a cone of the limit's
  // high value), and springs on each. Swing and twist are measured from `swing_axis`, given in the
  // first end's frame as (along the axis, along the normal, across both): by default the axis
  // itself; tilted, the cone and the springs' rest are tilted with it. With `spring` enabled the
  // anchors may part: the spring pulls them towards its target distance, as a distance joint's.
  Limit twist;
  Limit swing;
  Spring twist_spring;
  Spring swing_spring;
  Vector3 swing_axis = {1, 0, 0};
  // Revolute: the angle's limits, a motor driving it at `motor_velocity` with at most
  // `motor_force`, a spring. Distance: the distance's limits, and a spring pulling the anchors
  // towards the spring's target distance (a force each sub-step: stable while spring x
  // sub-step^2 stays well below the lighter body's mass). Spherical: `spring` as the distance's.
  Limit limit;
  bool motor = false;
  f32 motor_velocity = 0.0f;
  f32 motor_force = 0.0f;
  Spring spring;

  void* user_data = nullptr;
};

// Both ends' axes become `axis` in the world, with normals across it that agree in the world, from
// the actors' present poses.
void set_global_axis(JointDescriptor& d, const Vector3& axis);
// Both ends' anchors become the world point `anchor`.
void set_global_anchor(JointDescriptor& d, const Vector3& anchor);

// A joint of a scene, made and released through the scene.
class Joint {
public:
  // A joint breaks when its force or torque went beyond its maximum in a sub-step, or when an
  // actor it held was released; a broken joint holds nothing until it is released.
  bool is_broken() const;
  // The force and torque it put in the last sub-step on its first end, or on its second when the
  // first is the world or a static actor.
  Vector3 force() const;
  Vector3 torque() const;
  void* user_data() const;

protected:
  Joint() = default;
  ~Joint() = default;
};

}  // namespace tundra::physics
