/*
 * Checks the numbers of physics descriptions against one table of rules. Each check runs its tests
 * in a fixed order and returns the row of the first broken rule, or null, so a caller can report
 * the entry, key and range straight from the result. `Index` ties a test to its row, and
 * `joint_between` chains the two joint checks. The checks only read their arguments and the
 * constant table, so they can be called in any order.
 */
#include "engine/physics/physics_rules.h"

#include <cfloat>
#include <cmath>

#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_world.h"
#include "platform/physics/actor.h"

namespace tundra::physics_rules {

namespace {

// The place of each rule in `RULES`, so both lists must keep the same order: SHAPES is 9 and row 9
// is "at least one shape". A row too many does not compile, but a missing or swapped one does, and
// broken values would then be reported with the wrong text.
enum Index : u32 {
  MASS,
  MINIMUM_INERTIA_FRACTION,
  INERTIA,
  LINEAR_DAMPING,
  ANGULAR_DAMPING,
  KINEMATIC,
  DENSITY,
  FRICTION,
  RESTITUTION,
  SHAPES,
  NODE,
  SPHERE,
  BOX,
  CAPSULE,
  ENDS,
  AXIS,
  NORMAL,
  ANCHOR,
  MAX_FORCE,
  SWING_AXIS,
  TWIST_LIMIT,
  SWING_LIMIT,
  LIMIT,
  DISTANCE,
  SPRING,
  MOTOR,
  MOVER_HEIGHT,
  MOVER_RADIUS,
  SLOPE_LIMIT,
  STEP_OFFSET,
  RULE_COUNT,
};

constexpr const char* NOT_NEGATIVE = "a finite number, 0 or more";

// Static data: a row handed out by a check stays valid as long as the program runs.
const Rule RULES[RULE_COUNT] = {
    {"actor template", "mass", NOT_NEGATIVE},
    {"actor template", "minimum_inertia_fraction", NOT_NEGATIVE},
    {"actor template", "inertia", "three finite numbers, each 0 or more"},
    {"actor template", "linear_damping", NOT_NEGATIVE},
    {"actor template", "angular_damping", NOT_NEGATIVE},
    {"actor template", "kinematic", "true only with dynamic = true"},
    {"material", "density", NOT_NEGATIVE},
    {"material", "dynamic_friction, static_friction", NOT_NEGATIVE},
    {"material", "restitution", "a number from 0 to 1"},
    {"actor", "shapes", "at least one shape"},
    {"actor", "node", "a node whose world pose is finite and places each shape at a finite pose"},
    {"sphere shape", "shape", "a mesh with a vertex away from its origin, all at finite places"},
    {"box shape", "shape", "a mesh of some finite size along each of its three axes (not flat)"},
    {"capsule shape", "shape", "a mesh of some finite size across its longest axis"},
    {"joint", "actor_1, actor_2",
     "two different actors of the unit, or one and the world (no name), one of them dynamic"},
    {"joint", "axis_1, axis_2", AXIS_RANGE},
    {"joint", "normal_1, normal_2", "three finite numbers"},
    {"joint", "anchor_1, anchor_2", "three finite numbers"},
    {"joint", "max_force, max_torque", "a number, 0 or more"},
    {"spherical joint", "swing_axis", AXIS_RANGE},
    {"spherical joint", "twist_limit", "two numbers, the first at most the second"},
    {"spherical joint", "swing_limit", "a number, 0 or more"},
    {"revolute joint", "limit_low, limit_high", "two numbers, limit_low at most limit_high"},
    {"distance joint", "min_distance, max_distance", "two numbers, min_distance at most max_distance"},
    {"joint", "spring, twist_spring, swing_spring, joint_spring",
     "spring and damper finite numbers, 0 or more, and target a finite number"},
    {"revolute joint", "motor", "velocity_target a finite number and max_force a finite number, 0 or more"},
    {"mover", "height", "a number above 0, at most 1e+06"},
    {"mover", "radius", "a number above 0, at most 1e+06"},
    {"mover", "slope_limit", NOT_NEGATIVE},
    {"mover", "step_offset", "a number from 0 to 1e+06"},
};

const Rule* broken(Index i) { return &RULES[i]; }

// Refuses NaN and infinity; zero of either sign passes.
bool not_negative(f32 v) { return std::isfinite(v) && v >= 0.0f; }
bool finite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(const f32* v, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (!std::isfinite(v[i]))
      return false;
  }
  return true;
}
// Zero is refused here. NaN fails both comparisons and infinity fails the upper one, so no
// separate finite test is needed.
bool size(f32 v, f32 most) { return v > 0.0f && v <= most; }
// Infinite bounds pass, as do equal ones: -infinity to infinity is ordered, 1 to 1 too, 2 to 1 is
// not.
bool ordered(f32 low, f32 high) { return !std::isnan(low) && !std::isnan(high) && low <= high; }
bool spring(const JointSpring& s) {
  return not_negative(s.spring) && not_negative(s.damper) && std::isfinite(s.target);
}

}  // namespace

const Rule* rules(u32& count) {
  count = RULE_COUNT;
  return RULES;
}

bool normalisable(const Vector3& v) {
  if (!finite(v))
    return false;
  // Summed in f64, where the square of the largest f32, about 1e77, still fits; in f32 a component
  // of 1e20 would already overflow when squared. A zero vector has length 0 and falls below the
  // minimum.
  const f64 length = std::sqrt(f64(v.x) * v.x + f64(v.y) * v.y + f64(v.z) * v.z);
  return length >= MIN_AXIS_LENGTH && length <= MAX_AXIS_LENGTH;
}

bool mover_fits_at(const Vector3& foot) {
  // NaN and infinity fail these comparisons, so they do not fit either.
  return std::fabs(foot.x) <= MAX_MOVER_PLACE && std::fabs(foot.y) <= MAX_MOVER_PLACE &&
         std::fabs(foot.z) <= MAX_MOVER_PLACE;
}

const Rule* actor_template(const ActorProperties& a) {
  if (!not_negative(a.mass))
    return broken(MASS);
  if (!not_negative(a.minimum_inertia_fraction))
    return broken(MINIMUM_INERTIA_FRACTION);
  for (f32 v : a.inertia) {
    if (!not_negative(v))
      return broken(INERTIA);
  }
  if (!not_negative(a.linear_damping))
    return broken(LINEAR_DAMPING);
  if (!not_negative(a.angular_damping))
    return broken(ANGULAR_DAMPING);
  // Only kinematic without dynamic is refused; dynamic alone, both or neither pass.
  if ((a.flags & ActorProperties::KINEMATIC) && !(a.flags & ActorProperties::DYNAMIC))
    return broken(KINEMATIC);
  return nullptr;
}

const Rule* material(const MaterialProperties& m) {
  if (!not_negative(m.density))
    return broken(DENSITY);
  if (!not_negative(m.dynamic_friction) || !not_negative(m.static_friction))
    return broken(FRICTION);
  // Written as a negated range so that NaN is refused: testing for below 0 or above 1 would let it
  // through.
  if (!(m.restitution >= 0.0f && m.restitution <= 1.0f))
    return broken(RESTITUTION);
  return nullptr;
}

// The type decides how much of `g` counts: a sphere uses the first number, a capsule two and a box
// three. The rest is not looked at, so it may hold anything. Other types have only their pose
// checked.
const Rule* shape(u32 type, const f32 (&g)[3], const Matrix4x4& local_pose) {
  switch (type) {
    case SHAPE_SPHERE:
      if (!(std::isfinite(g[0]) && g[0] > 0.0f))
        return broken(SPHERE);
      break;
    case SHAPE_BOX:
      if (!(finite(g, 3) && g[0] > 0.0f && g[1] > 0.0f && g[2] > 0.0f))
        return broken(BOX);
      break;
    case SHAPE_CAPSULE:
      // The second number may be 0, unlike the first.
      if (!(finite(g, 2) && g[0] > 0.0f && g[1] >= 0.0f))
        return broken(CAPSULE);
      break;
    default:
      break;
  }
  return finite(local_pose.v, 16) ? nullptr : broken(NODE);
}

// The count comes first: an actor with no shapes and a broken pose is reported for its shapes.
const Rule* actor(const Matrix4x4& pose, u32 shape_count) {
  if (shape_count == 0)
    return broken(SHAPES);
  return finite(pose.v, 16) ? nullptr : broken(NODE);
}

// Checks what all joints share, then only the data that belongs to `j.type`; a type without a case
// passes on the shared part alone.
const Rule* joint(const JointDesc& j) {
  if (!normalisable(j.axis_1) || !normalisable(j.axis_2))
    return broken(AXIS);
  if (!finite(j.normal_1) || !finite(j.normal_2))
    return broken(NORMAL);
  if (!finite(j.anchor_1) || !finite(j.anchor_2))
    return broken(ANCHOR);
  // NaN is refused by the negated comparison, but infinity passes, so force and torque may be
  // unlimited.
  if (!(j.max_force >= 0.0f) || !(j.max_torque >= 0.0f))
    return broken(MAX_FORCE);
  switch (j.type) {
    // The swing limit is either 0 or more, or at the far negative end for a free swing; a value
    // between, such as -1, is refused.
    case JOINT_SPHERICAL: {
      const SphericalJointData& d = j.spherical;
      if (!normalisable(d.swing_axis))
        return broken(SWING_AXIS);
      if (!ordered(d.twist_low, d.twist_high))
        return broken(TWIST_LIMIT);
      // Below -FLT_MAX the swing is free.
      if (std::isnan(d.swing_limit) || (d.swing_limit > -FLT_MAX && d.swing_limit < 0.0f))
        return broken(SWING_LIMIT);
      if (!spring(d.twist_spring) || !spring(d.swing_spring) || !spring(d.joint_spring))
        return broken(SPRING);
      break;
    }
    case JOINT_REVOLUTE: {
      const RevoluteJointData& d = j.revolute;
      if (!ordered(d.limit_low, d.limit_high))
        return broken(LIMIT);
      if (!spring(d.spring))
        return broken(SPRING);
      // Here the force has to be finite, unlike the joint's own `max_force`.
      if (!std::isfinite(d.motor.velocity_target) || !not_negative(d.motor.max_force))
        return broken(MOTOR);
      break;
    }
    case JOINT_DISTANCE:
      if (!ordered(j.distance.min_distance, j.distance.max_distance))
        return broken(DISTANCE);
      if (!spring(j.distance.spring))
        return broken(SPRING);
      break;
    default:
      break;
  }
  return nullptr;
}

// A dynamic flag counts only with its actor present. A dynamic actor joined to the world passes;
// two static actors, or the world at both ends, do not.
const Rule* joint_ends(bool has_1, bool has_2, bool same, bool dynamic_1, bool dynamic_2) {
  if (same || !((has_1 && dynamic_1) || (has_2 && dynamic_2)))
    return broken(ENDS);
  return nullptr;
}

const Rule* joint_between(const JointDesc& j, const Actor* a, const Actor* b) {
  if (const Rule* broken = joint(j))
    return broken;
  // Two null ends are not passed as the same actor; they are refused for having no dynamic one.
  // The null tests also guard the reads of `actor`.
  return joint_ends(a, b, a && a == b, a && a->actor->is_dynamic(), b && b->actor->is_dynamic());
}

// Covers the sizes only; whether a mover fits where it is put is for `mover_fits_at`. The step
// offset may be 0, while height and radius may not.
const Rule* mover(const MoverDesc& m) {
  if (!size(m.height, MAX_MOVER_SIZE))
    return broken(MOVER_HEIGHT);
  if (!size(m.radius, MAX_MOVER_SIZE))
    return broken(MOVER_RADIUS);
  if (!not_negative(m.slope_limit))
    return broken(SLOPE_LIMIT);
  if (!(m.step_offset >= 0.0f && m.step_offset <= MAX_MOVER_SIZE))
    return broken(STEP_OFFSET);
  return nullptr;
}

}  // namespace tundra::physics_rules
