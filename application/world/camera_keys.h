#pragma once

#include "foundation/config/key_table.h"

namespace tundra::camera_keys {

// The keys of a camera of a unit source ("cameras" = {name = camera}): the unit compile checks
// each camera against it, and the script functions that set the same values (Camera.set_near_range,
// set_far_range, set_vertical_fov) take the same ranges. A field of view is in radians: 60 is
// refused, 1.047 is 60 degrees.
const key_table::Table& table();
// The key of the name, which the table holds.
const key_table::Key& key(const char* name);

// Whether the far range lies beyond the near range: a projection whose far plane is at or before
// its near plane draws nothing. The unit compile refuses a camera that breaks it, naming the key,
// and the unit's loader refuses such data as damaged.
inline bool ranges_fit(f32 near_range, f32 far_range) { return far_range > near_range; }

}  // namespace tundra::camera_keys
