#pragma once

#include <cstdint>

#include "foundation/utility/types.h"

namespace tundra::gpu {

// The display driver's stereo settings, as the stereo-parameter modifier reads them every frame.
// A driver that drives stereo hands out a handle for the device; without one nothing else is
// asked. Each query returns false when the driver call fails.
class StereoQueries {
public:
  virtual ~StereoQueries() = default;

  // The driver's stereo handle for the render device; 0 when there is none.
  virtual uintptr_t handle() = 0;
  virtual bool is_activated(uintptr_t handle, bool& active) = 0;
  virtual bool eye_separation(uintptr_t handle, f32& separation) = 0;
  // In percent.
  virtual bool separation(uintptr_t handle, f32& percent) = 0;
  virtual bool convergence(uintptr_t handle, f32& convergence) = 0;
};

// The queries in use: the platform's own (no stereo driver on Linux, so no handle) unless another
// was installed.
StereoQueries& stereo_queries();
// Installs queries (a test's fake); null restores the platform's. Call while no frame renders.
void set_stereo_queries(StereoQueries* queries);

}  // namespace tundra::gpu
