#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// What the render interface initialises the platform device with: the payload of its
// initialize-device message, as the device reads it (a fixed 20-byte record).
struct DeviceSettings {
  i32 adapter_index = 0;
  i32 output_index = 0;
  u32 sample_count = 1;
  u32 sample_quality = 0;
  bool debug_device = false;
};
static_assert(sizeof(DeviceSettings) == 20);

}  // namespace tundra
