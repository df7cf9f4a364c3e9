#pragma once

#include "foundation/config/key_table.h"

namespace tundra::unit_keys {

// The keys of a unit source (its renderables, script events, data, cameras, lights, visibility
// groups, bones and state machine): the unit compile checks the source against it before it reads
// a value. A camera's keys are camera_keys' table.
const key_table::Table& table();

}  // namespace tundra::unit_keys
