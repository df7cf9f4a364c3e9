#pragma once

#include "foundation/math/math_types.h"
#include "foundation/utility/types.h"

namespace tundra::physics {

// An upright capsule (axis z) that moves by collide and slide. It keeps a skin's distance from
// what it touches, so a standing capsule's bottom is a skin above the ground.
struct ControllerDescriptor {
  f32 radius = 0.5f;
  // Of the cylinder between the two half spheres.
  f32 height = 1.0f;
  // The cosine of the steepest slope it stands on and walks up.
  f32 slope_limit = 0.707f;
  // How high a step it climbs while moving sideways.
  f32 step_offset = 0.5f;
  f32 skin = 0.1f;
  // The centre.
  f64 position[3] = {0.0, 0.0, 0.0};
  // It collides with shapes whose masks meet these, as shapes do with each other.
  u64 is = 0;
  u64 collides_with = 0;
  void* user_data = nullptr;
};

// A controller of a scene, made and released through the scene. Its place in the scene is a
// kinematic capsule that moving bodies collide with; queries do not find it.
class Controller {
public:
  // Moves by `d`: up by the step offset when moving sideways, across (sliding along what it
  // meets, at most eight times), then down by the step and the fall. It stands only on faces no
  // steeper than the slope limit, and its foot rises at most the step offset above the ground it
  // last stood on. Moves shorter than `min_distance` do nothing. A displacement that is not
  // finite, or a move whose result is not (the capsule's bounds beyond half the float range, or
  // sums overflowing on the way), is refused: false, and nothing moved or reported.
  bool move(const Vector3& d, f32 min_distance);
  // The centre.
  void position(f64 (&out)[3]) const;
  // Puts the centre there without moving through what lies between; it stands nowhere until
  // its next move. False, and nothing changed, for a centre whose capsule's bounds are not
  // within half the float range.
  bool set_position(const f64 (&centre)[3]);
  f32 radius() const;
  f32 height() const;
  void* user_data() const;

protected:
  Controller() = default;
  ~Controller() = default;
};

}  // namespace tundra::physics
