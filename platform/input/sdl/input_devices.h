#pragma once

#include "foundation/utility/types.h"

namespace tundra::sdl {

// The wheel motion queued since the last call, in 120ths of a notch, positive away from the user.
i32 take_wheel_motion();

}  // namespace tundra::sdl
